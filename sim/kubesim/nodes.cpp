#include "sim/kubesim/nodes.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <deque>
#include <iterator>
#include <optional>
#include <map>
#include <mutex>
#include <set>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "sim/kubesim/store.h"

namespace lumadm::kubesim {

namespace {

using json = nlohmann::json;
using Clock = std::chrono::steady_clock;

// What At returns for a missing key. It lives at file scope so that the returned reference stays
// valid.
const json kEmpty = json::object();

// Never throws on a missing key or a non-object, so calls can be nested down a path without
// checks. The result refers into j, which must outlive it.
const json& At(const json& j, const char* key) {
  if (!j.is_object()) return kEmpty;
  auto it = j.find(key);
  return it == j.end() ? kEmpty : *it;
}
// A missing value and one of another type both read as "", so callers cannot tell them from an
// empty string.
std::string Str(const json& j, const char* key) {
  const json& v = At(j, key);
  return v.is_string() ? v.get<std::string>() : "";
}
// Returns a copy, unlike At, and an empty array when the value is missing or not an array, so it
// can be looped over directly.
json Arr(const json& j, const char* key) {
  const json& v = At(j, key);
  return v.is_array() ? v : json::array();
}
std::map<std::string, std::string> Labels(const json& obj) {
  std::map<std::string, std::string> out;
  const json& l = At(At(obj, "metadata"), "labels");
  for (const auto& [k, v] : l.items())
    if (v.is_string()) out[k] = v.get<std::string>();
  return out;
}
std::string Annotation(const json& obj, const char* key) { return Str(At(At(obj, "metadata"), "annotations"), key); }
std::string ObjName(const json& obj) { return Str(At(obj, "metadata"), "name"); }
std::string Ns(const json& obj) { return Str(At(obj, "metadata"), "namespace"); }
std::string Uid(const json& obj) { return Str(At(obj, "metadata"), "uid"); }

// A pod without a status or phase counts as not terminal, so a newly created one still gets
// scheduled.
bool Terminal(const json& pod) {
  const std::string phase = Str(At(pod, "status"), "phase");
  return phase == "Succeeded" || phase == "Failed";
}

// The node's host addresses: every InternalIP, then every ExternalIP.
std::string HostIP(const json& node) {
  // The outer loop goes by type, so an InternalIP wins even when an ExternalIP is listed before
  // it. The first non-empty address is returned, and "" when there is none.
  for (const char* type : {"InternalIP", "ExternalIP"})
    for (const auto& a : Arr(At(node, "status"), "addresses"))
      if (Str(a, "type") == type && !Str(a, "address").empty()) return Str(a, "address");
  return "";
}

// One requirement of a node selector term or label selector expression.
bool MatchExpression(const json& expr, const std::map<std::string, std::string>& labels) {
  const std::string key = Str(expr, "key"), op = Str(expr, "operator");
  std::vector<std::string> values;
  for (const auto& v : Arr(expr, "values"))
    if (v.is_string()) values.push_back(v.get<std::string>());
  auto it = labels.find(key);
  const bool has = it != labels.end();
  // False when the label is absent, which makes NotIn true for a node or pod that lacks the key.
  auto in = [&] { return has && std::find(values.begin(), values.end(), it->second) != values.end(); };
  if (op == "In") return in();
  if (op == "NotIn") return !in();
  if (op == "Exists") return has;
  if (op == "DoesNotExist") return !has;
  // Compared as numbers: "9" is not greater than "10", although it would be as text. A missing
  // label, text that does not start with a number, or more than one value makes the expression
  // false.
  if ((op == "Gt" || op == "Lt") && has && values.size() == 1) {
    try {
      const long long mine = std::stoll(it->second), want = std::stoll(values[0]);
      return op == "Gt" ? mine > want : mine < want;
    } catch (...) {
      return false;
    }
  }
  return false;
}

// Terms are ORed; a term's expressions and fields are ANDed; an empty term matches nothing.
bool MatchNodeSelector(const json& selector, const json& node) {
  const auto labels = Labels(node);
  // A selector with no terms falls through to false. The callers therefore test for an empty
  // selector first and treat it as no constraint.
  for (const auto& term : Arr(selector, "nodeSelectorTerms")) {
    const json exprs = Arr(term, "matchExpressions"), fields = Arr(term, "matchFields");
    if (exprs.empty() && fields.empty()) continue;
    bool ok = true;
    for (const auto& e : exprs) ok = ok && MatchExpression(e, labels);
    // The only field supported is metadata.name. It is passed as a one-entry label map so that
    // MatchExpression can evaluate it too.
    for (const auto& f : fields) ok = ok && Str(f, "key") == "metadata.name" && MatchExpression(f, {{"metadata.name", ObjName(node)}});
    if (ok) return true;
  }
  return false;
}

// The pod's nodeSelector and required node affinity against the node's labels.
bool PodFitsNodeAffinity(const json& pod, const json& node) {
  const json& spec = At(pod, "spec");
  const auto labels = Labels(node);
  // The nodeSelector entries and the required affinity must both hold; a pod with neither fits any
  // node.
  for (const auto& [k, v] : At(spec, "nodeSelector").items()) {
    auto it = labels.find(k);
    if (it == labels.end() || !v.is_string() || it->second != v.get<std::string>()) return false;
  }
  const json& required = At(At(At(spec, "affinity"), "nodeAffinity"), "requiredDuringSchedulingIgnoredDuringExecution");
  if (required.is_object() && !required.empty() && !MatchNodeSelector(required, node)) return false;
  return true;
}

// An empty selector object matches any labels, because neither loop finds a requirement that could
// fail.
bool MatchLabelSelector(const json& selector, const std::map<std::string, std::string>& labels) {
  if (!selector.is_object()) return false;  // a nil selector selects nothing
  for (const auto& [k, v] : At(selector, "matchLabels").items()) {
    auto it = labels.find(k);
    if (it == labels.end() || !v.is_string() || it->second != v.get<std::string>()) return false;
  }
  for (const auto& e : Arr(selector, "matchExpressions"))
    if (!MatchExpression(e, labels)) return false;
  return true;
}

// (protocol, port) pairs the pod takes on its node: explicit host ports, and
// every container port of a host-network pod.
std::set<std::pair<std::string, int>> HostPorts(const json& pod) {
  std::set<std::pair<std::string, int>> out;
  const json& spec = At(pod, "spec");
  const bool host_network = At(spec, "hostNetwork").is_boolean() && At(spec, "hostNetwork").get<bool>();
  for (const char* list : {"initContainers", "containers"}) {
    for (const auto& c : Arr(spec, list)) {
      for (const auto& p : Arr(c, "ports")) {
        // An explicit hostPort wins. Without one, a host-network container with containerPort 8080
        // and no protocol yields ("TCP", 8080); without host networking it yields nothing. The
        // host IP of a port is not looked at.
        int port = At(p, "hostPort").is_number_integer() ? At(p, "hostPort").get<int>() : 0;
        if (port == 0 && host_network && At(p, "containerPort").is_number_integer()) port = At(p, "containerPort").get<int>();
        std::string proto = Str(p, "protocol");
        if (port > 0) out.emplace(proto.empty() ? "TCP" : proto, port);
      }
    }
  }
  return out;
}

json RequiredAntiAffinity(const json& pod) {
  return Arr(At(At(At(pod, "spec"), "affinity"), "podAntiAffinity"), "requiredDuringSchedulingIgnoredDuringExecution");
}

// Does `term` of a pod in namespace `ns` select `other`?
bool TermSelects(const json& term, const std::string& ns, const json& other) {
  std::vector<std::string> namespaces;
  for (const auto& n : Arr(term, "namespaces"))
    if (n.is_string()) namespaces.push_back(n.get<std::string>());
  if (namespaces.empty() && !At(term, "namespaceSelector").is_object()) namespaces.push_back(ns);
  if (!namespaces.empty() && std::find(namespaces.begin(), namespaces.end(), Ns(other)) == namespaces.end()) return false;
  return MatchLabelSelector(At(term, "labelSelector"), Labels(other));
}

// Both nodes must carry the label. Nodes without the topology key never share a domain, so an
// anti-affinity term cannot reject them.
bool SameTopology(const json& a, const json& b, const std::string& key) {
  auto la = Labels(a), lb = Labels(b);
  auto ia = la.find(key), ib = lb.find(key);
  return ia != la.end() && ib != lb.end() && ia->second == ib->second;
}


// A volume claim of the pod being scheduled. The pv pointer refers into Agents::pvs_ and is valid
// only until Schedule clears that.
struct Claim {
  std::string name;
  const json* pvc = nullptr;
  const json* pv = nullptr;
};

// The pod's fsGroup given to its local volumes' files as the kubelet does on
// mount: the group on everything, group read-write, setgid folders; with
// OnRootMismatch only when the volume's root does not fit already. A folder
// that cannot be walked is left as it is (a real kubelet fails the mount).
void ApplyFsGroup(Server& server, const json& pod) {
  const json& security = At(At(pod, "spec"), "securityContext");
  const json& group = At(security, "fsGroup");
  if (!group.is_number_integer()) return;
  const gid_t gid = static_cast<gid_t>(group.get<int64_t>());
  const bool on_root_mismatch = Str(security, "fsGroupChangePolicy") == "OnRootMismatch";
  for (const auto& v : Arr(At(pod, "spec"), "volumes")) {
    const std::string claim = Str(At(v, "persistentVolumeClaim"), "claimName");
    if (claim.empty()) continue;
    auto pvc = server.Get("v1", "PersistentVolumeClaim", Str(At(pod, "metadata"), "namespace"), claim);
    if (!pvc) continue;
    auto pv = server.Get("v1", "PersistentVolume", "", Str(At(*pvc, "spec"), "volumeName"));
    if (!pv) continue;
    const std::string root = Str(At(At(*pv, "spec"), "local"), "path");
    struct stat st {};
    if (root.empty() || ::stat(root.c_str(), &st) != 0) continue;
    if (on_root_mismatch && S_ISDIR(st.st_mode) && st.st_gid == gid && (st.st_mode & 0770) == 0770 &&
        (st.st_mode & S_ISGID))
      continue;
    std::error_code ec;
    auto give = [&](const std::filesystem::path& p) {
      struct stat f {};
      if (::lstat(p.c_str(), &f) != 0 || ::lchown(p.c_str(), static_cast<uid_t>(-1), gid) != 0) return;
      if (S_ISLNK(f.st_mode)) return;
      mode_t mode = (f.st_mode & 07777) | 0660;
      if (S_ISDIR(f.st_mode)) mode |= S_ISGID | 0110;
      (void)::chmod(p.c_str(), mode);
    };
    give(root);
    for (auto it = std::filesystem::recursive_directory_iterator(root, ec);
         !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec))
      give(it->path());
  }
}

// A pod being run by the kubelet of its node.
struct PodRun {
  // The uid tells this pod from a later one with the same namespace and name, which would have the
  // same key in runs_.
  std::string uid, node, ip;
  int mgmt_port = 8080;
  // Set when the pod has a container named "cassandra"; only then is a MgmtApi started.
  bool has_mgmt = false;
  // Admission refused the pod. The entry is kept because the pod list of the current tick still
  // shows the pod as live, and Admit must not count its ports.
  bool rejected = false;
  // Delays are measured on the steady clock; the string times below are only reported in the
  // status.
  Clock::time_point admitted_at{};
  std::string start_time;       // status.startTime
  std::string started_at;       // containers' startedAt (changes on a host restart)
  std::string last_started_at;  // before the last restart
  int restarts = 0;
  std::unique_ptr<MgmtApi> api;
  // The last bind failure, reported as the waiting message of the database container.
  std::string api_error;
  Clock::time_point next_bind_try{};
  // When a tick first saw the database up; it has a meaning only while was_up is true.
  Clock::time_point up_since{};
  bool was_up = false;
};

class Agents : public NodeAgents {
 public:
  explicit Agents(NodeOptions o) : options_(std::move(o)) {}

  std::string Name() const override { return "nodes"; }

  // Prefers the running instance. A pod that is gone, or whose successor has no API yet, gives the
  // calls saved when the earlier one ended.
  std::vector<MgmtCall> MgmtCalls(const std::string& ns, const std::string& pod) const override {
    std::lock_guard lock(mu_);
    auto it = runs_.find({ns, pod});
    if (it != runs_.end() && it->second.api) return it->second.api->Calls();
    auto old = finished_calls_.find({ns, pod});
    return old == finished_calls_.end() ? std::vector<MgmtCall>{} : old->second;
  }

  void Tick(Server& server) override {
    auto nodes_list = server.List("v1", "Node");
    auto pods_list = server.List("v1", "Pod");
    // Without both lists nothing is done. An empty pod list in place of a failed one would make
    // Forget end all runs.
    if (!nodes_list || !pods_list) return;
    std::map<std::string, json> nodes;
    for (const auto& n : (*nodes_list)["items"]) nodes[ObjName(n)] = n;
    std::vector<json> pods;
    for (const auto& p : (*pods_list)["items"]) pods.push_back(p);

    std::lock_guard lock(mu_);
    // Comes before any pod is run: ending a run closes its MgmtApi, which frees the address and
    // port for a replacement in this same tick.
    Forget(pods);
    // Done before RunPod so that the status written in this tick already shows the restart.
    HostRestarts(nodes);
    for (const auto& p : pods) {
      if (!Str(At(p, "spec"), "nodeName").empty() || Terminal(p)) continue;
      Schedule(server, p, nodes, pods);
    }
    for (const auto& p : pods) {
      const std::string node = Str(At(p, "spec"), "nodeName");
      // A pod on a node that is not in the list is left alone and keeps its last status.
      if (node.empty() || !nodes.contains(node)) continue;
      RunPod(server, p, nodes.at(node), pods);
    }
  }

 private:
  using Key = std::pair<std::string, std::string>;

  // Pods that are gone (or were replaced under the same name) stop running.
  void Forget(const std::vector<json>& pods) {
    // Maps each listed pod to its uid. A run survives only if its key is present with the same
    // uid, so a pod deleted and recreated between two ticks gets a new run.
    std::map<Key, std::string> live;
    for (const auto& p : pods) live[{Ns(p), ObjName(p)}] = Uid(p);
    for (auto it = runs_.begin(); it != runs_.end();) {
      auto l = live.find(it->first);
      if (l == live.end() || l->second != it->second.uid) {
        // Saved before the erase, which destroys the MgmtApi and its calls. An older record under
        // the same name is overwritten.
        if (it->second.api) finished_calls_[it->first] = it->second.api->Calls();
        it = runs_.erase(it);
      } else {
        ++it;
      }
    }
  }

  // A restart is requested by raising a counter in a node annotation. A raise counts once however
  // large it is: going from 1 to 3 restarts the pods a single time.
  void HostRestarts(const std::map<std::string, json>& nodes) {
    for (const auto& [name, node] : nodes) {
      long long restarts = 0;
      // Text that is not a number leaves the counter at 0, which never exceeds the value seen, so
      // nothing restarts.
      try {
        const std::string text = Annotation(node, kRestartsAnnotation);
        if (!text.empty()) restarts = std::stoll(text);
      } catch (...) {
      }
      long long& seen = restarts_seen_[name];
      if (restarts <= seen) {
        seen = std::max(seen, restarts);
        continue;
      }
      seen = restarts;
      for (auto& [key, run] : runs_) {
        // Rejected pods and pods whose containers have not started yet have nothing to restart.
        if (run.node != name || run.rejected || run.started_at.empty()) continue;
        // The API keeps listening, but its database stays down until it receives another start
        // request.
        if (run.api) run.api->StopDatabase();
        run.restarts++;
        run.last_started_at = run.started_at;
        run.started_at = NowRfc3339();
        // Makes the ready delay count again from the moment the database next comes up.
        run.was_up = false;
      }
    }
  }

  // The node's annotation overrides the general options key by key, and an annotation that does
  // not parse is ignored as a whole.
  MgmtBehaviour BehaviourOf(const json& node) {
    const std::string text = Annotation(node, kMgmtApiAnnotation);
    if (text.empty()) return options_.mgmt;
    auto b = ParseMgmtBehaviour(text, options_.mgmt);
    return b ? *b : options_.mgmt;
  }

  // ---- scheduler ----

  static void Bind(Server& server, json pod) {
    auto t = server.store().ResolveKind("v1", "Pod");
    WriteOptions o;
    o.internal = true;
    o.binding = true;
    // Copied out first, because the update below moves the pod away.
    const std::string ns = Ns(pod), name = ObjName(pod);
    (void)server.store().Update(*t, ns, name, std::move(pod), o);
  }

  // Writes only when something changed, so an idle cluster causes no stream of updates. This
  // relies on SetCondition keeping old transition times; fresh ones could make an otherwise equal
  // status differ.
  static void WriteStatus(Server& server, const json& pod, json status) {
    if (At(pod, "status") == status) return;
    json next = pod;
    next["status"] = std::move(status);
    auto t = server.store().ResolveKind("v1", "Pod");
    WriteOptions o;
    o.status = true;
    (void)server.store().Update(*t, Ns(pod), ObjName(pod), std::move(next), o);
  }

  // Sets one condition, keeping its transition time when its status stays.
  static void SetCondition(json& status, const json& previous, json cond) {
    cond["lastProbeTime"] = nullptr;
    cond["lastTransitionTime"] = NowRfc3339();
    // Only type and status are compared: a new reason or message alone does not move the
    // transition time.
    for (const auto& c : Arr(previous, "conditions"))
      if (Str(c, "type") == Str(cond, "type") && Str(c, "status") == Str(cond, "status"))
        cond["lastTransitionTime"] = c.value("lastTransitionTime", cond["lastTransitionTime"]);
    if (!status.contains("conditions")) status["conditions"] = json::array();
    // Replaces a condition of the same type instead of appending, since Schedule and Unschedulable
    // start from a status that may already have it.
    for (auto& c : status["conditions"]) {
      if (Str(c, "type") == Str(cond, "type")) {
        c = cond;
        return;
      }
    }
    status["conditions"].push_back(cond);
  }

  // Checks the volume claims first, since a claim problem rules out the whole cluster, then tests
  // the nodes one by one. It ends either in Bind or in a PodScheduled=False condition.
  void Schedule(Server& server, const json& pod, const std::map<std::string, json>& nodes,
                const std::vector<json>& pods) {
    const size_t total = nodes.size();
    // PreFilter of VolumeBinding: every claim found and bound; the hostname
    // pinning of their volumes narrows the candidate nodes.
    std::vector<Claim> claims;
    // No value means that no volume pins the pod and every node is a candidate; an empty set means
    // that the pins exclude every node.
    std::optional<std::set<std::string>> eligible;
    std::string prefilter;
    bool missing_pv = false;
    for (const auto& v : Arr(At(pod, "spec"), "volumes")) {
      const std::string claim = Str(At(v, "persistentVolumeClaim"), "claimName");
      if (claim.empty()) continue;
      auto pvc = server.Get("v1", "PersistentVolumeClaim", Ns(pod), claim);
      if (!pvc) {
        prefilter = fmt::format("persistentvolumeclaim \"{}\" not found", claim);
        break;
      }
      const std::string volume = Str(At(*pvc, "spec"), "volumeName");
      // Both are needed: a claim that names a volume but is not yet in phase Bound still holds the
      // pod back.
      if (volume.empty() || Str(At(*pvc, "status"), "phase") != "Bound") {
        prefilter = "pod has unbound immediate PersistentVolumeClaims";
        break;
      }
      auto pv = server.Get("v1", "PersistentVolume", "", volume);
      if (!pv) {
        // Does not end the search here. It becomes a per-node reason below, so a node that fails
        // an earlier check reports that one instead.
        missing_pv = true;
        continue;
      }
      // A deque keeps references to its elements valid on push_back, so the pointers in claims
      // survive the volumes added after them.
      pvs_.push_back(*pv);
      claims.push_back({claim, nullptr, &pvs_.back()});
      for (const auto& term : Arr(At(At(At(*pv, "spec"), "nodeAffinity"), "required"), "nodeSelectorTerms")) {
        for (const auto& e : Arr(term, "matchExpressions")) {
          // The values are later compared with node names, not with the nodes' hostname labels.
          if (Str(e, "key") != "kubernetes.io/hostname" || Str(e, "operator") != "In") continue;
          std::set<std::string> names;
          for (const auto& n : Arr(e, "values"))
            if (n.is_string()) names.insert(n.get<std::string>());
          if (!eligible) {
            eligible = names;
          } else {
            // Pins add up: volumes pinned to {n1, n2} and {n2, n3} leave only n2. The intersection
            // needs sorted input, which std::set provides.
            std::set<std::string> both;
            std::set_intersection(eligible->begin(), eligible->end(), names.begin(), names.end(),
                                  std::inserter(both, both.end()));
            eligible = both;
          }
        }
      }
    }
    if (!prefilter.empty()) {
      // The node count is used three times: with 3 nodes the text begins "0/3 nodes are available"
      // and its preemption part reads "0/3 nodes are available: 3 Preemption is not helpful for
      // scheduling."
      Unschedulable(server, pod,
                    fmt::format("0/{} nodes are available: {}. preemption: 0/{} nodes are available: {} Preemption is "
                                "not helpful for scheduling.",
                                total, prefilter, total, total));
      pvs_.clear();
      return;
    }

    std::map<std::string, int> reasons, preemption;
    std::string chosen;
    const auto my_ports = HostPorts(pod);
    for (const auto& [name, node] : nodes) {
      std::string reason;
      // Set for the reasons that removing other pods could cure: taken ports and anti-affinity. It
      // only selects the preemption text; no pod is evicted.
      bool victims_possible = false;
      // The first failing check names the reason, so the order of this chain decides what users
      // read. Each node adds one reason, and when none fits the counts add up to the number of
      // nodes.
      if (eligible && !eligible->contains(name)) {
        reason = "node(s) didn't satisfy plugin(s) [VolumeBinding]";
      } else if (At(At(node, "spec"), "unschedulable").is_boolean() && At(At(node, "spec"), "unschedulable").get<bool>()) {
        reason = "node(s) were unschedulable";
      } else if (!PodFitsNodeAffinity(pod, node)) {
        reason = "node(s) didn't match Pod's node affinity/selector";
      } else if (PortsTaken(my_ports, name, pods, Uid(pod))) {
        reason = "node(s) didn't have free ports for the requested pod ports";
        victims_possible = true;
      } else if (missing_pv) {
        reason = "node(s) unavailable due to one or more pvc(s) bound to non-existent pv(s)";
      } else if (!VolumesFit(claims, node)) {
        reason = "node(s) had volume node affinity conflict";
      } else if (AntiAffinityRejects(pod, node, nodes, pods)) {
        reason = "node(s) didn't match pod anti-affinity rules";
        victims_possible = true;
      } else if (ExistingAntiAffinityRejects(pod, node, nodes, pods)) {
        reason = "node(s) didn't satisfy existing pods anti-affinity rules";
        victims_possible = true;
      }
      if (reason.empty()) {
        chosen = name;  // the first fitting node by name; the real one scores them
        break;
      }
      reasons[reason]++;
      preemption[victims_possible ? "No preemption victims found for incoming pod"
                                  : "Preemption is not helpful for scheduling"]++;
    }
    // Ends the life of the pointers in claims, which are not used past this point.
    pvs_.clear();
    if (!chosen.empty()) {
      // The node name and the PodScheduled condition are written in one update, so no reader sees
      // one without the other.
      json bound = pod;
      bound["spec"]["nodeName"] = chosen;
      json status = At(pod, "status");
      SetCondition(status, At(pod, "status"), {{"type", "PodScheduled"}, {"status", "True"}});
      bound["status"] = status;
      Bind(server, bound);
      return;
    }
    Unschedulable(server, pod,
                  fmt::format("0/{} nodes are available: {}. preemption: 0/{} nodes are available: {}.", total,
                              CountedReasons(reasons), total, CountedReasons(preemption)));
  }

  // "<count> <reason>" strings, sorted as strings, joined with ", ".
  static std::string CountedReasons(const std::map<std::string, int>& reasons) {
    // The count is part of the sorted text, so "10 node(s) ..." comes before "2 node(s) ...".
    std::vector<std::string> parts;
    for (const auto& [r, n] : reasons) parts.push_back(fmt::format("{} {}", n, r));
    std::sort(parts.begin(), parts.end());
    return fmt::format("{}", fmt::join(parts, ", "));
  }

  static void Unschedulable(Server& server, const json& pod, const std::string& message) {
    // Starts from the current status, so failing again with the same message gives an equal status
    // and no write.
    json status = At(pod, "status");
    status["phase"] = "Pending";
    SetCondition(status, At(pod, "status"),
                 {{"type", "PodScheduled"}, {"status", "False"}, {"reason", "Unschedulable"}, {"message", message}});
    WriteStatus(server, pod, status);
  }

  // Finished pods have released their ports, and the pod itself is skipped by uid. A pod that asks
  // for no ports never conflicts.
  static bool PortsTaken(const std::set<std::pair<std::string, int>>& mine, const std::string& node,
                         const std::vector<json>& pods, const std::string& self_uid) {
    if (mine.empty()) return false;
    for (const auto& p : pods) {
      if (Uid(p) == self_uid || Terminal(p) || Str(At(p, "spec"), "nodeName") != node) continue;
      for (const auto& port : HostPorts(p))
        if (mine.contains(port)) return true;
    }
    return false;
  }

  // Each volume is checked against the node's labels and name. One without a required affinity can
  // be used from any node.
  static bool VolumesFit(const std::vector<Claim>& claims, const json& node) {
    for (const auto& c : claims) {
      const json& required = At(At(At(*c.pv, "spec"), "nodeAffinity"), "required");
      if (required.is_object() && !required.empty() && !MatchNodeSelector(required, node)) return false;
    }
    return true;
  }

  // Looks at the incoming pod's own terms. With a zone label as topology key, a matching pod on n1
  // also rules out n2 in the same zone; with the hostname label it rules out n1 alone.
  static bool AntiAffinityRejects(const json& pod, const json& node, const std::map<std::string, json>& nodes,
                                  const std::vector<json>& pods) {
    for (const auto& term : RequiredAntiAffinity(pod)) {
      const std::string key = Str(term, "topologyKey");
      for (const auto& other : pods) {
        const std::string on = Str(At(other, "spec"), "nodeName");
        if (Uid(other) == Uid(pod) || on.empty() || Terminal(other) || !nodes.contains(on)) continue;
        if (SameTopology(node, nodes.at(on), key) && TermSelects(term, Ns(pod), other)) return true;
      }
    }
    return false;
  }

  // The reverse check: terms of pods already placed, applied to the incoming pod. The namespace
  // passed is therefore the other pod's.
  static bool ExistingAntiAffinityRejects(const json& pod, const json& node, const std::map<std::string, json>& nodes,
                                          const std::vector<json>& pods) {
    for (const auto& other : pods) {
      const std::string on = Str(At(other, "spec"), "nodeName");
      if (Uid(other) == Uid(pod) || on.empty() || Terminal(other) || !nodes.contains(on)) continue;
      for (const auto& term : RequiredAntiAffinity(other))
        if (SameTopology(node, nodes.at(on), Str(term, "topologyKey")) && TermSelects(term, Ns(other), pod)) return true;
    }
    return false;
  }

  // ---- kubelet ----

  static int MgmtPort(const json& container) {
    // The first port named "mgmt-api-http" decides. If there is none, or its number is missing or
    // not positive, the port is 8080.
    for (const auto& p : Arr(container, "ports")) {
      if (Str(p, "name") != "mgmt-api-http") continue;
      const json& n = At(p, "containerPort");
      return n.is_number_integer() && n.get<int>() > 0 ? n.get<int>() : 8080;
    }
    return 8080;
  }

  // Admission of a pod that reached the node without the scheduler (its
  // nodeName set by whoever created it): the kubelet checks node affinity
  // and host ports itself and rejects what does not fit.
  static std::string Admit(const json& pod, const json& node, const std::vector<json>& pods,
                           const std::map<Key, PodRun>& runs) {
    // Affinity is tested before ports, so a pod that fails both is reported as "NodeAffinity".
    if (!PodFitsNodeAffinity(pod, node)) return "NodeAffinity";
    const auto mine = HostPorts(pod);
    for (const auto& p : pods) {
      if (Uid(p) == Uid(pod) || Terminal(p) || Str(At(p, "spec"), "nodeName") != ObjName(node)) continue;
      auto r = runs.find({Ns(p), ObjName(p)});
      // Makes list order matter: of two new pods set to one node with the same host port, the
      // first is admitted and enters runs_, and the second then gets "NodePorts".
      if (r == runs.end() || r->second.rejected) continue;  // only pods this kubelet runs
      for (const auto& port : HostPorts(p))
        if (mine.contains(port)) return "NodePorts";
    }
    return "";
  }

  void RunPod(Server& server, const json& pod, const json& node, const std::vector<json>& pods) {
    const Key key{Ns(pod), ObjName(pod)};
    auto it = runs_.find(key);
    if (it == runs_.end()) {
      if (Terminal(pod)) return;
      PodRun run;
      run.uid = Uid(pod);
      run.node = ObjName(node);
      const std::string reason = Admit(pod, node, pods, runs_);
      if (!reason.empty()) {
        run.rejected = true;
        runs_.emplace(key, std::move(run));
        json status = At(pod, "status");
        status["phase"] = "Failed";
        status["reason"] = reason;
        status["message"] = fmt::format("Pod was rejected: Predicate {} failed", reason);
        WriteStatus(server, pod, status);
        return;
      }
      run.ip = HostIP(node);
      if (run.ip.empty()) return;  // the kubelet cannot tell its host IP: nothing reported
      ApplyFsGroup(server, pod);
      run.admitted_at = Clock::now();
      run.start_time = NowRfc3339();
      for (const auto& c : Arr(At(pod, "spec"), "containers")) {
        if (Str(c, "name") == "cassandra") {
          run.has_mgmt = true;
          run.mgmt_port = MgmtPort(c);
        }
      }
      it = runs_.emplace(key, std::move(run)).first;
    }
    PodRun& run = it->second;
    if (run.rejected) return;

    const bool containers_started = Clock::now() - run.admitted_at >= options_.container_start;
    if (containers_started && run.started_at.empty()) run.started_at = NowRfc3339();
    if (containers_started && run.has_mgmt && !run.api && Clock::now() >= run.next_bind_try) {
      auto api = MgmtApi::Start(key.first + "/" + key.second, run.ip, run.mgmt_port, BehaviourOf(node), options_.mgmt_log);
      if (api) {
        run.api = std::move(*api);
        run.api_error.clear();
      } else {
        run.api_error = api.error().message;
        run.next_bind_try = Clock::now() + std::chrono::seconds(1);
      }
    }
    if (run.api) run.api->SetBehaviour(BehaviourOf(node));
    bool db_ready = false;
    if (run.api && run.api->DatabaseUp()) {
      if (!run.was_up) run.up_since = Clock::now();
      run.was_up = true;
      db_ready = Clock::now() - run.up_since >= options_.ready_delay;
    } else {
      run.was_up = false;
    }
    WriteStatus(server, pod, Status(pod, run, containers_started, db_ready));
  }

  // Builds the status from scratch out of the run, using the previous one only for the QoS class
  // and the transition times. Other old fields drop out.
  json Status(const json& pod, const PodRun& run, bool started, bool db_ready) const {
    const json& previous = At(pod, "status");
    json status = json::object();
    // Not derived from the run, so it would be lost if it were not carried over.
    if (previous.contains("qosClass")) status["qosClass"] = previous["qosClass"];
    status["hostIP"] = run.ip;
    status["hostIPs"] = json::array({{{"ip", run.ip}}});
    status["podIP"] = run.ip;
    status["podIPs"] = json::array({{{"ip", run.ip}}});
    status["startTime"] = run.start_time;

    const json& spec = At(pod, "spec");
    json inits = json::array();
    for (const auto& c : Arr(spec, "initContainers")) {
      json s = {{"name", Str(c, "name")}, {"image", Str(c, "image")}, {"imageID", ""}, {"restartCount", 0}};
      // Init containers are not timed one by one: they all run until the containers start, and all
      // count as completed from then on.
      if (started) {
        s["ready"] = true;
        s["started"] = false;
        s["state"] = {{"terminated",
                       {{"exitCode", 0}, {"reason", "Completed"}, {"startedAt", run.start_time},
                        {"finishedAt", run.started_at}}}};
      } else {
        s["ready"] = false;
        s["started"] = true;
        s["state"] = {{"running", {{"startedAt", run.start_time}}}};
      }
      s["lastState"] = json::object();
      inits.push_back(s);
    }
    std::vector<std::string> unready;
    json containers = json::array();
    for (const auto& c : Arr(spec, "containers")) {
      const std::string name = Str(c, "name");
      json s = {{"name", name}, {"image", Str(c, "image")}, {"imageID", ""}, {"lastState", json::object()}};
      // Only this container depends on the MgmtApi; the others run and are ready as soon as the
      // containers have started.
      const bool mgmt = run.has_mgmt && name == "cassandra";
      bool running = started, ready = false;
      int restarts = 0;
      if (!started) {
        s["state"] = {{"waiting", {{"reason", "PodInitializing"}}}};
      } else if (mgmt && !run.api) {
        running = false;
        s["state"] = {{"waiting", {{"reason", "CrashLoopBackOff"}, {"message", run.api_error}}}};
      } else {
        s["state"] = {{"running", {{"startedAt", run.started_at}}}};
        restarts = run.restarts;
        if (run.restarts > 0) {
          // The previous instance is reported as ending at the moment the current one started,
          // since a restart records a single time.
          s["lastState"] = {{"terminated",
                             {{"exitCode", 255}, {"reason", "Unknown"}, {"startedAt", run.last_started_at},
                              {"finishedAt", run.started_at}}}};
        }
        // Only the database container has something behind its readiness probe.
        ready = mgmt ? db_ready : true;
      }
      s["restartCount"] = restarts;
      s["started"] = running;
      s["ready"] = ready;
      if (!ready) unready.push_back(name);
      containers.push_back(s);
    }
    if (!inits.empty()) status["initContainerStatuses"] = inits;
    status["containerStatuses"] = containers;
    status["phase"] = started ? "Running" : "Pending";

    // Joined with spaces: unready containers a and b give "[a b]".
    const std::string names = fmt::format("[{}]", fmt::join(unready, " "));
    // The conditions are set in the same order each time, because WriteStatus compares the array
    // element by element and another order would count as a change.
    SetCondition(status, previous, {{"type", "PodReadyToStartContainers"}, {"status", "True"}});
    if (started) {
      SetCondition(status, previous, {{"type", "Initialized"}, {"status", "True"}});
    } else {
      std::vector<std::string> init_names;
      for (const auto& c : Arr(spec, "initContainers")) init_names.push_back(Str(c, "name"));
      SetCondition(status, previous,
                   {{"type", "Initialized"}, {"status", "False"}, {"reason", "ContainersNotInitialized"},
                    {"message", fmt::format("containers with incomplete status: [{}]", fmt::join(init_names, " "))}});
    }
    // Pod readiness follows from the containers alone, so Ready and ContainersReady always have
    // the same status here.
    if (unready.empty()) {
      SetCondition(status, previous, {{"type", "Ready"}, {"status", "True"}});
      SetCondition(status, previous, {{"type", "ContainersReady"}, {"status", "True"}});
    } else {
      const std::string message = "containers with unready status: " + names;
      SetCondition(status, previous,
                   {{"type", "Ready"}, {"status", "False"}, {"reason", "ContainersNotReady"}, {"message", message}});
      SetCondition(status, previous,
                   {{"type", "ContainersReady"}, {"status", "False"}, {"reason", "ContainersNotReady"},
                    {"message", message}});
    }
    SetCondition(status, previous, {{"type", "PodScheduled"}, {"status", "True"}});
    return status;
  }

  NodeOptions options_;
  // Guards the maps below: Tick holds it while it works, and MgmtCalls takes it to read them.
  mutable std::mutex mu_;
  std::map<Key, PodRun> runs_;
  // Calls of ended runs, one record per pod name, kept so that they can still be read after the
  // pod is gone.
  std::map<Key, std::vector<MgmtCall>> finished_calls_;
  // The highest restart counter handled for each node; a node not seen before starts at 0.
  std::map<std::string, long long> restarts_seen_;
  std::deque<json> pvs_;  // volumes read for one scheduling decision
};

}  // namespace

std::unique_ptr<NodeAgents> MakeNodeAgents(NodeOptions options) { return std::make_unique<Agents>(std::move(options)); }

// Without a configured behaviour the default one is used. A bad one ends the function before any
// controller is added.
Result<void> Server::StartNodes() {
  NodeOptions o;
  if (!options_.mgmt_api.empty()) o.mgmt = TRY(ParseMgmtBehaviour(options_.mgmt_api));
  o.mgmt_log = options_.mgmt_log;
  auto agents = MakeNodeAgents(std::move(o));
  // Taken before the move, after which agents no longer owns the object. The pointer only borrows
  // it.
  nodes_ = agents.get();
  AddController(std::move(agents));
  return {};
}

}  // namespace lumadm::kubesim
