/*
 * Gets cluster credentials by running an external plugin and keeping its answer in memory.
 * ExecCredentialFor looks in the cache first; on a miss RunExecPlugin checks the configuration,
 * describes the request in an environment variable, starts the plugin and hands its standard
 * output to ParseExecCredential. Only a credential that passed those checks is cached, so a failed
 * run is tried again on the next call. One mutex covers lookup, run and store, so callers that
 * arrive during a run wait for it.
 */
#include "kube/exec_plugin.h"

#include "util/json.h"

#include <unistd.h>

#include <ctime>
#include <map>
#include <mutex>

#include <nlohmann/json.hpp>
#include <re2/re2.h>

#include "kube/encoding.h"
#include "util/process.h"
#include "util/rfc3339.h"

namespace lumadm::kube {
namespace {

// RunExecPlugin refuses an api_version other than these two before anything is started.
constexpr const char* kV1 = "client.authentication.k8s.io/v1";
constexpr const char* kV1beta1 = "client.authentication.k8s.io/v1beta1";

bool StdinIsTerminal() { return isatty(STDIN_FILENO) != 0; }

// Escape sequences must go first: the second pattern removes the bare ESC byte, which would leave
// "[31m" behind as text. "ESC[31mrunESC[0m" becomes "run". Tab (0x09) and newline (0x0a) lie
// outside the second set, so a hint of several lines keeps its layout.
std::string CleanAnsi(std::string text) {
  RE2::GlobalReplace(&text, R"(\x1b\[[0-9;?]*[ -/]*[@-~])", "");
  RE2::GlobalReplace(&text, R"([\x00-\x08\x0b-\x1f\x7f])", "");
  return text;
}

// Builds the JSON the plugin reads from KUBERNETES_EXEC_INFO. Cluster members that are empty,
// false or null are left out rather than sent as such, and the whole "cluster" part appears only
// when the configuration asks for it.
nlohmann::json ExecInfo(const ExecConfig& exec, const ExecClusterInfo& cluster, bool interactive) {
  nlohmann::json spec = {{"interactive", interactive}};
  if (exec.provide_cluster_info) {
    nlohmann::json c = {{"server", cluster.server}};
    if (!cluster.tls_server_name.empty()) c["tls-server-name"] = cluster.tls_server_name;
    if (cluster.insecure_skip_tls_verify) c["insecure-skip-tls-verify"] = true;
    // Held here as raw bytes, which JSON cannot carry in general, hence the encoding.
    if (!cluster.certificate_authority_data.empty())
      c["certificate-authority-data"] = Base64Encode(cluster.certificate_authority_data);
    if (!cluster.proxy_url.empty()) c["proxy-url"] = cluster.proxy_url;
    if (cluster.disable_compression) c["disable-compression"] = true;
    if (!cluster.config.is_null()) c["config"] = cluster.config;
    spec["cluster"] = c;
  }
  return {{"kind", "ExecCredential"}, {"apiVersion", exec.api_version}, {"spec", spec}};
}

std::string NotFoundMessage(const ExecConfig& exec) {
  std::string msg = fmt::format(
      "exec: executable {} not found\n\nIt looks like you are trying to use a client-go credential plugin that is not "
      "installed.\n\nTo learn more about this feature, consult the documentation available at:\n      "
      "https://kubernetes.io/docs/reference/access-authn-authz/authentication/#client-go-credential-plugins",
      exec.command);
  // The hint is free text from the kubeconfig; control sequences in it would otherwise act on the
  // terminal that shows the error.
  if (!exec.install_hint.empty()) msg += "\n\n" + CleanAnsi(exec.install_hint);
  return msg;
}

}  // namespace

Result<ExecCredential> ParseExecCredential(const std::string& stdout_text, const std::string& api_version,
                                           const std::string& command) {
  // With exceptions turned off, malformed text gives a discarded value, which the next check turns
  // into an ordinary error.
  nlohmann::json cred = nlohmann::json::parse(stdout_text, nullptr, false);
  if (cred.is_discarded() || !cred.is_object())
    return Failf("decoding stdout: the output of {} is not an ExecCredential JSON object", command);
  std::string version = json::StringOr(cred, "apiVersion");
  if (version != api_version)
    return Failf("exec plugin is configured to use API version {}, plugin returned version {}", api_version,
                 version.empty() ? "\"\"" : version);
  const auto* st = json::Member(cred, "status");
  if (st == nullptr || !st->is_object()) return Fail("exec plugin didn't return a status field");
  // A member of another type is refused rather than read as absent, which
  // would report a credential the plugin did send as missing.
  const std::string where = fmt::format("decoding stdout: the status {} returned", command);
  ExecCredential c;
  c.token = TRY(json::OptionalString(*st, "token", where));
  c.client_certificate_data = TRY(json::OptionalString(*st, "clientCertificateData", where));
  c.client_key_data = TRY(json::OptionalString(*st, "clientKeyData", where));
  // A token alone or a certificate with its key is enough. The check after this one looks at the
  // pair by itself, so a token sent with a certificate but no key passes here and is still refused
  // there.
  if (c.token.empty() && c.client_certificate_data.empty() && c.client_key_data.empty())
    return Fail("exec plugin didn't return a token or cert/key pair");
  if (c.client_certificate_data.empty() != c.client_key_data.empty())
    return Fail("exec plugin returned only certificate or key, not both");
  // Without a timestamp expiry stays unset, and ExecCredentialFor then reuses the credential until
  // a refresh is asked for.
  if (std::string ts = TRY(json::OptionalString(*st, "expirationTimestamp", where)); !ts.empty()) {
    auto t = ParseRfc3339(ts);
    if (!t) return Failf("exec plugin returned an invalid expirationTimestamp \"{}\"", ts);
    c.expiry = t->seconds;
  }
  return c;
}

Result<ExecCredential> RunExecPlugin(const ExecConfig& exec, const ExecClusterInfo& cluster) {
  if (exec.api_version != kV1 && exec.api_version != kV1beta1)
    return Failf("exec plugin: invalid apiVersion \"{}\"", exec.api_version);
  // "Always" fails here without a terminal, before the plugin starts; an empty mode counts as
  // "IfAvailable". Any other value, such as "Never", leaves this false.
  bool interactive = false;
  const std::string& mode = exec.interactive_mode;
  if (mode == "Always") {
    if (!StdinIsTerminal()) return Fail("exec plugin cannot support interactive mode: standard input is not a terminal");
    interactive = true;
  } else if (mode.empty() || mode == "IfAvailable") {
    interactive = StdinIsTerminal();
  }

  util::ProcessSpec spec;
  spec.argv = {exec.command};
  spec.argv.insert(spec.argv.end(), exec.args.begin(), exec.args.end());
  for (const auto& [k, v] : exec.env) spec.env.push_back(k + "=" + v);
  spec.env.push_back("KUBERNETES_EXEC_INFO=" + ExecInfo(exec, cluster, interactive).dump());
  // The same flag went into KUBERNETES_EXEC_INFO, so what the plugin is told about its input
  // matches what it gets.
  spec.in = interactive ? util::Stream::Inherit : util::Stream::Null;
  spec.err = util::Stream::Inherit;
  auto run = util::RunProcess(spec);
  if (!run) {
    if (util::IsProgramNotFound(run.error())) return Fail(NotFoundMessage(exec));
    return FailWrap("exec", run.error());
  }
  // Output is parsed only after a normal exit with code 0; what a failed plugin printed is not
  // used.
  if (run->signal != 0) return Failf("exec: executable {} was killed by signal {}", exec.command, run->signal);
  if (run->exit_code != 0)
    return Failf("exec: executable {} failed with exit code {}", exec.command, run->exit_code);
  return ParseExecCredential(run->out, exec.api_version, exec.command);
}

// The caller must make sure settings.exec is set, as it is dereferenced unchecked. The result is a
// copy, so nothing refers into the cache once the lock is released.
Result<ExecCredential> ExecCredentialFor(const Settings& settings, bool refresh) {
  // Never destroyed: the election's background task may use it during exit.
  static std::mutex& mu = *new std::mutex;
  static auto& cache = *new std::map<std::string, ExecCredential>;
  const ExecConfig& x = *settings.exec;
  // One cache entry per plugin invocation and cluster.
  nlohmann::json key = {x.command, x.args, x.env, x.api_version, x.provide_cluster_info, settings.server};
  std::lock_guard lock(mu);
  // The dumped JSON keeps argument boundaries: ["a b"] and ["a","b"] give different keys.
  auto it = cache.find(key.dump());
  // An expiry of 12:00:00 is served at 11:59:59 and renewed at 12:00:00, since it must lie
  // strictly in the future.
  if (it != cache.end() && !refresh &&
      (!it->second.expiry || *it->second.expiry > std::chrono::system_clock::now()))
    return it->second;
  auto cred = RunExecPlugin(x, settings.exec_cluster);
  if (!cred) return FailWrap("getting credentials", cred.error());
  cache[key.dump()] = *cred;
  return *cred;
}

}  // namespace lumadm::kube
