#include "migrate/pods/judge.h"

#include <fmt/format.h>

#include "kube/client.h"
#include "migrate/pods/labels.h"
#include "migrate/pods/reads.h"
#include "util/json.h"
#include "util/names.h"

namespace lumadm::migrate::pods {

using nlohmann::json;
namespace lj = ::lumadm::json;

std::string DatacenterSelector(std::string_view cluster, std::string_view datacenter,
                               const std::map<std::string, std::string>& extra) {
  std::map<std::string, std::string> labels{{kClusterLabel, LabelSafeValue(cluster)},
                                            {kDatacenterLabel, LabelSafeValue(datacenter)}};
  for (const auto& [k, v] : extra) labels[k] = v;
  return ::lumadm::kube::LabelSelector(labels);
}

Result<bool> StatefulSetSettled(const json& sts) {
  const json metadata = TRY(lj::OptionalObject(sts, "metadata", "StatefulSet"));
  const std::string what = fmt::format("StatefulSet {}", lj::StringOr(metadata, "name"));
  const json status = TRY(lj::OptionalObject(sts, "status", what));
  const std::string where = what + " status";
  const std::string current = TRY(lj::OptionalString(status, "currentRevision", where));
  const std::string update = TRY(lj::OptionalString(status, "updateRevision", where));
  const int64_t replicas = TRY(lj::OptionalInt(status, "replicas", where));
  const int64_t generation = TRY(lj::OptionalInt(metadata, "generation", what));
  // The status counts only the pods the controller has seen created: a set
  // whose pods are not counted yet reads as all zero, so the count must also
  // reach the replicas asked for.
  const json spec = TRY(lj::OptionalObject(sts, "spec", what));
  const int64_t wanted = TRY(lj::OptionalInt(spec, "replicas", what + " spec"));
  return current == update && replicas == wanted && replicas == TRY(lj::OptionalInt(status, "updatedReplicas", where)) &&
         replicas == TRY(lj::OptionalInt(status, "currentReplicas", where)) &&
         replicas == TRY(lj::OptionalInt(status, "readyReplicas", where)) &&
         generation == TRY(lj::OptionalInt(status, "observedGeneration", where));
}

Result<bool> StartableWhileDown(const json& pod) { return !TRY(PodReady(pod)) && TRY(ServerRunning(pod)); }

bool DatacenterReady(const json& dc) {
  const json* conditions = lj::At(dc, {"status", "conditions"});
  if (conditions == nullptr || !conditions->is_array()) return false;
  for (const auto& c : *conditions)
    if (lj::StringOr(c, "type") == "Ready") return lj::StringOr(c, "status") == "True";
  return false;
}

}  // namespace lumadm::migrate::pods
