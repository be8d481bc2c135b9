/*
 * Turns the selected kubeconfig entries, or the pod's own configuration, plus the command-line
 * flags into one Settings value. ResolveSettings fills in the base values, lays the flags over
 * them, checks the combination, and then settles the server URL and the credential plugin's input.
 * That order matters, because each later step reads fields the earlier ones may still change. The
 * helpers parse and print durations, build the user agent and read files up to a size limit.
 */
#include "kube/settings.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cmath>
#include <cstring>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <re2/re2.h>

#include "kube/incluster.h"
#include "kube/kubeconfig.h"
#include "kube/select.h"

#ifndef LUMADM_VERSION
#define LUMADM_VERSION "0.0.0"
#endif

namespace lumadm::kube {
namespace fs = std::filesystem;

namespace {
// strerror's text as Go prints it: lower case ("no such file or directory").
std::string GoErrno(int err) {
  std::string text = std::strerror(err);
  // The cast is needed because tolower is undefined for negative char values.
  if (!text.empty()) text[0] = char(std::tolower(static_cast<unsigned char>(text[0])));
  return text;
}
}  // namespace

// The match is case-sensitive and needs a scheme, which ResolveSettings adds when the configured
// server has none.
bool Settings::IsTLS() const { return server.starts_with("https://"); }

std::string DefaultUserAgent() {
#if defined(__x86_64__)
  const char* arch = "amd64";
#elif defined(__aarch64__)
  const char* arch = "arm64";
#else
  const char* arch = "unknown";
#endif
  std::string version = "v" LUMADM_VERSION;
  // Cuts a pre-release suffix: "v1.2.3-rc1" becomes "v1.2.3". Without a dash, find gives npos and
  // substr keeps the whole text.
  version = version.substr(0, version.find('-'));
  return fmt::format("lumadm/{} (linux/{}) kubernetes/unknown", version, arch);
}

Result<std::chrono::milliseconds> ParseTimeout(const std::string& value) {
  const auto invalid = [] {
    return Fail(
        "Invalid timeout value. Timeout must be a single integer in seconds, or an integer followed by a "
        "corresponding time unit (e.g. 1s | 2m | 3h)");
  };
  if (value.empty()) return invalid();
  // A bare number is whole seconds, so "90" gives 90000 ms. The nine-digit cap keeps the
  // multiplication far from overflow; longer bare numbers fail the next pattern for lack of a
  // unit.
  if (RE2::FullMatch(value, "[0-9]{1,9}")) return std::chrono::milliseconds(std::stoll(value) * 1000);
  // Go duration: one or more <number><unit>, e.g. 1h30m, 1.5s, 500ms.
  if (!RE2::FullMatch(value, R"(\+?(([0-9]+(\.[0-9]*)?|\.[0-9]+)(ns|us|µs|ms|s|m|h))+)")) return invalid();
  re2::StringPiece rest(value);
  if (!rest.empty() && rest[0] == '+') rest.remove_prefix(1);
  std::string number, unit;
  double total_ms = 0;
  // The full match above guarantees that each piece has a digit, which stod needs. In the unit
  // list "ms" must stand before "m", or "500ms" would be taken as 500 minutes with an "s" left
  // over. "1h30m" adds 3600000 and 1800000 to reach 5400000 ms.
  while (RE2::Consume(&rest, R"(([0-9]*\.?[0-9]*)(ns|us|µs|ms|s|m|h))", &number, &unit)) {
    double n = std::stod(number);
    // The final 1e-3 covers both spellings of microseconds.
    double scale = unit == "h" ? 3600e3 : unit == "m" ? 60e3 : unit == "s" ? 1e3 : unit == "ms" ? 1 : unit == "ns" ? 1e-6 : 1e-3;
    total_ms += n * scale;
  }
  // Keeps the sum well inside the range of long long before the cast.
  if (total_ms > 1e12) return invalid();
  // Rounding up keeps a tiny positive duration from turning into zero: "1us" becomes 1 ms.
  return std::chrono::milliseconds(static_cast<long long>(std::ceil(total_ms)));
}

// Prints the way Go does: 5400000 ms gives "1h30m0s", 1500 ms gives "1.5s" and 250 ms gives
// "250ms".
std::string GoDuration(std::chrono::milliseconds d) {
  long long ms = d.count();
  if (ms == 0) return "0s";
  if (ms < 1000) return fmt::format("{}ms", ms);
  long long h = ms / 3600000, m = ms / 60000 % 60, s = ms / 1000 % 60, frac = ms % 1000;
  std::string out;
  if (h > 0) out += fmt::format("{}h", h);
  // Once hours are printed the minutes follow even when zero, as in "1h0m0s".
  if (h > 0 || m > 0) out += fmt::format("{}m", m);
  std::string secs = std::to_string(s);
  if (frac > 0) {
    // Padding to three digits keeps the place value: 1050 ms has the fraction "050", trimmed to
    // "05", giving "1.05s". The trimming loop ends because a fraction above zero has a nonzero
    // digit.
    std::string f = fmt::format("{:03d}", frac);
    while (f.back() == '0') f.pop_back();
    secs += "." + f;
  }
  return out + secs + "s";
}

std::string DefaultCacheDir() {
  // kubectl: $KUBECACHEDIR when set and not empty, else $HOME/.kube/cache.
  if (const char* v = std::getenv("KUBECACHEDIR"); v != nullptr && *v != '\0') return v;
  const char* home = std::getenv("HOME");
  // Without HOME the result is the relative path ".kube/cache".
  return (fs::path(home == nullptr ? "" : home) / ".kube" / "cache").string();
}

Result<std::string> ReadConfigFile(const std::string& path) {
  constexpr size_t kMaxSize = 1 << 20;
  // O_NONBLOCK keeps the open from hanging on a FIFO that has no writer; the file type check below
  // then rejects it.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return Failf("open {}: {}", path, GoErrno(errno));
  struct stat st {};
  std::string out;
  // Callers format the message, errno included, before this closes the descriptor, so close cannot
  // overwrite the error being reported.
  auto fail = [&](std::string message) {
    ::close(fd);
    return Fail(std::move(message));
  };
  // Checking the open descriptor instead of the path means the file examined is the one that gets
  // read.
  if (::fstat(fd, &st) != 0) return fail(fmt::format("stat {}: {}", path, GoErrno(errno)));
  if (S_ISDIR(st.st_mode)) return fail(fmt::format("read {}: is a directory", path));
  if (!S_ISREG(st.st_mode)) return fail(fmt::format("read {}: not a regular file", path));
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(fmt::format("read {}: {}", path, GoErrno(errno)));
    if (n == 0) break;
    // The limit is applied to the bytes actually read, so a file that grows meanwhile is still
    // bounded. Exactly 1 MiB is accepted.
    if (out.size() + size_t(n) > kMaxSize) return fail(fmt::format("read {}: larger than {} KiB", path, kMaxSize >> 10));
    out.append(buf, size_t(n));
  }
  ::close(fd);
  return out;
}

namespace {

Result<std::string> ReadFileFor(const std::string& path, const std::string& what, const std::string& owner) {
  auto text = ReadConfigFile(path);
  if (!text) return Failf("unable to read {} {} for {} due to {}", what, path, owner, text.error().message);
  return text;
}

// No scheme: https when TLS material is configured, else http (as client-go).
std::string NormalizeServer(std::string server, bool default_tls) {
  // Must run before the slash trimming, which searches from the "://" onwards.
  if (server.find("://") == std::string::npos) server = (default_tls ? "https://" : "http://") + server;
  if (auto q = server.find_first_of("?#"); q != std::string::npos) server.resize(q);
  while (server.size() > 1 && server.back() == '/' && server.find('/', server.find("://") + 3) != std::string::npos &&
         server.find('/', server.find("://") + 3) < server.size() - 1)
    server.pop_back();
  return server;
}

// One error is returned bare, several as "[first, second]". Callers check that the list is not
// empty.
std::string Aggregate(const std::vector<std::string>& errors) {
  if (errors.size() == 1) return errors[0];
  std::string out = "[";
  for (size_t i = 0; i < errors.size(); ++i) out += (i ? ", " : "") + errors[i];
  return out + "]";
}

}  // namespace

Result<Settings> ResolveSettings(const ConnectionFlags& flags) { return ResolveSettings(flags, TRY(Select(flags))); }

Result<Settings> ResolveSettings(const ConnectionFlags& flags, const Selection& sel) {
  Settings s;

  if (sel.in_cluster) {
    s = TRY(InClusterSettings());
    // Inside a pod the command line still has the last word.
    if (!flags.server.empty()) s.server = flags.server;
    if (!flags.token.empty()) {
      s.token = flags.token;
      s.token_file.clear();
    }
    if (!flags.certificate_authority.empty()) s.ca_file = flags.certificate_authority;
  } else {
    const KubeCluster& c = sel.cluster;
    const KubeUser& u = sel.user;
    // Problems found from here on are mostly collected, so the user sees them together in one
    // message.
    std::vector<std::string> errors;
    if (c.server.empty() && flags.server.empty()) {
      // A cluster entry that exists but lacks a server gets its own message, naming the cluster to
      // correct.
      if (sel.cluster_found) return Failf("invalid configuration: no server found for cluster \"{}\"", sel.cluster_name);
      // Nothing selected at all is "no configuration".
      return Fail(
          "invalid configuration: no configuration has been provided, try setting KUBERNETES_MASTER environment "
          "variable");
    }
    s.server = c.server;
    s.tls_server_name = c.tls_server_name;
    s.insecure_skip_tls_verify = c.insecure_skip_tls_verify;
    s.ca_file = c.certificate_authority;
    s.ca_data = c.certificate_authority_data;
    s.proxy_url = c.proxy_url;
    s.disable_compression = c.disable_compression;
    if (!s.ca_file.empty() && !s.ca_data.empty())
      errors.push_back(fmt::format(
          "certificate-authority-data and certificate-authority are both specified for {}. certificate-authority-data "
          "will override.",
          sel.cluster_name));
    if (!s.ca_file.empty()) {
      // The content is dropped; the read just proves that the file is readable. Settings keeps the
      // path.
      auto ca = ReadFileFor(s.ca_file, "certificate-authority", sel.cluster_name);
      if (!ca) errors.push_back(ca.error().message);
    }

    s.cert_file = u.client_certificate;
    s.cert_data = u.client_certificate_data;
    s.key_file = u.client_key;
    s.key_data = u.client_key_data;
    s.token = u.token;
    s.token_file = u.token_file;
    if (!s.token_file.empty()) {
      // Read once here as kubectl does, so a token file that cannot be read
      // is reported as such, not as a refusal by the server.
      auto token = ReadConfigFile(s.token_file);
      if (!token) return Fail(token.error());
    }
    s.username = u.username;
    s.password = u.password;
    s.impersonate_user = u.as;
    s.impersonate_uid = u.as_uid;
    s.impersonate_groups = u.as_groups;
    s.impersonate_extra = u.as_user_extra;
    s.exec = u.exec;

    const std::string& who = sel.user_name;
    // Any auth provider ends in an error; the branches differ in the advice they give.
    if (u.auth_provider) {
      const std::string& name = *u.auth_provider;
      if (name == "gcp")
        errors.push_back(
            "The gcp auth plugin has been removed.\nPlease use the \"gke-gcloud-auth-plugin\" kubectl/client-go "
            "credential plugin instead.\nSee "
            "https://cloud.google.com/blog/products/containers-kubernetes/kubectl-auth-changes-in-gke for further "
            "details");
      else if (name == "azure")
        errors.push_back(
            "The azure auth plugin has been removed.\nPlease use the \"kubelogin\" kubectl/client-go credential "
            "plugin instead.\nSee https://kubernetes.io/docs/reference/access-authn-authz/authentication/"
            "#client-go-credential-plugins for further details");
      else
        errors.push_back(fmt::format(
            "the \"{}\" auth provider of user \"{}\" is not supported; use a client-go credential plugin (exec) "
            "instead",
            name, who));
      if (u.exec) errors.push_back(fmt::format("authProvider cannot be provided in combination with an exec plugin for {}", who));
    }
    if (!s.cert_file.empty() && !s.cert_data.empty())
      errors.push_back(fmt::format(
          "client-cert-data and client-cert are both specified for {}. client-cert-data will override.", who));
    if (!s.key_file.empty() && !s.key_data.empty())
      errors.push_back(fmt::format(
          "client-key-data and client-key are both specified for {}; client-key-data will override", who));
    if (u.exec) {
      const ExecConfig& x = *u.exec;
      if (x.command.empty())
        errors.push_back(fmt::format("command must be specified for {} to use exec authentication plugin", who));
      if (x.api_version.empty())
        errors.push_back(fmt::format("apiVersion must be specified for {} to use exec authentication plugin", who));
      for (const auto& [k, v] : x.env)
        if (k.empty()) errors.push_back(fmt::format("env variable name must be specified for {} to use exec authentication plugin", who));
      // An empty mode is an error for the v1 API alone. Other versions fall through to the default
      // set below.
      if (x.interactive_mode.empty() && x.api_version == "client.authentication.k8s.io/v1")
        errors.push_back(fmt::format("interactiveMode must be specified for {} to use exec authentication plugin", who));
      else if (!x.interactive_mode.empty() && x.interactive_mode != "Never" && x.interactive_mode != "IfAvailable" &&
               x.interactive_mode != "Always")
        errors.push_back(fmt::format("invalid interactiveMode for {}: \"{}\"", who, x.interactive_mode));
      // s.exec was copied from u.exec above, so it holds a value here, and the default does not
      // alter the selection.
      if (s.exec->interactive_mode.empty()) s.exec->interactive_mode = "IfAvailable";
    }
    if (!errors.empty()) return Fail("invalid configuration: " + Aggregate(errors));
  }

  // Flag overrides, field by field, as kubectl applies them.
  if (!flags.server.empty()) s.server = flags.server;
  // A server flag without a TLS name flag clears the configured name, which belonged to the server
  // being replaced.
  if (!flags.server.empty() || !flags.tls_server_name.empty()) s.tls_server_name = flags.tls_server_name;
  // These three fields change as a group. Asking to skip verification drops the configured CA, and
  // giving a CA file switches off a configured skip unless that flag is set too.
  if (flags.insecure_skip_tls_verify || !flags.certificate_authority.empty()) {
    s.insecure_skip_tls_verify = flags.insecure_skip_tls_verify;
    s.ca_file = flags.certificate_authority;
    s.ca_data.clear();
  }
  if (flags.disable_compression) s.disable_compression = true;
  if (!flags.client_certificate.empty()) s.cert_file = flags.client_certificate;
  if (!flags.client_key.empty()) s.key_file = flags.client_key;
  if (!flags.token.empty()) s.token = flags.token;
  if (!flags.as.empty()) s.impersonate_user = flags.as;
  if (!flags.as_uid.empty()) s.impersonate_uid = flags.as_uid;
  if (!flags.as_group.empty()) s.impersonate_groups = flags.as_group;

  // These checks wait until the flags are applied, because a flag can complete or spoil a
  // combination: a client key flag may supply the key for a certificate from the kubeconfig. They
  // cover the in-cluster case as well.
  std::vector<std::string> errors;
  const std::string who = sel.user_name;
  if (s.impersonate_user.empty() &&
      (!s.impersonate_uid.empty() || !s.impersonate_groups.empty() || !s.impersonate_extra.empty()))
    errors.push_back(fmt::format("requesting uid, groups or user-extra for {} without impersonating a user", who));
  if ((!s.cert_file.empty() || !s.cert_data.empty()) && s.key_file.empty() && s.key_data.empty())
    errors.push_back(fmt::format(
        "client-key-data or client-key must be specified for {} to use the clientCert authentication method.", who));
  if (!s.token.empty() && (!s.username.empty() || !s.password.empty()))
    errors.push_back(fmt::format("more than one authentication method found for {}; found [token basicAuth], only one is allowed", who));
  // The earlier CA check saw just the kubeconfig's path, so a file named by flag is tried here.
  if (!flags.certificate_authority.empty()) {
    auto ca = ReadFileFor(flags.certificate_authority, "certificate-authority", sel.cluster_name);
    if (!ca) errors.push_back(ca.error().message);
  }
  if (!errors.empty()) return Fail("invalid configuration: " + Aggregate(errors));

  // Static credentials take precedence over a credential plugin.
  if (s.exec && (!s.token.empty() || !s.token_file.empty() || !s.cert_data.empty() || !s.cert_file.empty() ||
                 !s.username.empty()))
    s.exec.reset();

  bool default_tls = !s.ca_file.empty() || !s.ca_data.empty() || !s.cert_file.empty() || !s.cert_data.empty() ||
                     s.insecure_skip_tls_verify;
  s.server = NormalizeServer(s.server, default_tls);

  // Comes after the overrides and URL normalization so that the plugin is told the final
  // connection values. A plugin dropped in favour of static credentials skips this.
  if (s.exec && s.exec->provide_cluster_info) {
    ExecClusterInfo& ci = s.exec_cluster;
    ci.server = s.server;
    ci.tls_server_name = s.tls_server_name;
    ci.insecure_skip_tls_verify = s.insecure_skip_tls_verify;
    ci.certificate_authority_data = s.ca_data;
    // Inline CA data wins over the file. If the file cannot be read here, the field is left empty
    // instead of failing.
    if (ci.certificate_authority_data.empty() && !s.ca_file.empty())
      ci.certificate_authority_data = ReadFileFor(s.ca_file, "certificate-authority", sel.cluster_name).value_or("");
    ci.proxy_url = s.proxy_url;
    ci.disable_compression = s.disable_compression;
    ci.config = sel.cluster.exec_extension;
  }

  // An empty value is rejected by ParseTimeout, so the flag must carry a default; "0" parses to
  // zero milliseconds.
  s.timeout = TRY(ParseTimeout(flags.request_timeout));
  s.user_agent = DefaultUserAgent();
  s.cache_dir = flags.cache_dir.empty() ? DefaultCacheDir() : flags.cache_dir;
  return s;
}

}  // namespace lumadm::kube
