/*
 * Stops a command when a Kubernetes node carries a taint that would keep imported pods off it.
 * RefuseUntoleratedTaints reads the named nodes and compares each with one fixed set of
 * tolerations; UntoleratedTaint gives back the first blocking taint as text, and an empty string
 * means none. Nothing in the cluster is changed.
 */
#include "migrate/pods/taints.h"

#include <set>

#include <fmt/format.h>

#include "kube/kinds.h"
#include "util/json.h"

namespace lumadm::migrate::pods {

using nlohmann::json;

// Both entries cover NoExecute only, so "node.kubernetes.io/not-ready:NoSchedule" still counts as
// untolerated.
json ImportedPodTolerations() {
  return json::array({{{"key", "node.kubernetes.io/not-ready"}, {"operator", "Exists"}, {"effect", "NoExecute"}},
                      {{"key", "node.kubernetes.io/unreachable"}, {"operator", "Exists"}, {"effect", "NoExecute"}}});
}

namespace {

// The API server's rule: the effect matches when the toleration names none;
// Exists matches any value (and any key when it names none); Equal, the
// default, needs key and value.
bool Tolerates(const json& toleration, const std::string& key, const std::string& value, const std::string& effect) {
  const std::string t_effect = lumadm::json::StringOr(toleration, "effect");
  if (!t_effect.empty() && t_effect != effect) return false;
  const std::string t_key = lumadm::json::StringOr(toleration, "key");
  const std::string op = lumadm::json::StringOr(toleration, "operator", "Equal");
  if (op == "Exists") return t_key.empty() || t_key == key;
  // An absent value reads as empty and so equals a taint without one; an operator other than
  // Exists or Equal matches nothing.
  return op == "Equal" && t_key == key && lumadm::json::StringOr(toleration, "value") == value;
}

}  // namespace

std::string UntoleratedTaint(const json& node, const json& tolerations) {
  const json* taints = lumadm::json::At(node, {"spec", "taints"});
  if (taints == nullptr || !taints->is_array()) return "";
  for (const auto& taint : *taints) {
    const std::string effect = lumadm::json::StringOr(taint, "effect");
    // PreferNoSchedule is only a preference of the scheduler and cannot block a pod.
    if (effect != "NoSchedule" && effect != "NoExecute") continue;
    const std::string key = lumadm::json::StringOr(taint, "key");
    const std::string value = lumadm::json::StringOr(taint, "value");
    bool tolerated = false;
    // Tolerations that are not an array count as none.
    for (const auto& t : tolerations.is_array() ? tolerations : json::array()) tolerated = tolerated || Tolerates(t, key, value, effect);
    // Key "dedicated", value "db" and effect "NoSchedule" give "dedicated=db:NoSchedule"; the
    // caller's kubectl hint appends a dash to this text to remove the taint.
    if (!tolerated) return value.empty() ? fmt::format("{}:{}", key, effect) : fmt::format("{}={}:{}", key, value, effect);
  }
  return "";
}

Result<void> RefuseUntoleratedTaints(kube::Client& client, const std::vector<std::string>& kube_nodes,
                                     const std::string& command) {
  const json tolerations = ImportedPodTolerations();
  std::set<std::string> seen;
  for (const auto& name : kube_nodes) {
    // Several pods may share a node: it is read once, and empty names are skipped.
    if (name.empty() || !seen.insert(name).second) continue;
    auto node = client.Get(kube::kinds::Node, name);
    if (!node) {
      // A node that is gone is the node checks' to name.
      if (IsNotFound(node.error())) continue;
      // Without the node its taints are unknown, so the check fails rather than passes.
      return Fail(node.error());
    }
    const std::string taint = UntoleratedTaint(*node, tolerations);
    if (taint.empty()) continue;
    // Only the first blocking taint of the first such node is reported; others appear on the next
    // run.
    return Failf("the Kubernetes node {} of the datacenter has the taint {}, which the imported pods do not tolerate: "
                 "the kubelet refuses their pods on a NoExecute taint, and the commit's StatefulSets could not place "
                 "a pod there, leaving its database down; remove the taint (kubectl taint node {} {}-) or wait until "
                 "the node is Ready again, then run {} again",
                 name, taint, name, taint, command);
  }
  return {};
}

}  // namespace lumadm::migrate::pods
