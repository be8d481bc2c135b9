// Connection settings: everything needed to talk to one API server, resolved
// from the kubeconfig files and the connection flags the way kubectl does.
#pragma once

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "kube/flags.h"
#include "util/error.h"

namespace lumadm::kube {

// A credential plugin stanza (users[].user.exec).
struct ExecConfig {
  std::string command;
  std::vector<std::string> args;
  std::vector<std::pair<std::string, std::string>> env;
  std::string api_version;
  std::string install_hint;
  bool provide_cluster_info = false;
  std::string interactive_mode;  // Never, IfAvailable, Always
};

// What a credential plugin may be told about its cluster.
struct ExecClusterInfo {
  std::string server;
  std::string tls_server_name;
  bool insecure_skip_tls_verify = false;
  std::string certificate_authority_data;  // raw PEM bytes
  std::string proxy_url;
  bool disable_compression = false;
  nlohmann::json config;  // the cluster extension "client.authentication.k8s.io/exec"
};

struct Settings {
  std::string server;  // scheme://host[:port][/path]
  std::string tls_server_name;
  bool insecure_skip_tls_verify = false;
  std::string ca_file;
  std::string ca_data;  // PEM bytes
  std::string cert_file;
  std::string cert_data;
  std::string key_file;
  std::string key_data;
  std::string token;
  std::string token_file;  // re-read; wins over token when readable
  std::string username;
  std::string password;
  std::string impersonate_user;
  std::string impersonate_uid;
  std::vector<std::string> impersonate_groups;
  std::map<std::string, std::vector<std::string>> impersonate_extra;
  std::optional<ExecConfig> exec;
  ExecClusterInfo exec_cluster;
  std::string proxy_url;
  bool disable_compression = false;
  std::chrono::milliseconds timeout{0};  // 0: no limit; also sent as the "timeout" query parameter
  std::chrono::milliseconds deadline{0};  // a client-side limit per request, not sent to the server
  std::string user_agent;
  std::string cache_dir;

  // True when the server is reached over TLS; credentials are only sent then.
  bool IsTLS() const;
};

// The lumadm version in the user agent: "lumadm/v0.1.0 (linux/amd64) kubernetes/unknown".
std::string DefaultUserAgent();

// kubectl's --request-timeout parsing: a bare integer is seconds, otherwise a
// duration such as 1s, 2m, 3h, 1m30s, 500ms.
Result<std::chrono::milliseconds> ParseTimeout(const std::string& value);

// Go's time.Duration.String() for the "timeout" query parameter (30s, 2m0s).
std::string GoDuration(std::chrono::milliseconds d);

// A small local file the configuration names (token, certificate): only a
// regular file of at most 1 MiB is read, so a pipe or device never blocks or
// fills memory. Errors read as Go's: "open P: no such file or directory",
// "read P: is a directory".
Result<std::string> ReadConfigFile(const std::string& path);

// The cache directory: the flag, else $KUBECACHEDIR, else $HOME/.kube/cache.
std::string DefaultCacheDir();

// Resolves the settings for these flags (kubeconfig files, flag overrides,
// in-cluster fallback). The error for no configuration at all is
// "invalid configuration: no configuration has been provided, try setting
// KUBERNETES_MASTER environment variable".
Result<Settings> ResolveSettings(const ConnectionFlags& flags);
// The same from a kubeconfig already loaded and selected from.
struct Selection;
Result<Settings> ResolveSettings(const ConnectionFlags& flags, const Selection& selection);

}  // namespace lumadm::kube
