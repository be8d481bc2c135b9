/*
 * Finds the pods of one datacenter, tells which of them hold a stopped database, and starts such a
 * database. The checks read the pod's status JSON first and ask the management API only when the
 * cassandra container runs. NotReadyPods applies them once to each listed pod, while StartPod
 * polls them in order: wait until the API reports a stopped database, send the start, wait for
 * readiness, then label the pod as started.
 */
#include "migrate/kube/pods.h"

#include <fmt/format.h>

#include "kube/kinds.h"
#include "util/names.h"
#include "util/poll.h"

namespace lumadm::migrate::pods {

using nlohmann::json;
namespace k8s = ::lumadm::kube;

namespace {

// The first container status named "cassandra", or null.
const json* CassandraStatus(const json& pod) {
  auto status = pod.find("status");
  if (status == pod.end() || !status->is_object()) return nullptr;
  auto list = status->find("containerStatuses");
  if (list == status->end() || !list->is_array()) return nullptr;
  for (const auto& cs : *list) {
    // The json() default makes an absent name null, and a name that is not a string just compares
    // unequal; a string default would throw on one.
    if (cs.is_object() && cs.value("name", json()) == "cassandra") return &cs;
  }
  return nullptr;
}

bool Running(const json& container_status) {
  auto state = container_status.find("state");
  if (state == container_status.end() || !state->is_object()) return false;
  auto running = state->find("running");
  return running != state->end() && running->is_object();
}

// Clamped to 1 ms, so a request made at or past the deadline never gets a zero or negative limit:
// 0.4 ms left truncates to 0 and becomes 1.
std::chrono::milliseconds Left(Clock& clock, Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock.Now());
  return std::max(left, std::chrono::milliseconds(1));
}

}  // namespace

Result<std::vector<json>> DatacenterPods(k8s::Client& client, const std::string& datacenter,
                                         const std::map<std::string, std::string>& extra_labels) {
  std::map<std::string, std::string> labels{{kDatacenterLabel, LabelSafeValue(datacenter)}};
  // Assigned after the datacenter label, so an extra label with the same key replaces it.
  for (const auto& [k, v] : extra_labels) labels[k] = v;
  json list = TRY(client.List(k8s::kinds::Pod, k8s::LabelSelector(labels)));
  std::vector<json> pods;
  if (list.contains("items") && list["items"].is_array()) {
    for (auto& item : list["items"]) pods.push_back(std::move(item));
  }
  return pods;
}

bool PodReady(const json& pod) {
  const json* cs = CassandraStatus(pod);
  if (!cs) return false;
  auto ready = cs->find("ready");
  return ready != cs->end() && ready->is_boolean() && ready->get<bool>();
}

// A request that succeeds also gives false: the database is up then, and there is nothing to
// start.
bool IsMgmtApiRunning(const json& pod, MgmtClient& mgmt, std::chrono::milliseconds limit) {
  auto status = pod.find("status");
  if (status == pod.end() || !status->is_object() || !status->contains("containerStatuses") ||
      !(*status)["containerStatuses"].is_array()) {
    return false;
  }
  for (const auto& cs : (*status)["containerStatuses"]) {
    if (!cs.is_object() || cs.value("name", json()) != "cassandra" || !Running(cs)) continue;
    auto r = mgmt.Features(pod, limit);
    // Only an answer of 500 means "API up, database stopped"; a transport
    // error that happens to mention 500 (a port, an address) does not.
    if (!r && IsMgmtStatus(r.error(), 500)) return true;
  }
  return false;
}

Result<std::vector<json>> NotReadyPods(k8s::Client& client, const std::string& datacenter) {
  MgmtClient mgmt;
  auto pods = DatacenterPods(client, datacenter);
  if (!pods) return Failf("failed to call DatacenterPods {}", pods.error().message);
  std::vector<json> out;
  for (auto& pod : *pods) {
    // PodReady goes first, so a ready pod costs no request. A pod that is neither ready nor
    // waiting for a start, such as one whose container is not running yet, is left out.
    if (!PodReady(pod) && IsMgmtApiRunning(pod, mgmt)) out.push_back(std::move(pod));
  }
  return out;
}

Result<void> StartPod(k8s::Client& client, const std::string& namespace_, const std::string& name,
                      console::Spinner& spinner, Clock& clock) {
  auto first = client.Get(k8s::kinds::Pod, name);
  if (!first) {
    spinner.UpdateText(fmt::format("start pod failed to get pod {} in namespace {} {}", name, namespace_,
                                   first.error().message));
    return Fail(first.error());
  }
  MgmtClient mgmt;
  json pod = std::move(*first);

  // The features request gets no more than what is left of the wait.
  auto deadline_a = clock.Now() + kReadyToStartTimeout;
  TRY(Poll(kPollInterval, kReadyToStartTimeout, [&]() -> Result<bool> {
    spinner.UpdateText(fmt::format("Waiting for pod {} to be ready to start", name));
    // Stored in the outer variable, so mgmt.Start below gets the pod as last read, not the copy
    // from before the wait.
    pod = TRY(client.Get(k8s::kinds::Pod, name));
    return IsMgmtApiRunning(pod, mgmt, Left(clock, deadline_a));
  }, clock));

  spinner.UpdateText(fmt::format("Pod {} is ready to start", name));
  spinner.UpdateText(fmt::format("Starting pod {}", name));
  TRY(mgmt.Start(pod));

  TRY(Poll(kPollInterval, kReadyTimeout, [&]() -> Result<bool> {
    spinner.UpdateText("Waiting for KELVA to start");
    pod = TRY(client.Get(k8s::kinds::Pod, name));
    return PodReady(pod);
  }, clock));

  // Update sends the whole object back, so it is read afresh to lower the chance of a conflict
  // with another writer.
  pod = TRY(client.Get(k8s::kinds::Pod, name));
  // A labels value of another type, such as a string, would make the keyed assignment below throw.
  if (!pod["metadata"].contains("labels") || !pod["metadata"]["labels"].is_object()) {
    pod["metadata"]["labels"] = json::object();
  }
  pod["metadata"]["labels"][kNodeStateLabel] = kNodeStateStarted;
  TRY(client.Update(pod));
  return {};
}

}  // namespace lumadm::migrate::pods
