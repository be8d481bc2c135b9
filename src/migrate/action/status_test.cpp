/*
 * Checks how the import status report is judged, first on worlds made in memory and then against a
 * simulated Kubernetes API. The helpers at the top build a record and the pods, claims, volumes
 * and StatefulSets that go with it, several through the builders the import itself uses, and Moved
 * joins them into a consistent world. The table tests change one such world per case, pass it to
 * BuildStatusReport and compare stage, steps, next step and inconsistencies. The fixture at the
 * end stores a record and pods in the simulator, runs Status and inspects the requests it sent.
 */
#include "migrate/action/status.h"

#include <functional>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "migrate/finish/finisher.h"
#include "migrate/pods/labels.h"
#include "migrate/pods/names.h"
#include "migrate/pods/template.h"
#include "migrate/storage/storage.h"
#include "migrate/record/record.h"
#include "tests/support/kubesim.h"
#include "util/names.h"

namespace lumadm::migrate::action {
namespace {

using nlohmann::json;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

apis::ClusterConfigSpec Record(int nodes = 4) {
  apis::ClusterConfigSpec spec{.cluster = "Test Cluster", .server_type = "kelva", .server_version = "6.8.25",
                               .datacenter = "dc1"};
  for (int i = 0; i < nodes; ++i)
    spec.node_infos.push_back({.address = fmt::format("10.0.{}.{}", i / 250, i % 250 + 1),
                               .host_id = fmt::format("h{}", i),
                               .rack = i % 2 == 0 ? "rack1" : "rack2",
                               .ordinal = std::to_string(i / 2),
                               .kube_node = fmt::format("node{}", i)});
  return spec;
}

// The pod `import add` makes for node i, by its own builders, in the given
// state.
json Pod(const apis::ClusterConfigSpec& rec, int i, const std::string& state, bool running, bool ready) {
  const auto& n = rec.node_infos[i];
  const json images = {{"images", {{"system-logger", "lumidor/system-logger:v1"}, {"config-builder", "lumidor/cb:1"}}},
                       {"defaults", {{"kelva", {{"repository", "lumidor/kelva-mgmt-api"}}}}}};
  // Using the real builder keeps the labels, name and node assignment in step with what the report
  // compares a pod against.
  auto built = pods::BuildPod({.namespace_ = "imp", .cluster = rec, .node = n, .image_config = images});
  EXPECT_TRUE(built) << built.error().message;
  // A failed build is recorded by the expectation above, and the empty object lets the helper go
  // on and return a value, since a fatal assertion cannot be used in a function that returns one.
  json pod = built.value_or(json::object());
  // The claim name is derived from the same record entry, so the pod points at the claim that
  // Claim makes for node i. The case of a pod on another claim overwrites the name in the first of
  // these volumes.
  pod["spec"]["volumes"] = pods::BuildVolumes(pods::ClaimName(storage::kDataVolumeName, rec, n));
  pod["metadata"]["labels"][pods::kNodeStateLabel] = state;
  pod["status"] = {{"phase", "Running"}};
  // With running false there is no container status at all, and the ready argument then has no
  // effect.
  if (running)
    pod["status"]["containerStatuses"] =
        json::array({{{"name", pods::kServerContainer}, {"ready", ready}, {"state", {{"running", json::object()}}}}});
  return pod;
}

// Node i's data claim and volume as `import add` makes them; the claim
// selecting `selected`, the volume pinned to `pinned` when given.
json Claim(const apis::ClusterConfigSpec& rec, int i, const std::string& selected = "") {
  // The storage manager is given a pointer to this local copy, which therefore has to live until
  // the claim is built.
  apis::NodeInfo node = rec.node_infos[i];
  storage::StorageManager m{.targetNode = &node, .clusterConfig = &rec, .Namespace = "imp"};
  json claim = m.createPVC(std::string(storage::kDataVolumeName));
  // Kubernetes' scheduler writes this annotation when a claim waits for its first consumer.
  // Without a selected node the claim stays just as createPVC made it.
  if (!selected.empty()) claim["metadata"]["annotations"]["volume.kubernetes.io/selected-node"] = selected;
  return claim;
}

// The node to pin to is passed in and not taken from the record, so a case can pin node 1's volume
// to node3 while the record says node1.
json Volume(const apis::ClusterConfigSpec& rec, int i, const std::string& pinned) {
  apis::NodeInfo node = rec.node_infos[i];
  storage::StorageManager m{.targetNode = &node, .clusterConfig = &rec, .Namespace = "imp", .nodeHostname = pinned};
  return m.createPV(std::string(storage::kDataVolumeName), "/var/lib/cassandra/data");
}

// An unsettled set differs from a settled one in readyReplicas alone: generation, revisions and
// the other counts agree in both. Set("rack2", 2, false) thus has 2 replicas, all current, and 0
// ready.
json Set(const std::string& rack, int replicas, bool settled) {
  json sts = {{"metadata", {{"name", "testcluster-dc1-" + rack + "-sts"}, {"generation", 1}}},
              {"spec", {{"replicas", replicas}}},
              {"status",
               {{"replicas", replicas},
                {"readyReplicas", settled ? replicas : 0},
                {"currentReplicas", replicas},
                {"updatedReplicas", replicas},
                {"observedGeneration", 1},
                {"currentRevision", "r1"},
                {"updateRevision", "r1"}}}};
  return sts;
}

// Works on a copy, so the caller has to store the result back. The owner is named "x", not after a
// real set, and the cases still expect the step adopted: the owner's kind and controller flag are
// enough.
json Adopted(json pod) {
  pod["metadata"]["ownerReferences"] = json::array({{{"kind", "StatefulSet"}, {"name", "x"}, {"controller", true}}});
  return pod;
}

// A world after `moved` nodes were moved (pods running, started, marked).
StatusWorld Moved(int moved, int nodes = 4) {
  // The record lists all the nodes whatever the value of moved; those from index moved onward have
  // no pod, claim or volume and are still on their hosts. kube_nodes stays unset, as for a user
  // who may not list Nodes.
  StatusWorld w{.namespace_ = "imp", .record = Record(nodes)};
  for (int i = 0; i < moved; ++i) {
    w.record.node_infos[i].migrated = true;
    w.pods.push_back(Pod(w.record, i, "Started", true, true));
    w.claims.push_back(Claim(w.record, i));
    w.volumes.push_back(Volume(w.record, i, w.record.node_infos[i].kube_node));
  }
  return w;
}

std::vector<std::string> Steps(const StatusReport& r) {
  std::vector<std::string> out;
  for (const auto& n : r.nodes) out.emplace_back(StepName(n.step));
  return out;
}

// Each world is a function, so it is built inside the loop under the case's trace, and a failing
// pod build is reported with the case's name.
TEST(StatusReportTest, StagesStepsAndNextStep) {
  struct Case {
    std::string name;
    std::function<StatusWorld()> world;
    Stage stage;
    std::string stage_text;
    std::vector<std::string> steps;
    std::string next;
  } cases[] = {
      {"after init", [] { return Moved(0); }, Stage::kInitialized, "initialized",
       {"on-host", "on-host", "on-host", "on-host"}, "run \"lumadm import add -n imp\" on host 10.0.0.1 (Kubernetes node node0)"},
      {"an add that stopped after the claims",
       [] {
         // Node 1 gets a claim but no pod, which is what tells volumes-made from on-host. The
         // expected next step therefore says to run add "again" on that host.
         auto w = Moved(1);
         w.claims.push_back(Claim(w.record, 1));
         return w;
       },
       Stage::kMovingNodes, "moving nodes (1 of 4 moved)", {"moved", "volumes-made", "on-host", "on-host"},
       "run \"lumadm import add -n imp\" again on host 10.0.0.2 (Kubernetes node node1)"},
      {"pods on their way",
       [] {
         // Nodes 1 to 3 show the three steps between a made pod and the mark in the record:
         // container not running, running but waiting to be started, and started and ready but not
         // marked. Next names node 1, the first of them in the record. Their claims are left out,
         // which must neither change the step nor count as an inconsistency.
         auto w = Moved(1);
         w.pods.push_back(Pod(w.record, 1, "Ready-to-Start", false, false));
         w.pods.push_back(Pod(w.record, 2, "Ready-to-Start", true, false));
         w.pods.push_back(Pod(w.record, 3, "Started", true, true));
         return w;
       },
       Stage::kMovingNodes, "moving nodes (1 of 4 moved)", {"moved", "pod-created", "waiting-for-start", "running"},
       "run \"lumadm import add -n imp\" again on host 10.0.0.2 (Kubernetes node node1)"},
      {"a moved pod down after a host restart",
       [] {
         // Node 1 is rack2's ordinal 0, hence the pod name in the expected text. Its container
         // runs without being ready, so starting it comes before moving nodes 2 and 3, which are
         // still on their hosts.
         auto w = Moved(2);
         w.pods[1] = Pod(w.record, 1, "Started", true, false);
         return w;
       },
       Stage::kMovingNodes, "moving nodes (2 of 4 moved)", {"moved", "moved", "on-host", "on-host"},
       "run \"lumadm import start -n imp\" to start the pods that are down: testcluster-dc1-rack2-sts-0"},
      // Not ready with its container not running: nothing for import start,
      // and nothing to commit yet.
      {"a moved pod whose container does not run",
       [] {
         // The stage follows the marks in the record, all four set, so it is ready to commit; the
         // next step looks at the pods as well and holds the commit back.
         auto w = Moved(4);
         w.pods[1] = Pod(w.record, 1, "Started", false, false);
         return w;
       },
       Stage::kReadyToCommit, "ready to commit", {"moved", "moved", "moved", "moved"},
       "wait until the server container of testcluster-dc1-rack2-sts-0 runs again (\"kubectl describe pod -n imp "
       "testcluster-dc1-rack2-sts-0\" says why it does not), then run \"lumadm import status -n imp\" again"},
      {"all moved", [] { return Moved(4); }, Stage::kReadyToCommit, "ready to commit",
       {"moved", "moved", "moved", "moved"}, "run \"lumadm import commit -n imp\""},
      {"committing",
       [] {
         // Pods 0 and 2 are all of rack1. With that set settled and rack2's present but having no
         // ready replicas, the count is 1 of 2.
         auto w = Moved(4);
         w.pods[0] = Adopted(w.pods[0]);
         w.pods[2] = Adopted(w.pods[2]);
         w.statefulsets = {Set("rack1", 2, true), Set("rack2", 2, false)};
         return w;
       },
       Stage::kCommitting, "committing (1 of 2 StatefulSets settled)", {"adopted", "moved", "adopted", "moved"},
       "wait for the StatefulSets and the CassandraDatacenter to become ready; if \"lumadm import commit\" stopped, "
       "run \"lumadm import commit -n imp\" again"},
      {"committed",
       [] {
         auto w = Moved(4);
         for (auto& p : w.pods) p = Adopted(p);
         w.statefulsets = {Set("rack1", 2, true), Set("rack2", 2, true)};
         // An empty object is enough here, as the report needs the LumidorCluster to exist, while
         // the datacenter below must carry a Ready condition that is True.
         w.lumidor_cluster = json::object();
         w.datacenter = json{{"status", {{"conditions", json::array({{{"type", "Ready"}, {"status", "True"}}})}}}};
         return w;
       },
       Stage::kCommitted, "committed (the CassandraDatacenter is Ready)", {"adopted", "adopted", "adopted", "adopted"},
       "nothing: the import is complete"},
      {"an empty record", [] { return Moved(0, 0); }, Stage::kInitialized, "initialized", {},
       "the record lists no nodes: run \"lumadm import init -n imp\" again"},
      // Started and ready, the run stopped before the label: it runs, and
      // its own host finishes the move before a fresh one begins.
      {"a ready pod not yet labelled Started",
       [] {
         // Node 1 comes earlier in the record but nothing was made for it, so next passes over it
         // and names node 2, 10.0.0.3.
         auto w = Moved(1);
         w.pods.push_back(Pod(w.record, 2, "Ready-to-Start", true, true));
         return w;
       },
       Stage::kMovingNodes, "moving nodes (1 of 4 moved)", {"moved", "on-host", "running", "on-host"},
       "run \"lumadm import add -n imp\" again on host 10.0.0.3 (Kubernetes node node2)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    StatusReport r = BuildStatusReport(c.world());
    // Comes first because an inconsistency would also turn the stage into kInconsistent; its text
    // then explains the mismatches that follow.
    EXPECT_THAT(r.inconsistencies, ElementsAre());
    EXPECT_EQ(r.stage, c.stage);
    EXPECT_EQ(r.stage_text, c.stage_text);
    EXPECT_EQ(Steps(r), c.steps);
    EXPECT_EQ(r.next, c.next);
  }
}

// Every case applies one change to a consistent world and must yield exactly one inconsistency. A
// new case has to break one rule without upsetting a second.
TEST(StatusReportTest, InconsistenciesAreNamed) {
  struct Case {
    std::string name;
    std::function<void(StatusWorld&)> change;
    std::string want;
    std::string next = "resolve the inconsistencies";
  } cases[] = {
      {"a pod without a record entry",
       [](StatusWorld& w) {
         // A copy of node 0's pod under a name that no entry gives: four nodes in two racks use
         // only the ordinals 0 and 1.
         json stray = Pod(w.record, 0, "Started", true, true);
         stray["metadata"]["name"] = "testcluster-dc1-rack1-sts-7";
         w.pods.push_back(stray);
       },
       "pod testcluster-dc1-rack1-sts-7 has no entry in the record"},
      {"a node marked moved without a pod", [](StatusWorld& w) { w.pods.erase(w.pods.begin()); },
       "node 10.0.0.1 (testcluster-dc1-rack1-sts-0) is marked moved in the record but has no pod",
       "run \"lumadm import rollback -n imp\" on host 10.0.0.1: its node is marked moved but its pod is gone"},
      {"a claim bound to another volume",
       [](StatusWorld& w) { w.claims[1]["spec"]["volumeName"] = "pvc-someone-else"; },
       "claim server-data-testcluster-dc1-rack2-sts-0 of node 10.0.0.2 (testcluster-dc1-rack2-sts-0) is bound to the "
       "volume pvc-someone-else, not to its own pvc-server-data-testcluster-dc1-rack2-sts-0"},
      // A record edited by hand, as import add would refuse it.
      {"a host ID listed twice", [](StatusWorld& w) { w.record.node_infos[3].host_id = "h2"; },
       "the record lists host ID h2 twice (nodes 10.0.0.3 and 10.0.0.4)"},
      {"two nodes of one pod name", [](StatusWorld& w) { w.record.node_infos[3].rack = "rack1"; },
       "nodes 10.0.0.3 and 10.0.0.4 of the record have one pod name testcluster-dc1-rack1-sts-1"},
      {"an empty rack", [](StatusWorld& w) { w.record.node_infos[3].rack = ""; },
       "node 10.0.0.4 has an empty rack in the record"},
      {"a Kubernetes node that does not exist",
       [](StatusWorld& w) {
         // Setting the list turns the check on, and node3 is the one recorded name left out. Node
         // 3 has not been moved, so the check covers nodes still on their hosts too.
         w.kube_nodes.emplace();
         for (const char* n : {"node0", "node1", "node2"}) w.kube_nodes->push_back({{"metadata", {{"name", n}}}});
       },
       "the Kubernetes node node3 recorded for node 10.0.0.4 does not exist"},
      {"a volume pointing at another node", [](StatusWorld& w) { w.volumes[1] = Volume(w.record, 1, "node3"); },
       "volume pvc-server-data-testcluster-dc1-rack2-sts-0 of node 10.0.0.2 (testcluster-dc1-rack2-sts-0) points "
       "at Kubernetes node node3, not node1"},
      {"a claim selecting another node", [](StatusWorld& w) { w.claims[0] = Claim(w.record, 0, "node2"); },
       "claim server-data-testcluster-dc1-rack1-sts-0 of node 10.0.0.1 (testcluster-dc1-rack1-sts-0) selects "
       "Kubernetes node node2, not node0"},
      {"a pod on another node", [](StatusWorld& w) { w.pods[1]["spec"]["nodeName"] = "node0"; },
       "pod testcluster-dc1-rack2-sts-0 of node 10.0.0.2 is not this node's: its spec.nodeName is \"node0\", this "
       "node's would be \"node1\""},
      // What import add and rollback would refuse, status names too.
      {"a pod on another claim",
       [](StatusWorld& w) { w.pods[1]["spec"]["volumes"][0]["persistentVolumeClaim"]["claimName"] = "elsewhere"; },
       "pod testcluster-dc1-rack2-sts-0 of node 10.0.0.2 is not this node's: its server-data volume's claim is "
       "\"elsewhere\""},
      {"a pod of another rack",
       [](StatusWorld& w) { w.pods[1]["metadata"]["labels"][pods::kRackLabel] = "rack9"; },
       "is not this node's: its metadata.labels[cassandra.vantrel.com/rack] is \"rack9\""},
      {"a pod whose status cannot be judged",
       [](StatusWorld& w) { w.pods[0]["status"]["containerStatuses"][0]["ready"] = "yes"; }, "ready"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Nodes 0 and 1 are moved, 2 and 3 are not. The cases that edit the record change node 3,
    // which has no pod or claim, so a new rack or pod name there does not also leave a stray
    // object behind.
    StatusWorld w = Moved(2);
    c.change(w);
    StatusReport r = BuildStatusReport(w);
    // Fatal, since the next line reads element 0; on failure it prints the whole list.
    ASSERT_EQ(r.inconsistencies.size(), 1u) << ::testing::PrintToString(r.inconsistencies);
    EXPECT_THAT(r.inconsistencies[0], HasSubstr(c.want));
    EXPECT_EQ(r.stage, Stage::kInconsistent);
    EXPECT_EQ(r.stage_text, "something is wrong (1 inconsistency)");
    EXPECT_THAT(r.next, HasSubstr(c.next));
  }
}

TEST(StatusReportTest, JsonShape) {
  // Two nodes in two racks, one moved and one not, give a filled row and a bare one in the same
  // document.
  StatusWorld w = Moved(1, 2);
  json doc = StatusJson(BuildStatusReport(w));
  EXPECT_EQ(doc["namespace"], "imp");
  // Compares whole objects, so a key that is added, dropped or renamed fails here. The same goes
  // for the node and StatefulSet objects below.
  EXPECT_EQ(doc["cluster"], (json{{"name", "Test Cluster"},
                                  {"datacenter", "dc1"},
                                  {"serverType", "kelva"},
                                  {"serverVersion", "6.8.25"},
                                  {"racks", {"rack1", "rack2"}},
                                  {"nodesRecorded", 2},
                                  {"nodesMoved", 1}}));
  EXPECT_EQ(doc["stage"], "moving-nodes");
  EXPECT_EQ(doc["nodes"][0], (json{{"address", "10.0.0.1"},
                                   {"hostId", "h0"},
                                   {"rack", "rack1"},
                                   {"ordinal", "0"},
                                   {"kubeNode", "node0"},
                                   {"pod", "testcluster-dc1-rack1-sts-0"},
                                   {"step", "moved"},
                                   {"migrated", true},
                                   {"ready", true},
                                   {"nodeState", "Started"},
                                   {"down", false}}));
  // Node 1 has no pod. NodeRow keeps the pod's name all the same, but the document gives null for
  // it.
  EXPECT_EQ(doc["nodes"][1]["pod"], nullptr);
  EXPECT_EQ(doc["nodes"][1]["nodeState"], nullptr);
  // The world holds no StatefulSets, yet rack2's is listed with its expected name and zero counts:
  // the entries come from the record's racks.
  EXPECT_EQ(doc["commit"]["statefulSets"][1],
            (json{{"rack", "rack2"},
                  {"name", "testcluster-dc1-rack2-sts"},
                  {"exists", false},
                  {"settled", false},
                  {"replicas", 0},
                  {"readyReplicas", 0}}));
  EXPECT_EQ(doc["inconsistencies"], json::array());
}

// Against kubesim: the record read and a fixed handful of lists and gets,
// however many nodes the record lists; no write, no lock.
class StatusReadTest : public ::testing::Test {
 protected:
  // A fatal failure in here keeps the test body from running, so no test talks to a simulator that
  // did not start or uses a client without its kinds.
  void SetUp() override {
    ASSERT_TRUE(sim_.Start({.namespaces = {"imp"}, .crds = {"clusterconfigs.vantrel.com"}}));
    ASSERT_TRUE(record::AddClusterConfigKinds(client_));
    ASSERT_TRUE(AddLumidorClusterKinds(client_));
  }
  // The requests of one status read, discovery left out.
  std::vector<std::string> Requests(int nodes, int moved) {
    StatusWorld w = Moved(moved, nodes);
    // ReplaceSpec puts this record in place of the stored one, so Requests can be called twice in
    // one test.
    EXPECT_TRUE(record::StoreClusterConfig(client_, record::ReplaceSpec(w.record)));
    // Only the record and the pods are stored, not the claims and volumes of the world. The check
    // below is therefore on the count of moved nodes, not on the stage or inconsistencies.
    for (auto& p : w.pods) {
      p["spec"]["containers"] = json::array({{{"name", pods::kServerContainer}, {"image", "x"}}});
      auto put = sim_->Put(p);
      EXPECT_TRUE(put) << put.error().message;
    }
    // Drops the writes made while storing the world; left in, they would break the check that
    // status sends nothing but GETs.
    sim_->ClearRequests();
    auto r = Status(client_).Run();
    EXPECT_TRUE(r) << r.error().message;
    // The expectation above does not stop the function, so a failed result must not be
    // dereferenced.
    if (r) {
      EXPECT_EQ(r->nodes_moved, static_cast<size_t>(moved));
    }
    std::vector<std::string> out;
    for (const auto& q : sim_->Requests()) {
      const auto segments = std::count(q.path.begin(), q.path.end(), '/');
      // Discovery paths end at the version: /api/v1 has 2 slashes and /apis/apps/v1 has 3, and
      // both are skipped. A core list such as /api/v1/nodes also has 3 but falls under the limit
      // of 2, so it is kept. The slash after "api" keeps the /apis/ paths out of the first branch.
      if (q.path.starts_with("/api/") ? segments <= 2 : segments <= 3) continue;  // discovery
      out.push_back(q.method + " " + q.path);
    }
    return out;
  }

  ::lumadm::testing::KubeSim sim_;
  ::lumadm::kube::Client& client_ = sim_.client();
};

TEST_F(StatusReadTest, RequestsDoNotGrowWithTheNodes) {
  // The smaller world goes first; the larger one has pods of the same names and more. A request
  // per moved pod would make the second list longer by 148.
  auto small = Requests(4, 2);
  auto large = Requests(200, 150);
  EXPECT_EQ(small, large);
  // The record, the pods, volumes, claims, StatefulSets and Nodes, the
  // LumidorCluster and the CassandraDatacenter.
  EXPECT_LE(large.size(), 8u) << ::testing::PrintToString(large);
  // Taking a lock or saving anything would show up as a POST, PUT, PATCH or DELETE.
  for (const auto& q : large) EXPECT_TRUE(q.starts_with("GET ")) << q;
}

// The fixture defines the record's resource type but stores no record, so the failure comes from
// the missing object and not from an unknown kind.
TEST_F(StatusReadTest, WithoutARecordNamesTheNamespaceAndInit) {
  auto r = Status(client_).Run();
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().message, HasSubstr("namespace \"imp\""));
  EXPECT_THAT(r.error().message, HasSubstr("lumadm import init -n imp"));
}

}  // namespace
}  // namespace lumadm::migrate::action
