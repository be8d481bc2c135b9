/*
 * Carries out one registration attempt against two clusters and hands it to RunAttempts for
 * repeating. An attempt validates the settings, opens both sides, makes sure the source has a
 * service account and a filled token Secret, then builds a kubeconfig and stores it on the
 * destination with a ClientConfig that refers to it. No state passes between attempts: each
 * reloads the files and asks the clusters again, so progress lives in the clusters alone. The
 * failure kind given at each early return decides whether the loop repeats at once, pauses or
 * stops.
 */
#include "register/procedure.h"

#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "console/output.h"
#include "kube/client.h"
#include "kube/connect.h"
#include "kube/encoding.h"
#include "kube/kinds.h"
#include "kube/kubeconfig.h"
#include "register/kubeconfig_doc.h"
#include "util/json.h"
#include "util/names.h"
#include "util/strings.h"

namespace lumadm::registration {

using nlohmann::json;

namespace {

constexpr char kTokenSecretType[] = "kubernetes.io/service-account-token";
constexpr char kAccountAnnotation[] = "kubernetes.io/service-account.name";
const kube::Kind kClientConfig{"config.k8ssandra.io/v1beta1", "ClientConfig"};

// These three let a step return its error and, in the same expression, choose how RunAttempts
// reacts to it.
std::unexpected<AttemptFailure> retry(Error e) { return std::unexpected(AttemptFailure{std::move(e), FailureKind::Retry}); }
std::unexpected<AttemptFailure> fatal(Error e) { return std::unexpected(AttemptFailure{std::move(e), FailureKind::Fatal}); }
std::unexpected<AttemptFailure> pending(Error e) {
  return std::unexpected(AttemptFailure{std::move(e), FailureKind::TokenPending});
}

// A diagnostic record without a level label.
void logPlain(std::string_view message) {
  console::Write(console::Target::Stderr,
                 console::FormatLocalTime(console::WallNow(), "%Y/%m/%d %H:%M:%S") + " " + std::string(message) + "\n");
}

// An API server may quote a rejected object back in its error; the token, the
// CA and the document built from them must not reach a log or the terminal.
Error scrub(Error e, const std::vector<std::string>& secrets) {
  for (const std::string& s : secrets) {
    // An empty string is found at position 0 every time, so the loop below would never end.
    if (s.empty()) continue;
    for (size_t pos; (pos = e.message.find(s)) != std::string::npos;) e.message.replace(pos, s.size(), "[redacted]");
  }
  return e;
}

// The parsed config is kept next to the client because RegisterOnce later takes the source's
// server address from it.
struct Side {
  kube::KubeConfig config;
  std::string context;
  kube::Client client;
};

// Loads one side's kubeconfig and opens a client for its context. A context
// that the file lacks, or that names entries the file lacks, cannot be mended
// by trying again.
std::expected<Side, AttemptFailure> openSide(const std::string& file, const std::string& context,
                                             const std::string& ns) {
  auto config = kube::LoadKubeConfigFile(file);
  // Retrying can help here, since the next attempt loads the file again.
  if (!config) return retry(config.error());
  auto ctx = config->contexts.find(context);
  if (ctx == config->contexts.end()) {
    return fatal(Error{fmt::format("context not found in supplied kubeconfig contextName: {} configFileLocation: {}",
                                   context, file)});
  }
  const kube::KubeContext& c = ctx->second;
  // Only a name that leads nowhere is fatal. An empty cluster name passes, and on the source side
  // the server lookup in RegisterOnce catches it.
  if (!c.cluster.empty() && !config->clusters.contains(c.cluster)) {
    return fatal(Error{fmt::format("cluster \"{}\" of context \"{}\" not found in supplied kubeconfig {}", c.cluster,
                                   context, file)});
  }
  if (!c.user.empty() && !config->users.contains(c.user)) {
    return fatal(Error{
        fmt::format("user \"{}\" of context \"{}\" not found in supplied kubeconfig {}", c.user, context, file)});
  }
  auto conn = kube::ForContext(*config, file, context, ns);
  if (!conn) return retry(conn.error());
  // ctx and c point into config, so it is moved out only after their last use.
  return Side{std::move(*config), context, std::move(conn->client)};
}

// Step 4: the service account. A fresh one is created and the attempt ends,
// so that the next one goes on from what the cluster then holds.
Result<> ensureServiceAccount(kube::Client& client, const RegistrationSettings& s) {
  auto sa = client.Get(kube::kinds::ServiceAccount, s.service_account);
  if (sa) return {};
  // Only "not found" leads to creation; with another error, such as a refused request, it is
  // unknown whether the account exists.
  if (!IsNotFound(sa.error())) return Fail(sa.error());
  json obj = kube::NewObject(kube::kinds::ServiceAccount, s.service_account);
  obj["metadata"]["namespace"] = s.source_namespace;
  if (auto created = client.Create(obj); !created) return Fail(created.error());
  // Even after a successful creation the earlier "not found" error is returned. RegisterOnce makes
  // it a retry, and the next attempt's Get can then find the account.
  return Fail(sa.error());
}

// Step 5: the first token Secret of the service account, or null.
Result<json> findTokenSecret(kube::Client& client, const RegistrationSettings& s) {
  json list = TRY(client.List(kube::kinds::Secret));
  const json* items = lumadm::json::Member(list, "items");
  // A list without a usable "items" array counts as no Secret, which makes the caller create one.
  if (items == nullptr || !items->is_array()) return json(nullptr);
  for (const json& item : *items) {
    // The match goes by type and annotation, not by name, so a Secret made by other means for the
    // same account is used too.
    if (lumadm::json::StringOr(item, "type") != kTokenSecretType) continue;
    const json* metadata = lumadm::json::Member(item, "metadata");
    const json* annotations = metadata != nullptr ? lumadm::json::Member(*metadata, "annotations") : nullptr;
    if (annotations != nullptr && lumadm::json::StringOr(*annotations, kAccountAnnotation) == s.service_account) {
      return item;
    }
  }
  return json(nullptr);
}

// Carries no data: Kubernetes fills in the token and CA for the account named in the annotation.
// For the account "lumidor" the Secret is called "lumidor-secret".
json tokenSecret(const RegistrationSettings& s) {
  json obj = kube::NewObject(kube::kinds::Secret, s.service_account + "-secret");
  obj["metadata"]["namespace"] = s.source_namespace;
  obj["metadata"]["annotations"] = {{kAccountAnnotation, s.service_account}};
  obj["type"] = kTokenSecretType;
  return obj;
}

json kubeconfigSecret(const RegistrationSettings& s, const std::string& document) {
  json obj = kube::NewObject(kube::kinds::Secret, s.destination_name);
  obj["metadata"]["namespace"] = s.dest_namespace;
  obj["type"] = "Opaque";
  // Secret data must be base64, so the whole document is encoded, including the CA that is already
  // base64 inside it.
  obj["data"] = {{"kubeconfig", Base64Encode(document)}};
  return obj;
}

json clientConfig(const RegistrationSettings& s) {
  json obj = kube::NewObject(kClientConfig, s.destination_name);
  obj["metadata"]["namespace"] = s.dest_namespace;
  // contextName has to equal the context name in the document from BuildKubeconfig, and
  // kubeConfigSecret the name used by kubeconfigSecret. All come from destination_name, so change
  // them together.
  obj["spec"] = {{"contextName", s.destination_name}, {"kubeConfigSecret", {{"name", s.destination_name}}}};
  return obj;
}

}  // namespace

// On a source cluster that holds nothing yet, the first attempt creates the service account and
// the second the token Secret. Later attempts find that Secret and return pending until it is
// filled; only then is anything written to the destination.
AttemptResult RegisterOnce(const RegistrationSettings& s) {
  const std::string source_file = KubeconfigLocation(s.source_kubeconfig);
  const std::string dest_file = KubeconfigLocation(s.dest_kubeconfig);
  logPlain(fmt::format("Registering cluster from {} Context: {} to {} Context: {}", source_file, s.source_context,
                       dest_file, s.dest_context));

  // The flags as given: the same context in two different files is two clusters.
  if (s.source_context == s.dest_context && s.source_kubeconfig == s.dest_kubeconfig) {
    return fatal(Error{
        "source and destination context and kubeconfig are the same, you should not register the same cluster to "
        "itself. Reference it by leaving the k8sContext field blank instead"});
  }

  // A context such as "42" leaves nothing of itself in the derived name.
  if (s.destination_name.empty()) {
    return fatal(Error{fmt::format("source context \"{}\" gives no usable destination name, name it with "
                                   "--destination-name",
                                   EscapeControls(s.source_context))});
  }
  // Checked before anything is made: the API server would refuse the Secret
  // only after the service account and its token exist.
  if (auto valid = CheckDNS1123Label("destination name", s.destination_name); !valid) {
    return fatal(valid.error());
  }

  // Both sides are opened before the first write, so a wrong destination context leaves the source
  // cluster unchanged.
  auto source = openSide(source_file, s.source_context, s.source_namespace);
  if (!source) return std::unexpected(source.error());
  auto dest = openSide(dest_file, s.dest_context, s.dest_namespace);
  if (!dest) return std::unexpected(dest.error());

  if (auto r = ensureServiceAccount(source->client, s); !r) return retry(r.error());

  auto secret = findTokenSecret(source->client, s);
  if (!secret) return retry(secret.error());
  if (secret->is_null()) {
    // The new Secret is not read here. This is a plain retry, so the next attempt looks at once,
    // and if the token is still missing that attempt returns pending and causes the pause.
    if (auto created = source->client.Create(tokenSecret(s)); !created) return retry(created.error());
    return retry(Error{fmt::format("no secret found for service account {}", s.service_account)});
  }

  // at() cannot throw, because openSide found this context in the same config.
  const kube::KubeContext& ctx = source->config.contexts.at(source->context);
  auto cluster = source->config.clusters.find(ctx.cluster);
  if (cluster == source->config.clusters.end() || cluster->second.server.empty()) {
    return retry(Error{fmt::format("no server found for cluster \"{}\" in kubeconfig {}", ctx.cluster, source_file)});
  }
  const std::string& server = cluster->second.server;

  constexpr std::string_view kConverting = "error converting token to kubeconfig";
  // Must come before the decoding: TokenCredentialsFrom would report a missing value as invalid
  // base64, and that plain retry would use up attempts without pausing.
  if (!HasTokenCredentials(*secret)) {
    return pending(Error{fmt::format("{}: missing required data in secret {}/{}", kConverting,
                                     kube::NamespaceOf(*secret), kube::NameOf(*secret))});
  }
  auto creds = TokenCredentialsFrom(*secret);
  if (!creds) return retry(Wrap(kConverting, creds.error()));
  auto document = BuildKubeconfig(s.destination_name, server, *creds);
  if (!document) return retry(Wrap(kConverting, document.error()));

  // Each value is listed plain and encoded, because the document holds the token as plain text and
  // the CA as base64, and is itself sent as base64.
  const std::vector<std::string> secrets{creds->token, Base64Encode(creds->token), creds->ca_pem,
                                         Base64Encode(creds->ca_pem), *document,
                                         Base64Encode(*document)};

  // An existing kubeconfig Secret or ClientConfig is left as it is.
  if (auto created = dest->client.Create(kubeconfigSecret(s, *document));
      !created && !IsAlreadyExists(created.error())) {
    // The message is scrubbed before it is built into the new text, which RunAttempts will log.
    Error e = scrub(created.error(), secrets);
    e.message = fmt::format("error creating secret. err: {} sa {}", e.message, s.service_account);
    return retry(std::move(e));
  }
  // The destination client is opened anew in every attempt, so the kind has to be added anew as
  // well.
  if (auto added = dest->client.AddKind(kClientConfig); !added) return retry(added.error());
  // Comes after the Secret, so that a new ClientConfig does not refer to one that has yet to be
  // made. "Already exists" counts as success, which lets an attempt get past what an earlier one
  // finished.
  if (auto created = dest->client.Create(clientConfig(s)); !created && !IsAlreadyExists(created.error())) {
    return retry(scrub(created.error(), secrets));
  }
  return {};
}

Result<> Register(const RegistrationSettings& settings, Clock& clock, const AttemptPolicy& policy) {
  // Capturing by reference is enough, because RunAttempts makes all its calls before it returns.
  return RunAttempts([&settings] { return RegisterOnce(settings); }, clock, policy);
}

}  // namespace lumadm::registration
