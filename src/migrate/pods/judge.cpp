/*
 * Reads Kubernetes objects as JSON and answers questions about them without calling the cluster or
 * keeping state. The StatefulSet and pod judgements pass a read error on to the caller, while the
 * datacenter and resource ones treat a missing or oddly shaped field as absent. The selector
 * builder is the one function here that takes names instead of an object.
 */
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
  // Assigned after the two base labels, so an extra pair replaces them; its value is used as
  // given, without LabelSafeValue.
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
  // With 3 replicas wanted, 3 counted and 2 ready the set is not settled. The generation test
  // rejects counts that describe an older spec: generation 5 with observedGeneration 4 is false
  // even when all counts match.
  return current == update && replicas == wanted && replicas == TRY(lj::OptionalInt(status, "updatedReplicas", where)) &&
         replicas == TRY(lj::OptionalInt(status, "currentReplicas", where)) &&
         replicas == TRY(lj::OptionalInt(status, "readyReplicas", where)) &&
         generation == TRY(lj::OptionalInt(status, "observedGeneration", where));
}

Result<bool> StartableWhileDown(const json& pod) { return !TRY(PodReady(pod)) && TRY(ServerRunning(pod)); }

bool DatacenterReady(const json& dc) {
  const json* conditions = lj::At(dc, {"status", "conditions"});
  if (conditions == nullptr || !conditions->is_array()) return false;
  // The first condition of type "Ready" decides; without one the datacenter counts as not ready.
  for (const auto& c : *conditions)
    if (lj::StringOr(c, "type") == "Ready") return lj::StringOr(c, "status") == "True";
  return false;
}

std::string AddedResources(const nlohmann::json& asked, const nlohmann::json& stored) {
  using nlohmann::json;
  auto containers = [](const json& pod, const char* list) {
    std::map<std::string, json> out;
    const json* items = lumadm::json::At(pod, {"spec", list});
    if (items == nullptr || !items->is_array()) return out;
    for (const auto& c : *items) {
      const json* r = lumadm::json::At(c, {"resources"});
      // A container without resources gets an empty object, so it still has an entry to compare
      // against.
      out[lumadm::json::StringOr(c, "name")] = r != nullptr && r->is_object() ? *r : json::object();
    }
    return out;
  };
  std::string out;
  for (const char* list : {"initContainers", "containers"}) {
    const auto want = containers(asked, list);
    // Walks the stored containers, so one that is only in `stored` has all its limits and requests
    // reported, and one only in `asked` is not mentioned.
    for (const auto& [name, got] : containers(stored, list)) {
      const auto w = want.find(name);
      const json mine = w == want.end() ? json::object() : w->second;
      std::string added;
      for (const char* kind : {"limits", "requests"}) {
        const json* have = lumadm::json::At(got, {kind});
        if (have == nullptr || !have->is_object()) continue;
        for (const auto& [resource, value] : have->items()) {
          const json* asked_value = lumadm::json::At(mine, {kind, resource});
          // A changed value counts as added too: cpu "1" asked and "2" stored gives
          // "limits.cpu=2".
          if (asked_value != nullptr && *asked_value == value) continue;
          // Strings are taken unquoted, since dump() would print "512Mi" with its quotes; other
          // values are shown as JSON.
          const std::string shown = value.is_string() ? value.get<std::string>() : value.dump();
          added += fmt::format("{}{}.{}={}", added.empty() ? "" : ", ", kind, resource, shown);
        }
      }
      if (!added.empty()) out += fmt::format("{}{}: {}", out.empty() ? "" : "; ", name, added);
    }
  }
  return out;
}

}  // namespace lumadm::migrate::pods
