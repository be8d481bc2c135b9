#include "kube/exec_plugin.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <map>
#include <mutex>

#include <nlohmann/json.hpp>
#include <re2/re2.h>

#include "kube/encoding.h"

extern char** environ;

namespace lumadm::kube {
namespace {

constexpr const char* kV1 = "client.authentication.k8s.io/v1";
constexpr const char* kV1beta1 = "client.authentication.k8s.io/v1beta1";

bool StdinIsTerminal() { return isatty(STDIN_FILENO) != 0; }

std::string CleanAnsi(std::string text) {
  RE2::GlobalReplace(&text, R"(\x1b\[[0-9;?]*[ -/]*[@-~])", "");
  RE2::GlobalReplace(&text, R"([\x00-\x08\x0b-\x1f\x7f])", "");
  return text;
}

// RFC 3339 ("2025-01-01T00:00:00Z", fractions and offsets allowed).
std::optional<std::chrono::system_clock::time_point> ParseTime(const std::string& text) {
  int y, mo, d, h, mi, s;
  std::string rest;
  if (!RE2::FullMatch(text, R"((\d{4})-(\d{2})-(\d{2})[Tt](\d{2}):(\d{2}):(\d{2})(?:\.\d+)?(.*))", &y, &mo, &d, &h, &mi,
                      &s, &rest))
    return std::nullopt;
  std::tm tm{};
  tm.tm_year = y - 1900;
  tm.tm_mon = mo - 1;
  tm.tm_mday = d;
  tm.tm_hour = h;
  tm.tm_min = mi;
  tm.tm_sec = s;
  auto t = std::chrono::system_clock::from_time_t(timegm(&tm));
  int oh = 0, om = 0;
  std::string sign;
  if (rest == "Z" || rest == "z") return t;
  if (!RE2::FullMatch(rest, R"(([+-])(\d{2}):(\d{2}))", &sign, &oh, &om)) return std::nullopt;
  auto offset = std::chrono::hours(oh) + std::chrono::minutes(om);
  return sign == "+" ? t - offset : t + offset;
}

nlohmann::json ExecInfo(const ExecConfig& exec, const ExecClusterInfo& cluster, bool interactive) {
  nlohmann::json spec = {{"interactive", interactive}};
  if (exec.provide_cluster_info) {
    nlohmann::json c = {{"server", cluster.server}};
    if (!cluster.tls_server_name.empty()) c["tls-server-name"] = cluster.tls_server_name;
    if (cluster.insecure_skip_tls_verify) c["insecure-skip-tls-verify"] = true;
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
  if (!exec.install_hint.empty()) msg += "\n\n" + CleanAnsi(exec.install_hint);
  return msg;
}

}  // namespace

Result<ExecCredential> RunExecPlugin(const ExecConfig& exec, const ExecClusterInfo& cluster) {
  if (exec.api_version != kV1 && exec.api_version != kV1beta1)
    return Failf("exec plugin: invalid apiVersion \"{}\"", exec.api_version);
  bool interactive = false;
  const std::string& mode = exec.interactive_mode;
  if (mode == "Always") {
    if (!StdinIsTerminal()) return Fail("exec plugin cannot support interactive mode: standard input is not a terminal");
    interactive = true;
  } else if (mode.empty() || mode == "IfAvailable") {
    interactive = StdinIsTerminal();
  }

  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) env.emplace_back(*e);
  for (const auto& [k, v] : exec.env) env.push_back(k + "=" + v);
  env.push_back("KUBERNETES_EXEC_INFO=" + ExecInfo(exec, cluster, interactive).dump());
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::vector<std::string> argv_s{exec.command};
  argv_s.insert(argv_s.end(), exec.args.begin(), exec.args.end());
  std::vector<char*> argv;
  for (auto& a : argv_s) argv.push_back(a.data());
  argv.push_back(nullptr);

  int out[2], status_pipe[2];
  if (pipe2(out, O_CLOEXEC) != 0) return Failf("exec: {}", std::strerror(errno));
  if (pipe2(status_pipe, O_CLOEXEC) != 0) {
    close(out[0]);
    close(out[1]);
    return Failf("exec: {}", std::strerror(errno));
  }
  pid_t pid = fork();
  if (pid < 0) {
    for (int fd : {out[0], out[1], status_pipe[0], status_pipe[1]}) close(fd);
    return Failf("exec: fork: {}", std::strerror(errno));
  }
  if (pid == 0) {
    dup2(out[1], STDOUT_FILENO);
    if (!interactive) {
      int devnull = open("/dev/null", O_RDONLY);
      if (devnull >= 0) dup2(devnull, STDIN_FILENO);
    }
    // execvpe searches PATH for a bare name; a path is used as it is.
    execvpe(argv[0], argv.data(), envp.data());
    int err = errno;
    (void)!write(status_pipe[1], &err, sizeof err);
    _exit(127);
  }
  close(out[1]);
  close(status_pipe[1]);
  std::string stdout_text;
  char buf[4096];
  for (;;) {
    ssize_t n = read(out[0], buf, sizeof buf);
    if (n > 0) {
      if (stdout_text.size() < (8u << 20)) stdout_text.append(buf, size_t(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    break;
  }
  close(out[0]);
  int exec_errno = 0;
  ssize_t got = read(status_pipe[0], &exec_errno, sizeof exec_errno);
  close(status_pipe[0]);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (got == sizeof exec_errno) {
    if (exec_errno == ENOENT) return Fail(NotFoundMessage(exec));
    return Failf("exec: {}: {}", exec.command, std::strerror(exec_errno));
  }
  if (WIFSIGNALED(status)) return Failf("exec: executable {} was killed by signal {}", exec.command, WTERMSIG(status));
  if (WEXITSTATUS(status) != 0)
    return Failf("exec: executable {} failed with exit code {}", exec.command, WEXITSTATUS(status));

  nlohmann::json cred = nlohmann::json::parse(stdout_text, nullptr, false);
  if (cred.is_discarded() || !cred.is_object())
    return Failf("decoding stdout: the output of {} is not an ExecCredential JSON object", exec.command);
  std::string version = cred.value("apiVersion", "");
  if (version != exec.api_version)
    return Failf("exec plugin is configured to use API version {}, plugin returned version {}", exec.api_version,
                 version.empty() ? "\"\"" : version);
  if (!cred.contains("status") || !cred["status"].is_object()) return Fail("exec plugin didn't return a status field");
  const auto& st = cred["status"];
  ExecCredential c;
  auto str = [&](const char* key) { return st.contains(key) && st[key].is_string() ? st[key].get<std::string>() : ""; };
  c.token = str("token");
  c.client_certificate_data = str("clientCertificateData");
  c.client_key_data = str("clientKeyData");
  if (c.token.empty() && c.client_certificate_data.empty() && c.client_key_data.empty())
    return Fail("exec plugin didn't return a token or cert/key pair");
  if (c.client_certificate_data.empty() != c.client_key_data.empty())
    return Fail("exec plugin returned only certificate or key, not both");
  if (std::string ts = str("expirationTimestamp"); !ts.empty()) {
    c.expiry = ParseTime(ts);
    if (!c.expiry) return Failf("exec plugin returned an invalid expirationTimestamp \"{}\"", ts);
  }
  return c;
}

Result<ExecCredential> ExecCredentialFor(const Settings& settings, bool refresh) {
  // Never destroyed: the election's background task may use it during exit.
  static std::mutex& mu = *new std::mutex;
  static auto& cache = *new std::map<std::string, ExecCredential>;
  const ExecConfig& x = *settings.exec;
  // One cache entry per plugin invocation and cluster.
  nlohmann::json key = {x.command, x.args, x.env, x.api_version, x.provide_cluster_info, settings.server};
  std::lock_guard lock(mu);
  auto it = cache.find(key.dump());
  if (it != cache.end() && !refresh &&
      (!it->second.expiry || *it->second.expiry > std::chrono::system_clock::now()))
    return it->second;
  auto cred = RunExecPlugin(x, settings.exec_cluster);
  if (!cred) return FailWrap("getting credentials", cred.error());
  cache[key.dump()] = *cred;
  return *cred;
}

}  // namespace lumadm::kube
