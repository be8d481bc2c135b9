/*
 * Reads the datacenter from the cluster record, lists its pods that are not ready and starts those
 * the filter accepts, one at a time.
 */
#include "migrate/operations/start.h"

#include "kube/kinds.h"
#include "migrate/record/record.h"
#include "migrate/kube/pods.h"

namespace lumadm::migrate::operations {

PodFilter PodNameFilter(std::string pod_name) {
  return [pod_name = std::move(pod_name)](const nlohmann::json& pod) {
    return pod_name.empty() || ::lumadm::kube::NameOf(pod) == pod_name;
  };
}

Result<void> StartDownNodes(::lumadm::kube::Client& client, const std::string& namespace_, const PodFilter& filter,
                            console::Spinner& spinner, Clock& clock) {
  apis::ClusterConfig cluster = TRY(record::ReadClusterConfig(client));
  auto down = TRY(pods::NotReadyPods(client, cluster.spec.datacenter));
  for (const auto& pod : down) {
    if (!filter(pod)) continue;
    // Returns on the first failure, so later pods stay down; a rerun lists afresh what is still
    // not ready.
    TRY(pods::StartPod(client, namespace_, ::lumadm::kube::NameOf(pod), spinner, clock));
  }
  return {};
}

}  // namespace lumadm::migrate::operations
