// Taints the imported pods cannot live with. A pod with its node named skips
// the scheduler, but the kubelet refuses it on an untolerated NoExecute
// taint; the pods the commit's StatefulSets make go through the scheduler,
// which leaves them Pending on an untolerated NoSchedule taint, and that
// node's database down for the whole wait.
#pragma once

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "kube/client.h"
#include "util/error.h"

namespace lumadm::migrate::pods {

// The imported pods' tolerations: not-ready and unreachable without a time
// limit, as a DaemonSet's pods have (such a pod belongs to its host and data
// and can run nowhere else; eviction would only lose it).
nlohmann::json ImportedPodTolerations();

// The first NoSchedule or NoExecute taint of the Node that none of the
// tolerations tolerates, as kubectl writes it ("key=value:Effect"); empty
// when there is none. PreferNoSchedule is only a preference.
std::string UntoleratedTaint(const nlohmann::json& node, const nlohmann::json& tolerations);

// Reads each Kubernetes node and fails, naming the node, the taint and how to
// go on, at the first one with a taint the imported pods do not tolerate.
// `command` is what to run again ("import add").
Result<void> RefuseUntoleratedTaints(kube::Client& client, const std::vector<std::string>& kube_nodes,
                                     const std::string& command);

}  // namespace lumadm::migrate::pods
