/*
 * Starts the database pods that are not ready, one at a time: the recorded datacenter decides
 * which pods are looked at and the filter narrows them. Start::Run holds the migrator lock around
 * this, while StartDownNodes takes none itself and leaves that to its caller.
 */
#include "migrate/action/start.h"

#include "kube/kinds.h"
#include "migrate/pods/start.h"
#include "migrate/record/record.h"

namespace lumadm::migrate::action {

PodFilter PodNameFilter(std::string pod_name) {
  return [pod_name = std::move(pod_name)](const nlohmann::json& pod) {
    return pod_name.empty() || ::lumadm::kube::NameOf(pod) == pod_name;
  };
}

Result<void> StartDownNodes(::lumadm::kube::Client& client, pods::MgmtClient& mgmt, const std::string& namespace_,
                            const PodFilter& filter, console::Spinner& spinner, Clock& clock) {
  apis::ClusterConfig cluster = TRY(record::ReadClusterConfig(client));
  auto down = TRY(pods::NotReadyPods(client, mgmt, cluster.spec.datacenter));
  for (const auto& pod : down) {
    // A filter that accepts none of the down pods leaves nothing to start, and the run still
    // succeeds.
    if (!filter(pod)) continue;
    TRY(pods::StartPod(client, mgmt, namespace_, ::lumadm::kube::NameOf(pod), spinner, clock));
  }
  return {};
}

Result<void> Start::Run() {
  // Nothing is reported until the lock is held.
  TRY(TakeLock(cfg_, nullptr));
  console::Spinner spinner = console::Spinner::Start("Starting down nodes...");
  return StartDownNodes(cfg_.client, *cfg_.mgmt, cfg_.client.Namespace(), PodNameFilter(options_.pod_name), spinner,
                        *cfg_.clock);
}

}  // namespace lumadm::migrate::action
