/*
 * Locates the helm executable, reads its version and builds argument lists for it; the version
 * query is the one command started here. FindHelm runs that query through the given Runner and
 * hands the output to ParseHelmVersion, and the resulting HelmBinary decides which flags
 * InstallArgs uses. ConnectionArgs supplies the cluster selection separately, as arguments plus
 * environment. The remaining functions pick out and classify the error text helm printed.
 */
#include "helm/cli.h"

#include <cstdlib>

#include <fmt/format.h>

#include "util/strings.h"

namespace lumadm::helm {

namespace {

constexpr const char* kInstallHint =
    "install Helm 3.8 or later (https://helm.sh/docs/intro/install/) or set " "LUMADM_HELM to the helm executable";

}  // namespace

Runner SystemRunner() {
  return [](const util::ProcessSpec& spec) { return util::RunProcess(spec); };
}

Result<> ValidateDriver(const std::string& value) {
  // Compared whole and with case: "Secret" and "secret " are refused. The empty string passes, as
  // for an unset variable.
  for (const char* known : {"", "secret", "secrets", "configmap", "configmaps", "memory", "sql"})
    if (value == known) return {};
  return Failf(
      "HELM_DRIVER \"{}\" is not a Helm storage driver: use secret, configmap, memory or sql (unset selects secret)",
      value);
}

Result<HelmBinary> ParseHelmVersion(const std::string& program, const std::string& text) {
  std::string v(TrimSpace(text));
  int major = 0, minor = 0, n = 0;
  // %n stores how many characters were read and does not count towards the result, so 2 means both
  // numbers were found. From "v3.17.2" come 3, 17 and n = 5; the patch number and any suffix are
  // not looked at.
  if (std::sscanf(v.c_str(), "v%d.%d%n", &major, &minor, &n) != 2 || n == 0)
    return Failf("{} does not report a Helm version (it printed \"{}\"): {}", program, v.substr(0, 80), kInstallHint);
  HelmBinary h{program, v, major, minor};
  // The minor matters within major 3 alone: 3.7 is refused, 3.8 and 4.0 pass.
  if (major < 3 || (major == 3 && minor < 8)) return Failf("helm {} is too old: {}", v, kInstallHint);
  return h;
}

Result<HelmBinary> FindHelm(const Runner& run) {
  const char* setting = std::getenv(kHelmEnv);
  // A variable set to the empty string counts as unset.
  std::string program = setting && *setting ? setting : "helm";
  util::ProcessSpec spec{.argv = {program, "version", "--template", "{{.Version}}"}};
  spec.err = util::Stream::Capture;
  spec.timeout = std::chrono::seconds(30);
  spec.own_group = true;  // a hung helm goes with whatever it started
  auto r = run(spec);
  if (!r) {
    // Only a missing program gets the install hint; other errors from the runner are returned
    // unchanged.
    if (util::IsProgramNotFound(r.error()))
      return Failf("helm was not found ({}): {}", setting && *setting ? "LUMADM_HELM=" + program : "not in PATH",
                   kInstallHint);
    return Fail(r.error());
  }
  // The runner returned a result, but not a success; a time-out ends up here too.
  if (!r->ok()) {
    std::string why = ErrorText(r->err);
    return Failf("{} version failed ({}){}{}", program, r->ExitText(), why.empty() ? "" : ": ", why);
  }
  return ParseHelmVersion(program, r->out);
}

Result<Invocation> ConnectionArgs(const kube::ConnectionFlags& f) {
  // Helm has no way to take these; silently dropping them would let helm act
  // as another user or on another cluster than the rest of the command.
  std::vector<std::pair<const char*, bool>> unsupported = {
      {"client-certificate", !f.client_certificate.empty()}, {"client-key", !f.client_key.empty()},
      {"cluster", !f.cluster.empty()},                       {"user", !f.user.empty()},
      {"as-uid", !f.as_uid.empty()}};
  for (const auto& [flag, set] : unsupported)
    if (set)
      return Failf("--{} cannot be passed on to helm: select it through a kubeconfig context (--context) instead", flag);
  Invocation inv;
  // Empty means the flag was not given, so helm keeps its own default. Name and value form one
  // argument, so a value that starts with "-" is not taken for a flag.
  auto add = [&](const char* flag, const std::string& value) {
    if (!value.empty()) inv.args.push_back(fmt::format("--{}={}", flag, value));
  };
  add("kubeconfig", f.kubeconfig);
  add("kube-context", f.context);
  add("kube-apiserver", f.server);
  add("kube-as-user", f.as);
  for (const auto& g : f.as_group) add("kube-as-group", g);
  add("kube-ca-file", f.certificate_authority);
  add("kube-tls-server-name", f.tls_server_name);
  if (f.insecure_skip_tls_verify) inv.args.push_back("--kube-insecure-skip-tls-verify=true");
  // The process list shows arguments to every user; the environment only to
  // the owner.
  if (!f.token.empty()) inv.env.push_back("HELM_KUBETOKEN=" + f.token);
  return inv;
}

std::vector<std::string> InstallArgs(const HelmBinary& helm, const InstallRequest& r) {
  std::vector<std::string> a = {"install", r.release, r.chart_path, "--namespace=" + r.namespace_,
                                "--create-namespace"};
  if (helm.major >= 4) {
    // Helm 4 dropped --atomic from install; its --wait takes a value.
    a.push_back("--rollback-on-failure");
    a.push_back("--wait=watcher");
  } else {
    a.push_back("--atomic");
    a.push_back("--wait");
  }
  a.push_back(fmt::format("--timeout={}s", r.timeout.count()));
  // Keeps the value a string in the chart: "installCRDs=true" gives the text "true", not a
  // boolean.
  for (const auto& v : r.string_values) a.push_back("--set-string=" + v);
  return a;
}

// The version is not used: both majors get the same arguments.
std::vector<std::string> UninstallArgs(const HelmBinary&, const std::string& release, const std::string& namespace_) {
  return {"uninstall", release, "--namespace=" + namespace_};
}

std::string ErrorText(const std::string& err) {
  auto lines = SplitLines(err);
  for (size_t i = 0; i < lines.size(); ++i) {
    // rfind from position 0 matches at the start of the line only. Lines before the match, such as
    // warnings, are dropped; the 7 below is the length of "Error: ".
    if (lines[i].rfind("Error: ", 0) != 0) continue;
    std::string text = lines[i].substr(7);
    // Lines after it may continue the message, so they are kept.
    for (size_t j = i + 1; j < lines.size(); ++j) text += "\n" + lines[j];
    return std::string(TrimSpace(text));
  }
  return std::string(TrimSpace(err));
}

bool IsNameInUse(const std::string& text) {
  return text.find("cannot re-use a name that is still in use") != std::string::npos ||
         text.find("cannot reuse a name that is still in use") != std::string::npos;
}

// Tested at the end of the text, so a longer sentence that merely contains these words does not
// match.
bool IsReleaseNotFound(const std::string& text) { return std::string(TrimSpace(text)).ends_with("release: not found"); }

}  // namespace lumadm::helm
