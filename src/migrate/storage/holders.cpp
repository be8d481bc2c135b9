// What else may already hold this node's data folders: a volume, claim or
// pod of another name (made by hand, or by a rerun of init that gave the
// node another ordinal) would put a second database on the same files.
#include <algorithm>
#include <set>

#include <fmt/format.h>

#include "kube/kinds.h"
#include "migrate/storage/storage.h"
#include "util/json.h"

namespace lumadm::migrate::storage {

using nlohmann::json;
namespace lj = ::lumadm::json;

namespace {

// `a` is `b`, or lies inside it, or holds it.
bool Overlaps(std::string a, std::string b) {
  while (a.size() > 1 && a.back() == '/') a.pop_back();
  while (b.size() > 1 && b.back() == '/') b.pop_back();
  if (a == b) return true;
  const std::string& shorter = a.size() < b.size() ? a : b;
  const std::string& longer = a.size() < b.size() ? b : a;
  // The character after the shared prefix must be a slash, or siblings would match: "/data/c1" has
  // 8 characters, and "/data/c10" has '0' at index 8, while "/data/c1/x" has '/' there. The root
  // is the one path that still ends in a slash, so it is tested apart.
  return longer.starts_with(shorter) && (shorter == "/" || longer[shorter.size()] == '/');
}

// The Kubernetes nodes a volume's node affinity allows; empty when it pins none.
std::vector<std::string> PinnedNodes(const json& pv) {
  std::vector<std::string> out;
  const json* terms = lj::At(pv, {"spec", "nodeAffinity", "required", "nodeSelectorTerms"});
  // A missing or oddly shaped affinity yields an empty list, which the caller takes as any node,
  // so the volume is then judged by its path alone.
  if (terms == nullptr || !terms->is_array()) return out;
  for (const auto& term : *terms) {
    const json* exprs = lj::At(term, {"matchExpressions"});
    if (exprs == nullptr || !exprs->is_array()) continue;
    for (const auto& e : *exprs) {
      const json* values = lj::At(e, {"values"});
      if (values == nullptr || !values->is_array()) continue;
      for (const auto& v : *values)
        if (v.is_string()) out.push_back(v.get<std::string>());
    }
  }
  return out;
}

// The text at `path`; empty when absent or not a text.
std::string TextAt(const json& object, std::initializer_list<std::string_view> path) {
  const json* v = lj::At(object, path);
  return v != nullptr && v->is_string() ? v->get<std::string>() : "";
}

std::string PathOf(const json& source) { return TextAt(source, {"path"}); }

}  // namespace

// Looks at volumes, then claims, then pods, and returns the first conflict as an error; it changes
// nothing in the cluster. A list that cannot be fetched is an error as well, so an unanswered
// question is not taken for "no other holder".
Result<void> StorageManager::CheckNoOtherHolder() {
  const auto list = TRY(volumes());
  std::set<std::string> own_volumes, own_claims;
  for (const auto& [volume, dir] : list) {
    own_volumes.insert(getPVName(volume));
    own_claims.insert(GetPVCName(volume));
  }
  const std::string& node = targetNode->kube_node;
  // Which of this node's folders a path on `where` holds; empty when none.
  auto holds = [&](const std::string& path, const std::vector<std::string>& where) -> std::string {
    if (path.empty()) return "";
    // Both names are tried because the callers pass different things: a volume's affinity usually
    // lists hostname labels, while a pod's spec.nodeName is the Kubernetes node name, and the two
    // can differ. An empty list means the place is unknown, and the path is compared anyway.
    if (!where.empty() && std::find(where.begin(), where.end(), node) == where.end() &&
        std::find(where.begin(), where.end(), pinnedHostname()) == where.end())
      return "";
    // Returns this node's folder rather than the path compared, since the message names the folder
    // at risk.
    for (const auto& [volume, dir] : list)
      if (Overlaps(path, dir)) return dir;
    return "";
  };
  auto refuse = [&](const std::string& what, const std::string& dir) -> Result<void> {
    return Failf("{} already holds this node's data folder {} on the Kubernetes node {}: a second database would "
                 "share its files; delete it, or find out who made it, before import add",
                 what, dir, node);
  };

  const std::vector<json> volumes = TRY(Client.Items(kube::kinds::PersistentVolume));
  for (const auto& pv : volumes) {
    const std::string name = kube::NameOf(pv);
    // Skipped by name alone; CheckExisting is what compares such a volume's path and affinity with
    // the wanted ones.
    if (own_volumes.contains(name)) continue;
    const json* spec = lj::At(pv, {"spec"});
    if (spec == nullptr) continue;
    // Volumes with neither source, such as network storage, do not name a host folder and pass.
    for (const char* source : {"local", "hostPath"}) {
      const json* s = lj::At(*spec, {source});
      if (s == nullptr) continue;
      if (std::string dir = holds(PathOf(*s), PinnedNodes(pv)); !dir.empty())
        return refuse(fmt::format("the PersistentVolume {}", name), dir);
    }
  }

  const std::vector<json> claims = TRY(Client.Items(kube::kinds::PersistentVolumeClaim));
  for (const auto& pvc : claims) {
    const std::string name = kube::NameOf(pvc);
    const std::string volume = TextAt(pvc, {"spec", "volumeName"});
    // spec.volumeName is set both by a claim that asks for a volume in advance and by the binder,
    // so this finds pending and bound claims alike.
    if (!own_claims.contains(name) && own_volumes.contains(volume))
      return Failf("the claim {} asks for this node's volume {}: delete it before import add", name, volume);
  }

  const std::vector<json> pods = TRY(Client.Items(kube::kinds::Pod));
  for (const auto& pod : pods) {
    const std::string name = kube::NameOf(pod);
    // The pod named by ownPod may use these very claims and would otherwise be refused on its own
    // account.
    if (name == ownPod) continue;
    const json* vols = lj::At(pod, {"spec", "volumes"});
    if (vols == nullptr || !vols->is_array()) continue;
    // Empty until the pod is scheduled.
    const std::string on = TextAt(pod, {"spec", "nodeName"});
    for (const auto& v : *vols) {
      if (const json* claim = lj::At(v, {"persistentVolumeClaim"}); claim != nullptr) {
        const std::string claim_name = TextAt(*claim, {"claimName"});
        // Matching this node's claim names is enough: another claim on its volumes, or another
        // volume on its folders, has already ended the check above.
        if (own_claims.contains(claim_name))
          return Failf("the pod {} uses this node's claim {}: a second database would share its files; delete it "
                       "before import add",
                       name, claim_name);
      }
      // A hostPath goes around volumes and claims, so its folder is compared directly. A pod not
      // yet scheduled counts as if it could land here, and a pod on this node that mounts "/" is
      // refused too, because the root holds every data folder.
      if (const json* host = lj::At(v, {"hostPath"}); host != nullptr) {
        if (std::string dir = holds(PathOf(*host), on.empty() ? std::vector<std::string>{} : std::vector{on});
            !dir.empty())
          return refuse(fmt::format("the pod {}", name), dir);
      }
    }
  }
  return {};
}

}  // namespace lumadm::migrate::storage
