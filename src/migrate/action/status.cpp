/*
 * Turns what the API server holds about an import into a report of how far it has come and what to
 * run next. Status::Read fetches the record first, then the objects found through it, into a
 * StatusWorld; BuildStatusReport judges that world without further requests, and StatusJson
 * renders the result. The judging steps pass one StatusReport along and depend on their order: the
 * node rows yield the racks, the moved count and the inconsistencies, the racks yield the
 * StatefulSets, these decide the stage, and the stage decides the next step.
 */
#include "migrate/action/status.h"

#include <functional>
#include <map>
#include <set>

#include <fmt/format.h>

#include "kube/discovery.h"
#include "kube/kinds.h"
#include "migrate/finish/finisher.h"
#include "migrate/node/identify.h"
#include "migrate/pods/judge.h"
#include "migrate/pods/labels.h"
#include "migrate/pods/names.h"
#include "migrate/pods/reads.h"
#include "migrate/pods/template.h"
#include "migrate/record/record.h"
#include "migrate/storage/storage.h"
#include "util/json.h"
#include "util/names.h"

namespace lumadm::migrate::action {

using nlohmann::json;

// These names are the values of "stage" in the JSON output, so a changed spelling changes what its
// readers see. The switch has no default, which lets a compiler warn about a stage added without a
// name.
std::string_view StageName(Stage stage) {
  switch (stage) {
    case Stage::kInitialized: return "initialized";
    case Stage::kMovingNodes: return "moving-nodes";
    case Stage::kReadyToCommit: return "ready-to-commit";
    case Stage::kCommitting: return "committing";
    case Stage::kCommitted: return "committed";
    case Stage::kInconsistent: return "inconsistent";
  }
  // Reached only by a value outside the listed enumerators, such as one made by a cast.
  return "unknown";
}

// The form StatusJson writes as "step"; StepText below words the same steps for people. A new step
// needs an entry in both.
std::string_view StepName(NodeStep step) {
  switch (step) {
    case NodeStep::kOnHost: return "on-host";
    case NodeStep::kVolumesMade: return "volumes-made";
    case NodeStep::kPodCreated: return "pod-created";
    case NodeStep::kWaitingForStart: return "waiting-for-start";
    case NodeStep::kRunning: return "running";
    case NodeStep::kMoved: return "moved";
    case NodeStep::kAdopted: return "adopted";
  }
  return "unknown";
}

std::string_view StepText(NodeStep step) {
  switch (step) {
    case NodeStep::kOnHost: return "on its host";
    case NodeStep::kVolumesMade: return "volumes made";
    case NodeStep::kPodCreated: return "pod created";
    case NodeStep::kWaitingForStart: return "waiting to be started";
    case NodeStep::kRunning: return "running in its pod, not yet marked";
    case NodeStep::kMoved: return "moved";
    case NodeStep::kAdopted: return "adopted by its StatefulSet";
  }
  return "unknown";
}

namespace {

// Returns a reference into obj, or to the static empty string when the name is missing or no
// string. The caller must keep obj alive as long as it uses the result, so a temporary must not be
// passed if the reference is kept.
const std::string& Name(const json& obj) {
  static const std::string none;
  const json* n = lumadm::json::At(obj, {"metadata", "name"});
  return n != nullptr && n->is_string() ? n->get_ref<const std::string&>() : none;
}

// A missing label and an empty one both come back as "", so callers cannot tell them apart.
std::string Label(const json& obj, const char* key) {
  const json* labels = lumadm::json::At(obj, {"metadata", "labels"});
  return labels != nullptr ? lumadm::json::StringOr(*labels, key) : "";
}

bool OwnedByStatefulSet(const json& pod) {
  const json* owners = lumadm::json::At(pod, {"metadata", "ownerReferences"});
  if (owners == nullptr || !owners->is_array()) return false;
  // An owner counts only when it is marked as the controller: Kubernetes allows several owner
  // references, but at most one managing controller. This is what separates an adopted pod from
  // one that is merely moved.
  for (const auto& o : *owners)
    if (lumadm::json::StringOr(o, "kind") == "StatefulSet" && lumadm::json::BoolOr(o, "controller", false))
      return true;
  return false;
}

// The Kubernetes node a local volume is pinned to (its hostname term).
std::string PinnedNode(const json& pv) {
  const json* terms = lumadm::json::At(pv, {"spec", "nodeAffinity", "required", "nodeSelectorTerms"});
  if (terms == nullptr || !terms->is_array()) return "";
  // The first hostname expression with a string as its first value decides; further values and
  // terms are not looked at, nor is the operator. A volume without such an expression gives "",
  // which JudgeStorage shows as "(none)".
  for (const auto& term : *terms) {
    const json* exprs = lumadm::json::Member(term, "matchExpressions");
    if (exprs == nullptr || !exprs->is_array()) continue;
    for (const auto& e : *exprs) {
      const json* values = lumadm::json::Member(e, "values");
      if (lumadm::json::StringOr(e, "key") == pods::kHostnameLabel && values != nullptr && values->is_array() &&
          !values->empty() && (*values)[0].is_string())
        return (*values)[0].get<std::string>();
    }
  }
  return "";
}

bool EndsWithPod(const std::string& name, const std::string& pod) {
  // The dash test stops a pod's name from matching inside a longer one. With pod "c-sts-1" (7
  // characters), "data-c-sts-1" (12) has its dash at index 12 - 7 - 1 = 4 and matches;
  // "data-abc-sts-1" has a "b" before the suffix and does not. The size test comes first because
  // equal lengths would make the index wrap below zero.
  return name.size() > pod.size() && name.ends_with(pod) && name[name.size() - pod.size() - 1] == '-';
}

// What `import commit` waits for, judged as it judges it; a set that
// cannot be judged (a field of another type) is not settled.
RackSet JudgeStatefulSet(const json& sts, RackSet set) {
  // The set arrives as a copy with its rack and name filled in; only what the object itself tells
  // is added, so those two stay as the caller chose them.
  set.exists = true;
  const json* spec_replicas = lumadm::json::At(sts, {"spec", "replicas"});
  set.replicas = spec_replicas != nullptr && spec_replicas->is_number_integer() ? spec_replicas->get<int64_t>() : 0;
  const json* ready = lumadm::json::At(sts, {"status", "readyReplicas"});
  // Kubernetes may leave readyReplicas out while no replica is ready, so a missing field counts as
  // 0; a negative number is raised to 0 too.
  set.ready_replicas = ready != nullptr && ready->is_number_integer() ? std::max<int64_t>(ready->get<int64_t>(), 0) : 0;
  set.settled = pods::StatefulSetSettled(sts).value_or(false);
  return set;
}

std::string Join(const std::vector<std::string>& parts) {
  std::string out;
  for (const auto& p : parts) out += (out.empty() ? "" : ", ") + p;
  return out;
}

}  // namespace

namespace {

// What the record says that import add would refuse (a record edited by
// hand), shown here too.
void JudgeRecord(const StatusWorld& world, std::vector<std::string>& inconsistencies) {
  const apis::ClusterConfigSpec& rec = world.record;
  std::set<std::string> kube_node_names;
  // The node list is absent when the user may not list Nodes. The set then stays empty, and the
  // existence check below has to be skipped, or every recorded Kubernetes node would be reported
  // as missing.
  if (world.kube_nodes)
    for (const auto& k : *world.kube_nodes) kube_node_names.insert(Name(k));
  std::map<std::string, std::string> seen_ids, seen_pods;
  for (const auto& n : rec.node_infos) {
    const std::string pod = pods::GetPodName(rec, n);
    // emplace keeps the first address seen, so later duplicates are each reported against it: one
    // host ID on nodes A, B and C gives "A and B", then "A and C".
    if (auto [it, fresh] = seen_ids.emplace(n.host_id, n.address); !fresh)
      inconsistencies.push_back(
          fmt::format("the record lists host ID {} twice (nodes {} and {})", n.host_id, it->second, n.address));
    // Two entries with the same address and the same pod name are left out here, since the message
    // is about two different nodes colliding. If they share the host ID as well, the check above
    // has reported them.
    if (auto [it, fresh] = seen_pods.emplace(pod, n.address); !fresh && it->second != n.address)
      inconsistencies.push_back(fmt::format("nodes {} and {} of the record have one pod name {} (same rack and "
                                            "ordinal)",
                                            it->second, n.address, pod));
    if (n.rack.empty()) inconsistencies.push_back(fmt::format("node {} has an empty rack in the record", n.address));
    if (n.kube_node.empty())
      inconsistencies.push_back(fmt::format("node {} has no Kubernetes node in the record", n.address));
    else if (world.kube_nodes && !kube_node_names.contains(n.kube_node))
      inconsistencies.push_back(
          fmt::format("the Kubernetes node {} recorded for node {} does not exist", n.kube_node, n.address));
  }
}

// The claims and volumes of one node: pinned and bound as import add makes
// them. Whether it has any claims.
bool JudgeStorage(const StatusWorld& world, const apis::NodeInfo& n, const NodeRow& row,
                  std::vector<std::string>& inconsistencies) {
  const std::string who = fmt::format("node {} ({})", n.address, row.pod);
  bool has_claims = false;
  for (const auto& c : world.claims) {
    // Claims are matched by name alone, as the listing covers the namespace without a selector.
    if (!EndsWithPod(Name(c), row.pod)) continue;
    has_claims = true;
    std::string selected;
    if (const json* a = lumadm::json::At(c, {"metadata", "annotations"}); a != nullptr)
      selected = lumadm::json::StringOr(*a, "volume.kubernetes.io/selected-node");
    // A claim without the annotation has not selected a node and is no inconsistency; only a
    // different choice is.
    if (!selected.empty() && selected != n.kube_node)
      inconsistencies.push_back(
          fmt::format("claim {} of {} selects Kubernetes node {}, not {}", Name(c), who, selected, n.kube_node));
    // import add refuses a claim bound elsewhere: the pod would start on
    // another volume's folder.
    if (const json* bound = lumadm::json::At(c, {"spec", "volumeName"});
        bound != nullptr && bound->is_string() && !bound->get<std::string>().empty() &&
        bound->get<std::string>() != "pvc-" + Name(c))
      inconsistencies.push_back(fmt::format("claim {} of {} is bound to the volume {}, not to its own pvc-{}", Name(c),
                                            who, bound->get<std::string>(), Name(c)));
  }
  for (const auto& v : world.volumes) {
    if (!EndsWithPod(Name(v), row.pod)) continue;
    std::string pinned = PinnedNode(v);
    // An unpinned volume is reported as well, since "" differs from the recorded node. When the
    // record names no node either, both are empty and nothing is added here; JudgeRecord has
    // already reported the empty field.
    if (pinned != n.kube_node)
      inconsistencies.push_back(fmt::format("volume {} of {} points at Kubernetes node {}, not {}", Name(v), who,
                                            pinned.empty() ? "(none)" : pinned, n.kube_node));
  }
  // Only claims count: a node with volumes but no claim yet still reads as on its host.
  return has_claims;
}

// One node's row: its step, judged from its claims and its pod (`pod`, null
// when none of its name exists) as the commands judge them.
NodeRow JudgeNode(const StatusWorld& world, const apis::NodeInfo& n, const json* pod,
                  std::vector<std::string>& inconsistencies) {
  const apis::ClusterConfigSpec& rec = world.record;
  NodeRow row{.address = n.address,
              .host_id = n.host_id,
              .rack = n.rack,
              .ordinal = n.ordinal,
              .kube_node = n.kube_node,
              .pod = pods::GetPodName(rec, n),
              .migrated = n.migrated};
  // Runs before the pod is looked at, so that wrong claims and volumes are reported for nodes
  // without a pod too.
  const bool has_claims = JudgeStorage(world, n, row, inconsistencies);
  if (pod == nullptr) {
    if (n.migrated) {
      // The step follows the record's mark even though no pod backs it. The inconsistency added
      // next forces the inconsistent stage, where NextStep finds this row and advises the
      // rollback.
      row.step = NodeStep::kMoved;
      inconsistencies.push_back(
          fmt::format("node {} ({}) is marked moved in the record but has no pod", n.address, row.pod));
    } else {
      row.step = has_claims ? NodeStep::kVolumesMade : NodeStep::kOnHost;
    }
    return row;
  }
  row.pod_exists = true;
  row.node_state = Label(*pod, pods::kNodeStateLabel);
  // Both judgements can fail on a malformed pod. The failure becomes an inconsistency and the
  // answer counts as false, so one bad pod does not cost the user the whole report.
  auto ready = pods::PodReady(*pod);
  auto running = pods::ServerRunning(*pod);
  if (!ready) inconsistencies.push_back(ready.error().message);
  if (!running) inconsistencies.push_back(running.error().message);
  row.ready = ready.value_or(false);
  // Judged as import add and rollback judge it: labels, node and claim.
  if (std::string why = PodMismatch(*pod, rec, n, pods::ClaimName(storage::kDataVolumeName, rec, n)); !why.empty())
    inconsistencies.push_back(fmt::format("pod {} of node {} is not this node's: {}", row.pod, n.address, why));
  // The record's mark is tested before the pod's own state: a moved node stays moved while its
  // database is down, and only such a row can get the down flag.
  if (n.migrated) {
    row.step = OwnedByStatefulSet(*pod) ? NodeStep::kAdopted : NodeStep::kMoved;
    // What import start would start; a pod whose container does not run
    // is not its to heal.
    row.down = pods::StartableWhileDown(*pod).value_or(false);
  } else if (row.node_state == pods::kNodeStateStarted || row.ready) {
    // Ready without the label: the start went through and the run stopped
    // before labelling it.
    row.step = NodeStep::kRunning;
  } else {
    // Neither labelled as started nor ready: a running server container means the pod waits for
    // the start command, anything else that the pod merely exists.
    row.step = running.value_or(false) ? NodeStep::kWaitingForStart : NodeStep::kPodCreated;
  }
  return row;
}

// The commit's objects: one StatefulSet per rack, named as `import commit`
// names it, the LumidorCluster and the CassandraDatacenter.
void JudgeCommit(const StatusWorld& world, StatusReport& r) {
  // The map holds pointers into world.statefulsets, which must stay unchanged while it is in use.
  std::map<std::string, const json*> sets_by_name;
  for (const auto& s : world.statefulsets) sets_by_name[Name(s)] = &s;
  for (const auto& rack : r.racks) {
    RackSet set{.rack = rack, .name = pods::StatefulSetName(world.record.cluster, world.record.datacenter, rack)};
    if (auto s = sets_by_name.find(set.name); s != sets_by_name.end()) set = JudgeStatefulSet(*s->second, set);
    // Added even when no such StatefulSet exists, so the list has one entry per rack and its size
    // is the total in the "committing" text.
    r.statefulsets.push_back(std::move(set));
  }
  r.lumidor_cluster = world.lumidor_cluster.has_value();
  r.datacenter_exists = world.datacenter.has_value();
  r.datacenter_ready = world.datacenter && pods::DatacenterReady(*world.datacenter);
}

// The stage: the first rule that holds.
void JudgeStage(StatusReport& r) {
  size_t settled = 0;
  bool any_set = false;
  for (const auto& s : r.statefulsets) {
    any_set = any_set || s.exists;
    if (s.settled) ++settled;
  }
  bool started = false;
  // A single node past the first step, even one with nothing but claims, makes the import count as
  // moving nodes.
  for (const auto& row : r.nodes) started = started || row.step != NodeStep::kOnHost;
  const size_t problems = r.inconsistencies.size();
  struct Rule {
    bool holds;
    Stage stage;
    std::string text;
  };
  // The order carries meaning. One inconsistency outranks even a finished commit, and any object
  // of the commit outranks the node counts. The test for recorded nodes keeps an empty record,
  // where 0 of 0 are moved, from reading as ready to commit. With 3 nodes recorded, 1 moved and no
  // commit object, the text is "moving nodes (1 of 3 moved)". The last rule holds unconditionally,
  // so a stage is set in every case.
  const Rule rules[] = {
      {problems > 0, Stage::kInconsistent,
       fmt::format("something is wrong ({} {})", problems, problems == 1 ? "inconsistency" : "inconsistencies")},
      {r.datacenter_ready, Stage::kCommitted, "committed (the CassandraDatacenter is Ready)"},
      {any_set || r.lumidor_cluster, Stage::kCommitting,
       fmt::format("committing ({} of {} StatefulSets settled)", settled, r.statefulsets.size())},
      {r.nodes_recorded > 0 && r.nodes_moved == r.nodes_recorded, Stage::kReadyToCommit, "ready to commit"},
      {started, Stage::kMovingNodes, fmt::format("moving nodes ({} of {} moved)", r.nodes_moved, r.nodes_recorded)},
      {true, Stage::kInitialized, "initialized"},
  };
  for (const Rule& rule : rules) {
    if (!rule.holds) continue;
    r.stage = rule.stage;
    r.stage_text = rule.text;
    return;
  }
}

// What to do next: the first rule that holds.
std::string NextStep(const StatusReport& r) {
  const std::string& ns = r.namespace_;
  std::vector<std::string> down, not_running;
  for (const auto& row : r.nodes) {
    // The two lists do not overlap: import start can help the pods in the first, while those in
    // the second need their container to run first.
    if (row.down) down.push_back(row.pod);
    // Moved, not ready, and nothing for import start to start.
    if (row.migrated && row.pod_exists && !row.ready && !row.down) not_running.push_back(row.pod);
  }
  // The first node marked moved without a pod.
  const NodeRow* lost = nullptr;
  for (const auto& row : r.nodes)
    if (lost == nullptr && row.migrated && !row.pod_exists) lost = &row;
  // A node half-way through its move is finished first, on its own host;
  // else the first not moved.
  const NodeRow* next_node = nullptr;
  for (const auto& row : r.nodes)
    if (next_node == nullptr && !row.migrated && row.step != NodeStep::kOnHost) next_node = &row;
  // Finds something only if the loop above did not, since both stop assigning once next_node is
  // set. Record order decides among equals.
  for (const auto& row : r.nodes)
    if (next_node == nullptr && !row.migrated) next_node = &row;

  const bool inconsistent = r.stage == Stage::kInconsistent;
  // The text is a function so that only the chosen rule's is built. Built eagerly, the texts would
  // dereference lost or next_node while null, or take the front of an empty list.
  struct Rule {
    bool holds;
    std::function<std::string()> text;
  };
  const Rule rules[] = {
      {inconsistent && lost != nullptr,
       [&] {
         return fmt::format("run \"lumadm import rollback -n {}\" on host {}: its node is marked moved but its pod "
                            "is gone, and the rollback brings it back to its host (then \"lumadm import add\" moves "
                            "it again)",
                            ns, lost->address);
       }},
      {inconsistent,
       [] { return std::string("resolve the inconsistencies listed, then run \"lumadm import status\" again"); }},
      {r.stage == Stage::kCommitted, [] { return std::string("nothing: the import is complete"); }},
      {!down.empty(),
       [&] {
         return fmt::format("run \"lumadm import start -n {}\" to start the pods that are down: {}", ns, Join(down));
       }},
      {!not_running.empty() && r.stage != Stage::kCommitting,
       [&] {
         // The message lists all the pods concerned, but the kubectl command names just the first,
         // so that it can be pasted as it stands.
         return fmt::format("wait until the server container of {} runs again (\"kubectl describe pod -n {} {}\" "
                            "says why it does not), then run \"lumadm import status -n {}\" again",
                            Join(not_running), ns, not_running.front(), ns);
       }},
      {r.stage == Stage::kCommitting,
       [&] {
         return fmt::format("wait for the StatefulSets and the CassandraDatacenter to become ready; if \"lumadm "
                            "import commit\" stopped, run \"lumadm import commit -n {}\" again",
                            ns);
       }},
      {r.stage == Stage::kReadyToCommit, [&] { return fmt::format("run \"lumadm import commit -n {}\"", ns); }},
      {next_node == nullptr,
       [&] { return fmt::format("the record lists no nodes: run \"lumadm import init -n {}\" again", ns); }},
      {true,
       [&] {
         // next_node is set here, as the rule before takes the null case. That case means an empty
         // record: had all of several nodes been moved, the stage would be ready to commit or one
         // of those ruled on earlier. "again" appears for a node already part of the way through
         // its move.
         return fmt::format("run \"lumadm import add -n {}\" {}on host {} (Kubernetes node {})", ns,
                            next_node->step == NodeStep::kOnHost ? "" : "again ", next_node->address,
                            next_node->kube_node.empty() ? "(none)" : next_node->kube_node);
       }},
  };
  for (const Rule& rule : rules)
    if (rule.holds) return rule.text();
  return "";
}

}  // namespace

StatusReport BuildStatusReport(const StatusWorld& world) {
  const apis::ClusterConfigSpec& rec = world.record;
  StatusReport r;
  r.namespace_ = world.namespace_;
  r.cluster = rec.cluster;
  r.datacenter = rec.datacenter;
  r.server_type = rec.server_type;
  r.server_version = rec.server_version;
  r.nodes_recorded = rec.node_infos.size();

  // Record problems are listed first, then those of each node in record order, then stray pods.
  JudgeRecord(world, r.inconsistencies);
  std::map<std::string, const json*> pods_by_name;
  for (const auto& p : world.pods) pods_by_name[Name(p)] = &p;
  std::set<std::string> claimed_pods;
  for (const auto& n : rec.node_infos) {
    // Keeps each rack once, in the order the record first names it; JudgeCommit lists the
    // StatefulSets in that same order.
    if (std::find(r.racks.begin(), r.racks.end(), n.rack) == r.racks.end()) r.racks.push_back(n.rack);
    auto pod = pods_by_name.find(pods::GetPodName(rec, n));
    r.nodes.push_back(JudgeNode(world, n, pod == pods_by_name.end() ? nullptr : pod->second, r.inconsistencies));
    claimed_pods.insert(r.nodes.back().pod);
    // Counts the record's marks, not the pods: a node marked moved whose pod is gone still counts.
    if (n.migrated) ++r.nodes_moved;
  }
  for (const auto& p : world.pods)
    if (!claimed_pods.contains(Name(p)))
      r.inconsistencies.push_back(fmt::format("pod {} has no entry in the record", Name(p)));

  // These three must follow the loops above and keep this order: the sets need all racks, the
  // stage needs the sets and the complete list of inconsistencies, and the next step needs the
  // stage.
  JudgeCommit(world, r);
  JudgeStage(r);
  r.next = NextStep(r);
  return r;
}

json StatusJson(const StatusReport& r) {
  // Created as an array so that a record without nodes yields [] rather than null; the same holds
  // for the sets below.
  json nodes = json::array();
  for (const auto& n : r.nodes)
    nodes.push_back({{"address", n.address},
                     {"hostId", n.host_id},
                     {"rack", n.rack},
                     {"ordinal", n.ordinal},
                     {"kubeNode", n.kube_node},
                     {"pod", n.pod_exists ? json(n.pod) : json(nullptr)},
                     {"step", StepName(n.step)},
                     {"migrated", n.migrated},
                     {"ready", n.ready},
                     {"nodeState", n.node_state.empty() ? json(nullptr) : json(n.node_state)},
                     {"down", n.down}});
  json sets = json::array();
  for (const auto& s : r.statefulsets)
    sets.push_back({{"rack", s.rack},
                    {"name", s.name},
                    {"exists", s.exists},
                    {"settled", s.settled},
                    {"replicas", s.replicas},
                    {"readyReplicas", s.ready_replicas}});
  return {{"namespace", r.namespace_},
          {"cluster",
           {{"name", r.cluster},
            {"datacenter", r.datacenter},
            {"serverType", r.server_type},
            {"serverVersion", r.server_version},
            {"racks", r.racks},
            {"nodesRecorded", r.nodes_recorded},
            {"nodesMoved", r.nodes_moved}}},
          {"stage", StageName(r.stage)},
          {"stageText", r.stage_text},
          {"commit",
           {{"statefulSets", sets},
            {"lumidorCluster", r.lumidor_cluster},
            {"datacenterExists", r.datacenter_exists},
            {"datacenterReady", r.datacenter_ready}}},
          {"nodes", nodes},
          {"next", r.next},
          {"inconsistencies", r.inconsistencies}};
}

namespace {

// An object that is absent, or whose kind this cluster does not serve yet
// (the platform's kinds before it is installed), is no object.
Result<std::optional<json>> GetOptional(kube::Client& client, const kube::Kind& kind, const std::string& name) {
  auto got = client.Get(kind, name);
  if (got) return std::optional<json>(std::move(*got));
  if (IsNotFound(got.error()) || kube::IsNoKindMatch(got.error()))
    return std::optional<json>();
  // Any other failure, a missing right for instance, is passed on: taken for an absent object, it
  // could make a running commit look as if it had not begun.
  return FailWrap(fmt::format("reading {} {}", kind.kind, name), got.error());
}

Result<std::vector<json>> Items(kube::Client& client, const kube::Kind& kind, const std::string& selector = "") {
  auto listed = client.Items(kind, selector);
  if (!listed) return FailWrap(fmt::format("reading {}s", kind.kind), listed.error());
  return listed;
}

}  // namespace

// Each read is a request of its own and no lock is taken here, so a command running meanwhile can
// leave the world with objects from slightly different moments.
Result<StatusWorld> Status::Read() {
  StatusWorld w;
  w.namespace_ = client_.Namespace();
  auto rec = record::ReadClusterConfig(client_);
  // Only a missing record means that no import was begun; other failures get their own message
  // below, so that nobody is told to run init because of, say, a lost connection.
  if (!rec && IsNotFound(rec.error()))
    return Failf("namespace \"{}\" holds no import: it has no record {} (run \"lumadm import init -n {}\" on a "
                 "host of the cluster first)",
                 w.namespace_, apis::kClusterConfigName, w.namespace_);
  if (!rec) return FailWrap("reading the import record", rec.error());
  w.record = std::move(rec->spec);
  // Built from the record, which is why that is read first. It narrows the pods and StatefulSets
  // to this datacenter; volumes and claims are listed without it and matched to nodes by name in
  // JudgeStorage.
  const std::string selector = pods::DatacenterSelector(w.record.cluster, w.record.datacenter);
  w.pods = TRY(Items(client_, kube::kinds::Pod, selector));
  w.volumes = TRY(Items(client_, kube::kinds::PersistentVolume));
  w.claims = TRY(Items(client_, kube::kinds::PersistentVolumeClaim));
  w.statefulsets = TRY(Items(client_, kube::kinds::StatefulSet, selector));
  TRY(AddLumidorClusterKinds(client_));
  // The objects are looked up under the DNS-safe form of the recorded names, as Kubernetes does
  // not accept names with spaces or capitals.
  w.lumidor_cluster = TRY(GetOptional(client_, kLumidorClusterKind, DNSSafeName(w.record.cluster)));
  w.datacenter = TRY(GetOptional(client_, kube::kinds::CassandraDatacenter, DNSSafeName(w.record.datacenter)));
  // A user who may not list Nodes still gets the report, without that check.
  if (auto nodes = Items(client_, kube::kinds::Node); nodes)
    w.kube_nodes = std::move(*nodes);
  else if (nodes.error().reason != "Forbidden")
    return Fail(nodes.error());
  return w;
}

// A failed read ends the run with its error, so no report is built from a half-read world; the
// list of Nodes, when forbidden, is the one part that may be absent.
Result<StatusReport> Status::Run() { return BuildStatusReport(TRY(Read())); }

}  // namespace lumadm::migrate::action
