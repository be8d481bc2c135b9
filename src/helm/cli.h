// The helm executable as a child process: finding it, learning its major
// version once, and speaking that major's flags. It is always started with an
// argument vector, never through a shell.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "kube/flags.h"
#include "util/error.h"
#include "util/process.h"

namespace lumadm::helm {

// The setting naming the helm executable (a path, or a name looked up in PATH).
inline constexpr const char* kHelmEnv = "LUMADM_HELM";

// Runs a child process; tests put a fake in its place.
using Runner = std::function<Result<util::ProcessResult>(const util::ProcessSpec&)>;
Runner SystemRunner();

// HELM_DRIVER must name one of Helm's storage drivers: an unknown value makes
// helm fail on every command. Empty selects Helm's default (Secrets).
Result<> ValidateDriver(const std::string& value);

struct HelmBinary {
  std::string program;  // what is executed
  std::string version;  // "v3.17.2"
  int major = 0, minor = 0;
};

// Finds helm ($LUMADM_HELM, else "helm" in PATH) and asks it its version.
// Missing, unusable or older than 3.8 is an error that says what to install.
Result<HelmBinary> FindHelm(const Runner& run);

// Parses what `helm version --template {{.Version}}` prints.
Result<HelmBinary> ParseHelmVersion(const std::string& program, const std::string& text);

// The arguments and environment that make helm reach the same cluster as
// lumadm (the namespace is given per command). The token travels in the environment, never on the command line.
struct Invocation {
  std::vector<std::string> args;
  std::vector<std::string> env;  // "NAME=value"
};
Result<Invocation> ConnectionArgs(const kube::ConnectionFlags& flags);

struct InstallRequest {
  std::string release;
  std::string chart_path;
  std::string namespace_;
  std::vector<std::string> string_values;  // "key=value", passed as strings
  std::chrono::seconds timeout{120};
};

// install with: create the namespace, roll back on failure, wait for the
// release's resources, the time limit, CRDs installed (Helm's default).
std::vector<std::string> InstallArgs(const HelmBinary& helm, const InstallRequest& request);
std::vector<std::string> UninstallArgs(const HelmBinary& helm, const std::string& release, const std::string& namespace_);

// Helm's own error text from its standard error: the message after "Error: ",
// without helm's warnings; the whole text when there is no such line.
std::string ErrorText(const std::string& stderr_text);

// "cannot re-use a name that is still in use" (Helm 3) or "cannot reuse ..."
// (Helm 4), whatever prefix comes before it.
bool IsNameInUse(const std::string& text);
// The release to remove does not exist.
bool IsReleaseNotFound(const std::string& text);

}  // namespace lumadm::helm
