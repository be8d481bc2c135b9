/*
 * Declares the Kubernetes connection flags on a command's flag set and binds each to a field of
 * one ConnectionFlags record. Flag sets are not inherited, so a command accepts these flags only
 * if this was called on its own set.
 */
#include "cmd/common/connection_flags.h"

#include "kube/settings.h"

namespace lumadm::cmd {

// The record must outlive parsing, because f keeps pointers into it. Declaring also writes the
// defaults, so values put into *c beforehand are lost; set them after this call.
void AddConnectionFlags(cli::FlagSet& f, kube::ConnectionFlags* c) {
  f.String("kubeconfig", 0, &c->kubeconfig, "", "Path to the kubeconfig file to use for CLI requests.");
  // The default is computed at this call, and unless it is empty the help shows it.
  f.String("cache-dir", 0, &c->cache_dir, kube::DefaultCacheDir(), "Default cache directory");
  f.String("client-certificate", 0, &c->client_certificate, "", "Path to a client certificate file for TLS");
  f.String("client-key", 0, &c->client_key, "", "Path to a client key file for TLS");
  f.String("token", 0, &c->token, "", "Bearer token for authentication to the API server");
  f.String("as", 0, &c->as, "",
           "Username to impersonate for the operation. User could be a regular user or a service account in a "
           "namespace.");
  f.String("as-uid", 0, &c->as_uid, "", "UID to impersonate for the operation.");
  f.StringArray("as-group", 0, &c->as_group, {},
                "Group to impersonate for the operation, this flag can be repeated to specify multiple groups.");
  f.String("cluster", 0, &c->cluster, "", "The name of the kubeconfig cluster to use");
  f.String("user", 0, &c->user, "", "The name of the kubeconfig user to use");
  f.String("namespace", 'n', &c->namespace_, "", "If present, the namespace scope for this CLI request");
  f.String("context", 0, &c->context, "", "The name of the kubeconfig context to use");
  f.String("server", 's', &c->server, "", "The address and port of the Kubernetes API server");
  f.String("tls-server-name", 0, &c->tls_server_name, "",
           "Server name to use for server certificate validation. If it is not provided, the hostname used to "
           "contact the server is used");
  f.Bool("insecure-skip-tls-verify", 0, &c->insecure_skip_tls_verify, false,
         "If true, the server's certificate will not be checked for validity. This will make your HTTPS "
         "connections insecure");
  f.String("certificate-authority", 0, &c->certificate_authority, "",
           "Path to a cert file for the certificate authority");
  // Kept as text: parsing takes any string here and checks no unit. As "0" is not an empty string,
  // the help shows (default "0"), unlike an Int flag whose default is 0.
  f.String("request-timeout", 0, &c->request_timeout, "0",
           "The length of time to wait before giving up on a single server request. Non-zero values should "
           "contain a corresponding time unit (e.g. 1s, 2m, 3h). A value of zero means don't timeout requests.");
  f.Bool("disable-compression", 0, &c->disable_compression, false,
         "If true, opt-out of response compression for all requests to the server");
}

}  // namespace lumadm::cmd
