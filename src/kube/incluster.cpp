/*
 * Builds connection settings and a namespace from what Kubernetes gives a pod: two environment
 * variables and the files of the mounted service account. InClusterPossible is the cheap test for
 * callers to choose by, while InClusterSettings repeats the variable check and reports what is
 * missing. Each function reads the environment and files anew, through one replaceable folder
 * path.
 */
#include "kube/incluster.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "kube/log.h"
#include "util/strings.h"

namespace lumadm::kube {
namespace fs = std::filesystem;

namespace {
// Returned by reference so that SetServiceAccountDirForTesting can replace the value in place.
std::string& ServiceAccountDir() {
  static std::string dir = "/var/run/secrets/kubernetes.io/serviceaccount";
  return dir;
}

std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v == nullptr ? "" : v;
}

std::string Trim(const std::string& s) { return std::string(TrimSpace(s)); }
}  // namespace

void SetServiceAccountDirForTesting(std::string dir) { ServiceAccountDir() = std::move(dir); }

bool InClusterPossible() {
  std::error_code ec;
  auto token = fs::path(ServiceAccountDir()) / "token";
  // The error_code overloads make an unreadable path count as "not in a cluster" instead of
  // throwing.
  return !Env("KUBERNETES_SERVICE_HOST").empty() && !Env("KUBERNETES_SERVICE_PORT").empty() &&
         fs::exists(token, ec) && !fs::is_directory(token, ec);
}

Result<Settings> InClusterSettings() {
  std::string host = Env("KUBERNETES_SERVICE_HOST");
  std::string port = Env("KUBERNETES_SERVICE_PORT");
  if (host.empty() || port.empty())
    return Fail(
        "unable to load in-cluster configuration, KUBERNETES_SERVICE_HOST and KUBERNETES_SERVICE_PORT must be defined");
  Settings s;
  if (host.find(':') != std::string::npos) host = "[" + host + "]";
  s.server = "https://" + host + ":" + port;
  s.token_file = (fs::path(ServiceAccountDir()) / "token").string();
  std::ifstream token(s.token_file);
  if (!token) return Failf("open {}: cannot read the service-account token", s.token_file);
  std::stringstream buf;
  buf << token.rdbuf();
  // A trailing newline in the file must not become part of the token.
  s.token = Trim(buf.str());
  std::string ca = (fs::path(ServiceAccountDir()) / "ca.crt").string();
  std::error_code ec;
  if (fs::exists(ca, ec)) {
    s.ca_file = ca;
  } else {
    // Like client-go: only logged, the system roots are used instead.
    LogError(fmt::format("Expected to load root CA config from {}, but got err: open {}: no such file or directory", ca, ca));
  }
  return s;
}

std::string InClusterNamespace() {
  if (std::string ns = Env("POD_NAMESPACE"); !ns.empty()) return ns;
  std::ifstream in(fs::path(ServiceAccountDir()) / "namespace");
  if (in) {
    std::stringstream buf;
    buf << in.rdbuf();
    // A file holding only white space counts as absent and falls through to "default".
    if (std::string ns = Trim(buf.str()); !ns.empty()) return ns;
  }
  return "default";
}

}  // namespace lumadm::kube
