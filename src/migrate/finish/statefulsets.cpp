// The StatefulSets that adopt the imported pods, one per rack.
#include <map>

#include <fmt/format.h>

#include "console/status.h"
#include "kube/kinds.h"
#include "kube/wait.h"
#include "util/poll.h"
#include "migrate/finish/finisher.h"
#include "migrate/pods/judge.h"
#include "migrate/pods/labels.h"
#include "migrate/pods/names.h"
#include "util/json.h"
#include "util/names.h"

namespace lumadm::migrate {
namespace {

using nlohmann::json;

using namespace ::lumadm::migrate::pods;  // the pods' label vocabulary

constexpr auto kStatefulSetPollInterval = std::chrono::seconds(10);
constexpr auto kStatefulSetPollTimeout = std::chrono::seconds(6000);

json rackLabels(const DatacenterDescription& dc, const std::string& rack) {
  return {{kClusterLabel, LabelSafeValue(dc.cluster_name)},
          {kDatacenterLabel, LabelSafeValue(dc.datacenter_name)},
          {kRackLabel, LabelSafeValue(rack)}};
}

json operatorLabels(const DatacenterDescription& dc) {
  return {{kManagedByLabel, kManagedByOperator},
          {kNameLabel, kAppName},
          {kVersionLabel, dc.server_version},
          {kInstanceLabel, "cassandra-" + LabelSafeValue(dc.cluster_name)},
          {kCreatedByLabel, kManagedByOperator}};
}

bool controlledBy(const json& pod, const std::string& uid) {
  const json* refs = lumadm::json::At(pod, {"metadata", "ownerReferences"});
  if (refs == nullptr || !refs->is_array()) return false;
  for (const auto& ref : *refs)
    if (lumadm::json::BoolOr(ref, "controller", false) && lumadm::json::StringOr(ref, "uid") == uid) return true;
  return false;
}

}  // namespace

json DataVolumeClaimSpec() {
  return {{"accessModes", {"ReadWriteOnce"}},
          {"resources", {{"requests", {{"storage", "5Gi"}}}}},
          {"storageClassName", "default"}};
}

void MigrateFinisher::createCassandraDatacenter() {
  datacenter_ = DatacenterDescription{record().cluster, record().datacenter, record().server_version,
                                      DataVolumeClaimSpec()};
}

// Named part by part, exactly as the imported pods and their claims are:
// cleaning the whole text at once can keep a leading digit that the parts
// lose ("1a" as a rack), and then the StatefulSet would adopt nothing and
// start new pods on new, empty claims.
std::string MigrateFinisher::generateStsName(const std::string& rack) const {
  return pods::StatefulSetName(datacenter_.cluster_name, datacenter_.datacenter_name, rack);
}

// The pods' subdomain: the same per-part rule as their names.
std::string MigrateFinisher::allPodsServiceName() const {
  return pods::GetAllPodsServiceName(datacenter_.cluster_name, datacenter_.datacenter_name);
}

Result<json> MigrateFinisher::buildPodTemplateSpec(const std::string& rack) {
  apis::NodeInfo node;
  node.rack = rack;
  node.fs_group_id = TRY(AgreedFsGroup(record()));
  json pod = TRY(buildPod(node));

  json labels = pod["metadata"].value("labels", json::object());
  labels.erase(kPodNameLabel);
  labels.erase(kSeedNodeLabel);

  json spec = pod.value("spec", json::object());
  spec["volumes"] = json::array({{{"name", "vector-lib"}, {"emptyDir", json::object()}},
                                 {{"name", "server-config"}, {"emptyDir", json::object()}},
                                 {{"name", "server-logs"}, {"emptyDir", json::object()}}});
  spec["affinity"]["nodeAffinity"] = {
      {"requiredDuringSchedulingIgnoredDuringExecution",
       {{"nodeSelectorTerms",
         {{{"matchExpressions", {{{"key", kZoneLabel}, {"operator", "In"}, {"values", {LabelSafeValue(rack)}}}}}}}}}}};
  // The controller gives every pod its own host name and subdomain; the
  // node pod's host name here would be the bare name prefix, which is not a
  // valid host name and makes the template invalid.
  spec.erase("hostname");
  // A template pinned to no node: the claim's volume places each pod.
  if (spec.contains("nodeName") && spec["nodeName"].is_string() && spec["nodeName"].get<std::string>().empty())
    spec.erase("nodeName");
  return json{{"metadata", {{"labels", labels}}}, {"spec", spec}};
}

Result<json> MigrateFinisher::buildStatefulSet(const std::string& rack, int32_t replicas) {
  json labels = rackLabels(datacenter_, rack);
  labels.update(operatorLabels(datacenter_));
  json claim = {{"metadata", {{"name", "server-data"}, {"labels", labels}}}, {"spec", datacenter_.data_volume_claim}};
  json tmpl = TRY(buildPodTemplateSpec(rack));
  return json{{"apiVersion", "apps/v1"},
              {"kind", "StatefulSet"},
              {"metadata", {{"name", generateStsName(rack)}, {"namespace", namespace_}, {"labels", labels}}},
              {"spec",
               {{"replicas", replicas},
                {"selector", {{"matchLabels", rackLabels(datacenter_, rack)}}},
                {"serviceName", allPodsServiceName()},
                {"podManagementPolicy", "Parallel"},
                {"template", tmpl},
                {"volumeClaimTemplates", {claim}}}}};
}

Result<void> MigrateFinisher::createStatefulSets(console::Spinner& spinner) {
  std::map<std::string, int32_t> per_rack;
  for (const auto& n : record().node_infos) ++per_rack[n.rack];
  for (const auto& [rack, replicas] : per_rack) {
    json sts = TRY(buildStatefulSet(rack, replicas));
    if (auto created = client_.Create(sts); !created && !IsAlreadyExists(created.error()))
      return std::unexpected(created.error());
    TRY(waitForStatefulSet(rack, spinner));
  }
  return {};
}

std::string MigrateFinisher::datacenterSelector(const std::map<std::string, std::string>& extra_labels) const {
  const std::string& cluster = datacenter_.cluster_name.empty() ? record().cluster : datacenter_.cluster_name;
  const std::string& datacenter =
      datacenter_.datacenter_name.empty() ? record().datacenter : datacenter_.datacenter_name;
  return pods::DatacenterSelector(cluster, datacenter, extra_labels);
}

Result<std::vector<json>> MigrateFinisher::datacenterPods(kube::Client& client,
                                                          const std::map<std::string, std::string>& extra_labels) {
  return client.Items(kube::kinds::Pod, datacenterSelector(extra_labels));
}

// Until the set has settled, starting each of its pods that waits for its
// start on the way: the set and the datacenter's waiting pods are followed
// together, and whatever is to be done is done outside the wait.
Result<void> MigrateFinisher::waitForStatefulSet(const std::string& rack, console::Spinner& spinner) {
  const std::string name = generateStsName(rack);
  const std::vector<kube::Watched> watched = {
      {kube::kinds::StatefulSet, name, ""},
      {kube::kinds::Pod, "", datacenterSelector({{kNodeStateLabel, kNodeStateReadyToStart}})}};
  // The first of the set's pods that waits for its start, if any.
  auto waiting = [](const kube::Seen& seen) -> const json* {
    const std::string uid = lumadm::json::StringOr(seen[0].front()["metadata"], "uid");
    for (const auto& pod : seen[1])
      if (controlledBy(pod, uid)) return &pod;
    return nullptr;
  };
  const auto deadline = clock_.Now() + kStatefulSetPollTimeout;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock_.Now());
    if (left <= std::chrono::milliseconds(0)) return Fail(Error{kWaitTimeoutMessage, 0, kWaitTimeoutReason});
    kube::Seen seen = TRY(kube::WaitForObjects(
        client_, watched,
        [&](const kube::Seen& s) -> Result<bool> {
          if (s[0].empty()) return Failf("the StatefulSet {} was deleted while the commit waited for it", name);
          if (waiting(s) != nullptr) return true;
          // A field of another type is an error naming it: the set cannot
          // be judged by it.
          return pods::StatefulSetSettled(s[0].front());
        },
        kStatefulSetPollInterval, left, clock_));
    const json* pod = waiting(seen);
    if (pod == nullptr) return {};
    // One pod at a time: the next judgement sees what this start changed.
    // The controller may replace the pod meanwhile: the next read looks it
    // up again.
    if (auto started = startPod(kube::NameOf(*pod), spinner); !started && !IsNotFound(started.error()))
      return std::unexpected(started.error());
  }
}

}  // namespace lumadm::migrate
