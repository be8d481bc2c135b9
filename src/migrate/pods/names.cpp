/*
 * Each name is built from the one before it: the StatefulSet name plus a dash prefixes the pod
 * name, and the pod name ends the claim name. A change in StatefulSetName therefore carries
 * through to pods and claims.
 */
#include "migrate/pods/names.h"

#include <fmt/format.h>

#include "util/names.h"

namespace lumadm::migrate::pods {

std::string StatefulSetName(std::string_view cluster, std::string_view datacenter, std::string_view rack) {
  return fmt::format("{}-{}-{}-sts", DNSSafeName(cluster), DNSSafeName(datacenter),
                     DNSSafeName(rack));
}

std::string GetGenerateName(const apis::ClusterConfigSpec& cluster, std::string_view rack) {
  return StatefulSetName(cluster.cluster, cluster.datacenter, rack) + "-";
}

std::string GetPodName(const apis::ClusterConfigSpec& cluster, const apis::NodeInfo& node) {
  // With rack "rack1" and ordinal "0", the prefix "testcluster-dc1-rack1-sts-" becomes
  // "testcluster-dc1-rack1-sts-0".
  return GetGenerateName(cluster, node.rack) + node.ordinal;
}

std::string ClaimName(std::string_view volume, const apis::ClusterConfigSpec& cluster, const apis::NodeInfo& node) {
  // The volume goes in as given, without DNSSafeName, so callers must pass the claim template's
  // exact name.
  return fmt::format("{}-{}", volume, GetPodName(cluster, node));
}

std::string VolumeName(std::string_view claim) { return fmt::format("pvc-{}", claim); }

std::string GetAllPodsServiceName(std::string_view cluster, std::string_view datacenter) {
  return fmt::format("{}-{}-all-pods-service", DNSSafeName(cluster), DNSSafeName(datacenter));
}

std::string GetAllPodsServiceName(const apis::ClusterConfigSpec& cluster) {
  return GetAllPodsServiceName(cluster.cluster, cluster.datacenter);
}

}  // namespace lumadm::migrate::pods
