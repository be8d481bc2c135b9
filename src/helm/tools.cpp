#include "helm/tools.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <optional>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "console/console.h"
#include "kube/client.h"
#include "http/client.h"
#include "kube/kinds.h"
#include "kube/wait.h"
#include "util/json.h"
#include "util/poll.h"
#include "util/strings.h"

namespace lumadm::helm {

using json = nlohmann::json;

namespace {

// Install and uninstall share these constants, so changing a release name here also changes what
// uninstall looks for on clusters that already have the old one.
struct Operator {
  const char* repo;     // repository name
  const char* chart;    // chart name
  const char* release;  // release name
  const char* value;    // string value
};

constexpr Operator kCertManager{"jetstack", "cert-manager", "certs", "installCRDs=true"};
constexpr Operator kK8ssandra{"k8ssandra", "k8ssandra-operator", "lmd", "global.clusterScoped=true"};
constexpr const char* kCertManagerNamespace = "cert-manager";

// Unset and empty both give "", which ListReleases treats like the secret driver.
std::string DriverValue() {
  const char* d = std::getenv("HELM_DRIVER");
  return d ? d : "";
}

// The Helm configuration for one command: the storage driver checked and the
// helm executable found, once. Without a usable helm nothing of the command
// can be done, so its failure ends the command.
class HelmConfig {
 public:
  // Both arguments are kept by reference and must outlive this object.
  HelmConfig(const kube::ConnectionFlags& flags, const Deps& deps) : flags_(flags), deps_(deps) {}

  Result<> Init() {
    if (binary_) return {};
    TRY(ValidateDriver(DriverValue()));
    conn_ = TRY(ConnectionArgs(flags_));
    // Assigned last, because a set binary_ marks the whole setup as done; after a failure the next
    // call starts again.
    binary_ = TRY(FindHelm(deps_.run));
    return {};
  }

  // Runs helm with these arguments; a failure carries helm's own error text.
  Result<std::string> Run(std::vector<std::string> args) {
    // The first argument must be present, since the messages below use it as the name of the helm
    // command.
    TRY(Init());
    util::ProcessSpec spec;
    spec.argv = {binary_->program};
    spec.argv.insert(spec.argv.end(), args.begin(), args.end());
    spec.argv.insert(spec.argv.end(), conn_.args.begin(), conn_.args.end());
    spec.env = conn_.env;
    spec.err = util::Stream::Capture;
    spec.timeout = deps_.helm_time_limit;
    spec.own_group = true;
    auto r = TRY(deps_.run(spec));
    // A timeout is reported before the exit status is looked at, so a stopped command is not
    // described as an ordinary helm failure.
    if (r.timed_out) return Failf("helm {} did not finish: {}", args.front(), r.ExitText());
    if (!r.ok()) {
      std::string text = ErrorText(r.err);
      return Fail(text.empty() ? fmt::format("helm {} failed: {}", args.front(), r.ExitText()) : text);
    }
    return r.out;
  }

  // After Init.
  const HelmBinary& binary() const { return *binary_; }

 private:
  const kube::ConnectionFlags& flags_;
  const Deps& deps_;
  std::optional<HelmBinary> binary_;
  Invocation conn_;
};

Result<> CreateNamespace(kube::Client& client, const std::string& name) {
  auto r = client.Create(kube::NewObject(kube::kinds::Namespace, name));
  // A namespace that already exists counts as success, which lets an install be repeated.
  if (!r && !IsAlreadyExists(r.error())) return Fail(r.error());
  return {};
}

bool ProgressShown() { return console::GetSink(console::Target::Stdout).styled; }

// A release whose name is taken counts as installed only when it is
// deployed: one left pending by a stopped install, or failed, is not.
Result<> RequireDeployed(HelmConfig& helm, const std::string& namespace_, const Operator& op,
                         const std::string& command_namespace) {
  // Shared by two failures: helm status not running properly, and its output not being understood.
  std::string unread =
      fmt::format("release \"{}\" in namespace \"{}\" exists, but its state cannot be read", op.release, namespace_);
  auto out = helm.Run({"status", op.release, "--namespace=" + namespace_, "--output=json"});
  if (!out) return FailWrap(unread, out.error());
  auto status = StatusFromHelm(*out);
  if (!status) return FailWrap(unread, status.error());
  if (*status == "deployed") return {};
  return Failf("release \"{}\" in namespace \"{}\" is in state \"{}\", not \"deployed\" (left by an install that "
               "stopped or failed part way): remove it with \"lumadm uninstall -n {}\", then run \"lumadm install -n "
               "{}\" again",
               op.release, namespace_, *status, command_namespace, command_namespace);
}

// Runs one operator from download to installed release. A release name already in use is not an
// error in itself: the release is accepted if RequireDeployed finds it deployed, so repeating a
// finished install succeeds.
Result<> InstallOperator(HelmConfig& helm, const Deps& deps, console::Spinner& spinner, const std::string& namespace_,
                         const Operator& op, const std::string& command_namespace) {
  std::string value = op.value;
  auto eq = value.find('=');
  // Position 0 would mean an empty key, so "=true" is refused like text without '='.
  if (eq == 0 || eq == std::string::npos) return Failf("value \"{}\" is not a key=value assignment", value);
  // Looking for helm first avoids downloading a chart that could not be installed.
  TRY(helm.Init());
  auto repo = TRY(RepositoryFromEnv(op.repo));
  std::string step = fmt::format("Installing {} to the Kubernetes cluster", op.chart);
  auto progress = [&](size_t done, size_t total) {
    if (!ProgressShown()) return;
    // A total of 0 means the size is unknown and is left out. Division rounds down: 1536 of 204800
    // bytes shows as "1 of 200 KiB".
    spinner.UpdateText(total ? fmt::format("Downloading {} chart ({} of {} KiB)", op.chart, done / 1024, total / 1024)
                             : fmt::format("Downloading {} chart ({} KiB)", op.chart, done / 1024));
  };
  auto chart = DownloadChart(repo, op.chart, deps.fetch, progress);
  // Progress messages have replaced the spinner's text, so the step's own text is put back whether
  // or not the download worked.
  if (ProgressShown()) spinner.UpdateText(step);
  if (!chart) {
    console::Errorf("Failed to download {}: {}", op.chart, chart.error().message);
    return Fail(chart.error());
  }
  console::Successf("Downloaded {} chart", op.chart);
  // The archive lies in a temporary folder owned by `chart`, which must therefore stay alive until
  // helm has finished.
  InstallRequest req{op.release, chart->path, namespace_, {value}, std::chrono::seconds(120)};
  auto r = helm.Run(InstallArgs(helm.binary(), req));
  if (!r) {
    console::Errorf("Failed to install {}: {}", op.chart, r.error().message);
    if (!IsNameInUse(r.error().message)) return Fail(r.error());
    TRY(RequireDeployed(helm, namespace_, op, command_namespace));
  }
  console::Successf("Installed {} chart", op.chart);
  return {};
}

// A release that is not found counts as removed, so uninstalling again can carry on to the next
// release; the failure line is printed in that case too.
Result<> UninstallOperator(HelmConfig& helm, const std::string& namespace_, const std::string& release,
                           const std::string& failed_line) {
  auto r = helm.Run(UninstallArgs(helm.binary(), release, namespace_));
  if (!r) {
    console::Error(failed_line);
    if (!IsReleaseNotFound(r.error().message)) return Fail(r.error());
  }
  return {};
}

}  // namespace

// Checks the driver and connection settings without looking for the helm executable or contacting
// the cluster through it; the arguments built are thrown away.
Result<> CheckHelmSettings(const kube::ConnectionFlags& flags) {
  TRY(ValidateDriver(DriverValue()));
  TRY(ConnectionArgs(flags));
  return {};
}

// One ready replica is enough, however many the Deployment asks for.
Result<bool> OperatorReady(const json& deployment, const std::string& name) {
  const json status = TRY(lumadm::json::OptionalObject(deployment, "status", fmt::format("Deployment {}", name)));
  return TRY(lumadm::json::OptionalInt(status, "readyReplicas", fmt::format("Deployment {} status", name))) > 0;
}

// The returned function holds its own copy of the limit and makes a new client per call, so the
// index and the archive each get the full time.
Fetcher HttpFetcher(std::chrono::seconds time_limit) {
  return [time_limit](const std::string& url,
                      const std::function<void(size_t, size_t)>& progress) -> Result<std::string> {
    http::Client client;
    http::Request req;
    req.url = url;
    req.timeout = time_limit;
    req.follow_redirects = true;  // release archives are often served through a redirect
    // The same 64 MiB bound that repo.cpp puts on a fetched body, given to the client as well.
    req.max_body = 64u << 20;
    // The client's callback returns a bool and the Fetcher's returns nothing, so a wrapper adapts
    // one to the other.
    if (progress) req.progress = [progress](size_t received, size_t total) {
      progress(received, total);
      return true;
    };
    auto r = TRY(client.Do(req));
    // Any status other than 200 is an error, so an error page is never taken for an index or an
    // archive.
    if (r.status != 200) return Failf("Get \"{}\": HTTP status {}", url, r.status);
    return std::move(r.body);
  };
}

Result<> InstallTools(kube::Factory& factory, const std::string& namespace_, const Deps& deps) {
  console::Spinner spinner = console::Spinner::Start("Installing management tools...");
  TRY(factory.ToSettings());
  auto client = factory.ClientIn(namespace_);
  // One request before saying so: the discovery the namespace step needs anyway.
  if (client) {
    // A failed request is stored in `client`, so that one block below reports both kinds of
    // connection failure.
    if (auto reached = client->Reach(kube::kinds::Namespace); !reached) client = std::unexpected(reached.error());
  }
  if (!client) {
    console::Errorf("Failed to connect to Kubernetes node: {}", client.error().message);
    return Fail(client.error());
  }
  console::Success("Connected to Kubernetes node");
  // One object serves both installs, so helm is located only once.
  HelmConfig helm(factory.Flags(), deps);

  spinner.UpdateText("Installing cert-manager to the Kubernetes cluster");
  // cert-manager goes into its own fixed namespace, whatever namespace the command was given; that
  // one is passed on only for the advice in error messages.
  TRY(CreateNamespace(*client, kCertManagerNamespace));
  TRY(InstallOperator(helm, deps, spinner, kCertManagerNamespace, kCertManager, namespace_));
  console::Success("cert-manager has been installed");

  spinner.UpdateText("Installing Lumidor to the Kubernetes cluster");
  TRY(CreateNamespace(*client, namespace_));
  if (auto r = InstallOperator(helm, deps, spinner, namespace_, kK8ssandra, namespace_); !r) {
    console::Errorf("Failed to install k8ssandra-operator: {}", r.error().message);
    return r;
  }
  console::Success("k8ssandra-operator has been installed");

  spinner.UpdateText("Waiting for k8ssandra-operator to start...");
  // With the release "lmd" this gives "lmd-k8ssandra-operator", so it follows a change of the
  // release name.
  std::string deployment = fmt::format("{}-k8ssandra-operator", kK8ssandra.release);
  // A hung or stumbling API server does not stretch the wait past its bound.
  TRY(kube::PollAPI(*client, deps.poll_interval, deps.operator_wait, [&](kube::Client& bounded) -> Result<bool> {
    // The request must use the client handed in by PollAPI, not the outer one, for the time bound
    // to apply.
    return OperatorReady(TRY(bounded.Get(kube::kinds::Deployment, deployment)), deployment);
  }, *deps.clock));
  console::Success("k8ssandra-operator has started");
  console::Info("Management tools have been successfully installed");
  return {};
}

// Removes the releases in the reverse of the install order and stops at the first real failure,
// leaving cert-manager in place if the operator could not be removed. The namespaces are not
// deleted.
Result<> UninstallTools(kube::Factory& factory, const std::string& namespace_, const Deps& deps) {
  console::Spinner spinner = console::Spinner::Start("Removing management tools...");
  spinner.UpdateText("Removing k8ssandra-operator");
  HelmConfig helm(factory.Flags(), deps);
  // Without a usable helm the command ends before any release is named.
  TRY(helm.Init());
  if (auto r = UninstallOperator(helm, namespace_, kK8ssandra.release, "Failed to uninstall k8ssandra-operator"); !r) {
    console::Error("Failed to uninstall k8ssandra-operator");
    return r;
  }
  console::Success("k8ssandra-operator has been uninstalled");
  if (auto r = UninstallOperator(helm, kCertManagerNamespace, kCertManager.release, "Failed to uninstall cert-manager");
      !r) {
    console::Error("Failed to uninstall cert-manager");
    return r;
  }
  console::Success("cert-manager has been uninstalled");
  console::Info("Management tools have been uninstalled");
  return {};
}

namespace {

// Helm's own list and metadata, for storage lumadm cannot read itself. One
// `helm get metadata` per release, a few at a time: one after another they
// would take minutes on a cluster with hundreds of releases.
constexpr size_t kHelmCallsAtOnce = 8;

// Lists releases with one helm call, then asks for each one's metadata in parallel and joins the
// two by index. Results keep the order of helm's list, whichever call ends first.
Result<std::vector<Release>> ListThroughHelm(HelmConfig& helm, const std::string& namespace_) {
  std::vector<std::string> args = {"list", "--output=json", "--deployed", "--failed", "--max=0"};
  args.push_back(namespace_.empty() ? "--all-namespaces" : "--namespace=" + namespace_);
  // With exceptions turned off, unreadable output becomes a discarded value, which the array test
  // refuses.
  json list = json::parse(TRY(helm.Run(args)), nullptr, false);
  if (!list.is_array()) return Fail("helm list did not print a JSON list");
  std::vector<json> listed;
  for (const auto& item : list)
    if (item.is_object()) listed.push_back(item);

  // helm is found and checked by the list above, so the calls below only
  // read the configuration.
  std::vector<Result<std::string>> answers(listed.size());
  // Each worker claims the next index atomically and writes only that slot of `answers`, so the
  // slots need no lock. A slot nobody fills keeps its empty string.
  std::atomic<size_t> next{0};
  auto work = [&] {
    for (size_t i = next++; i < listed.size(); i = next++) {
      std::string name = lumadm::json::StringOr(listed[i], "name");
      std::string ns = lumadm::json::StringOr(listed[i], "namespace");
      // A nameless entry is refused below, without asking helm about it.
      if (!name.empty()) answers[i] = helm.Run({"get", "metadata", name, "--namespace=" + ns, "--output=json"});
    }
  };
  {
    // The jthread destructors join at the end of this block, so all answers are complete before
    // they are read.
    std::vector<std::jthread> workers;
    // Three releases start three workers, a hundred start eight, and an empty list starts none.
    for (size_t w = 0; w < std::min(kHelmCallsAtOnce, listed.size()); ++w) workers.emplace_back(work);
  }

  std::vector<Release> out;
  for (size_t i = 0; i < listed.size(); ++i) {
    // A failed helm call fails the whole listing, while metadata that cannot be interpreted costs
    // only its own release.
    if (!answers[i]) return Fail(answers[i].error());
    auto r = ReleaseFromHelm(listed[i], json::parse(*answers[i], nullptr, false));
    if (!r) {
      console::diag::Warnf("skipping a release helm cannot describe: {}", r.error().message);
      continue;
    }
    out.push_back(std::move(*r));
  }
  return LatestDeployedOrFailed(std::move(out));
}

}  // namespace

Result<std::vector<Release>> ListReleases(kube::Factory& factory, const std::string& namespace_, const Deps& deps) {
  HelmConfig helm(factory.Flags(), deps);
  std::string driver = DriverValue();
  TRY(ValidateDriver(driver));
  bool records = driver.empty() || driver == "secret" || driver == "secrets" || driver == "configmap" ||
                 driver == "configmaps";
  if (!records) return ListThroughHelm(helm, namespace_);
  bool configmaps = driver.rfind("configmap", 0) == 0;
  auto client = TRY(factory.ClientIn(namespace_));
  const kube::Kind& kind = configmaps ? kube::kinds::ConfigMap : kube::kinds::Secret;
  Result<json> list = namespace_.empty()
                          ? client.GetPath(fmt::format("/api/v1/{}?labelSelector=owner%3Dhelm",
                                                       configmaps ? "configmaps" : "secrets"))
                          : client.List(kind, kReleaseSelector);
  if (!list) {
    // Someone allowed to use helm may still be refused the raw records.
    if (list.error().reason == "Forbidden") return ListThroughHelm(helm, namespace_);
    return Fail(list.error());
  }
  std::vector<Release> releases;
  for (auto item : (*list)["items"]) {  // List guarantees an array
    item["kind"] = kind.kind;
    auto r = DecodeRecord(item);
    if (!r) {
      console::diag::Warnf("skipping a release record that cannot be read: {}", r.error().message);
      continue;
    }
    releases.push_back(std::move(*r));
  }
  return LatestDeployedOrFailed(std::move(releases));
}

// Gives each release a row, followed by one for each of its dependencies except k8ssandra-common.
// Dependencies have only a name and version of their own and repeat the release's namespace,
// status and time.
Result<std::vector<std::vector<std::string>>> ReleaseRows(const std::vector<Release>& releases) {
  std::vector<std::vector<std::string>> rows;
  for (const auto& r : releases) {
    // A missing time leaves the cell empty, but one that cannot be converted fails the whole
    // table.
    std::string when = r.last_deployed.empty() ? "" : TRY(LocalTimeText(r.last_deployed));
    rows.push_back({r.chart_name, r.namespace_, r.status, r.chart_version, when});
    for (const auto& d : r.dependencies) {
      if (d.name == "k8ssandra-common") continue;
      rows.push_back({d.name, r.namespace_, r.status, d.version, when});
    }
  }
  return rows;
}

}  // namespace lumadm::helm
