// The names of an imported node's objects, defined here only: the pod, the
// StatefulSet of its rack (whose pods and claims must carry exactly these
// names, or it would start pods on new, empty claims), its claims and
// volumes, and the datacenter's pod service. Each part goes through
// DNSSafeName on its own.
#pragma once

#include <string>
#include <string_view>

#include "apis/cluster_config.h"

namespace lumadm::migrate::pods {

// "<cluster>-<dc>-<rack>-sts": the rack's StatefulSet.
std::string StatefulSetName(std::string_view cluster, std::string_view datacenter, std::string_view rack);
// "<cluster>-<dc>-<rack>-sts-": the prefix of the rack's pod names.
std::string GetGenerateName(const apis::ClusterConfigSpec& cluster, std::string_view rack);
// The prefix followed by the ordinal.
std::string GetPodName(const apis::ClusterConfigSpec& cluster, const apis::NodeInfo& node);
// "<volume>-<pod>": the claim a StatefulSet's volume claim template of that
// name gives the pod ("server-data-testcluster-dc1-rack1-sts-0").
std::string ClaimName(std::string_view volume, const apis::ClusterConfigSpec& cluster, const apis::NodeInfo& node);
// "pvc-<claim>": the volume bound to the claim in advance.
std::string VolumeName(std::string_view claim);
// "<cluster>-<dc>-all-pods-service".
std::string GetAllPodsServiceName(std::string_view cluster, std::string_view datacenter);
std::string GetAllPodsServiceName(const apis::ClusterConfigSpec& cluster);

}  // namespace lumadm::migrate::pods
