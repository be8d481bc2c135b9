#include "migrate/pods/start.h"

#include <fmt/format.h>

#include "kube/kinds.h"
#include "kube/retry.h"
#include "kube/wait.h"
#include "migrate/pods/judge.h"
#include "migrate/pods/reads.h"
#include "util/names.h"
#include "util/poll.h"

namespace lumadm::migrate::pods {

using nlohmann::json;
namespace k8s = ::lumadm::kube;

namespace {

std::chrono::milliseconds Left(Clock& clock, Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock.Now());
  return std::max(left, std::chrono::milliseconds(1));
}

}  // namespace

Result<std::vector<json>> DatacenterPods(k8s::Client& client, const std::string& datacenter,
                                         const std::map<std::string, std::string>& extra_labels) {
  std::map<std::string, std::string> labels{{kDatacenterLabel, LabelSafeValue(datacenter)}};
  for (const auto& [k, v] : extra_labels) labels[k] = v;
  return client.Items(k8s::kinds::Pod, k8s::LabelSelector(labels));
}

bool IsMgmtApiRunning(const json& pod, MgmtClient& mgmt, std::chrono::milliseconds limit) {
  if (!ServerRunning(pod).value_or(false)) return false;
  auto r = mgmt.Features(pod, limit);
  // Only an answer of 500 means "API up, database stopped"; a transport
  // error that happens to mention 500 (a port, an address) does not.
  return !r && IsMgmtStatus(r.error(), 500);
}

Result<std::vector<json>> NotReadyPods(k8s::Client& client, MgmtClient& mgmt, const std::string& datacenter) {
  auto pods = DatacenterPods(client, datacenter);
  if (!pods) return Failf("failed to call DatacenterPods {}", pods.error().message);
  std::vector<json> out;
  for (auto& pod : *pods) {
    if (TRY(StartableWhileDown(pod)) && IsMgmtApiRunning(pod, mgmt)) out.push_back(std::move(pod));
  }
  return out;
}

Result<void> StartPod(k8s::Client& client, MgmtClient& mgmt, const std::string& namespace_, const std::string& name,
                      console::Spinner& spinner, Clock& clock) {
  auto first = client.WithRequestLimit(k8s::kWaitRequestLimit).Get(k8s::kinds::Pod, name);
  if (!first) {
    spinner.UpdateText(fmt::format("start pod failed to get pod {} in namespace {} {}", name, namespace_,
                                   first.error().message));
    return Fail(first.error());
  }
  json pod = std::move(*first);

  // The features request gets no more than what is left of the wait. A pod
  // found ready already runs its database (a start sent by an earlier run
  // that stopped before labelling it): it is taken as started. The pod is
  // followed until its server container runs (or it is ready); only then can
  // its management API answer, and that answer is no change of the pod, so
  // it is asked every kMgmtPollInterval.
  bool running = false;
  const auto deadline_a = clock.Now() + kReadyToStartTimeout;
  spinner.UpdateText(fmt::format("Waiting for pod {} to be ready to start", name));
  for (;;) {
    pod = TRY(k8s::WaitFor(
        client, k8s::kinds::Pod, name,
        [&](const json* p) -> Result<bool> {
          if (p == nullptr) return Failf("pod {} was deleted while it was waited for", name);
          return TRY(PodReady(*p)) || TRY(ServerRunning(*p));
        },
        kPollInterval, Left(clock, deadline_a), clock));
    running = TRY(PodReady(pod));
    if (running || IsMgmtApiRunning(pod, mgmt, Left(clock, deadline_a))) break;
    if (clock.Now() + kMgmtPollInterval > deadline_a) return Fail(Error{kWaitTimeoutMessage, 0, kWaitTimeoutReason});
    clock.Sleep(kMgmtPollInterval);
  }

  if (!running) {
    spinner.UpdateText(fmt::format("Pod {} is ready to start", name));
    spinner.UpdateText(fmt::format("Starting pod {}", name));
    TRY(mgmt.Start(pod));

    spinner.UpdateText("Waiting for KELVA to start");
    pod = TRY(k8s::WaitFor(
        client, k8s::kinds::Pod, name,
        [&](const json* p) -> Result<bool> {
          if (p == nullptr) return Failf("pod {} was deleted while its database started", name);
          return PodReady(*p);
        },
        kPollInterval, kReadyTimeout, clock));
  }

  // The kubelet writes the pod's status meanwhile: a conflict reads it again.
  TRY(k8s::UpdateObject(client, k8s::kinds::Pod, name, k8s::SetLabel(kNodeStateLabel, kNodeStateStarted)));
  return {};
}

}  // namespace lumadm::migrate::pods
