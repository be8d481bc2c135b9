// The whole import of a running cluster, end to end: `import init`, `import
// add` on every host, a host restart healed by `import start`, then `import
// commit` handing the datacenter to the operators; real kubectl reads back
// the result. On kubesim, it runs the nodes (scheduler, kubelets, management
// APIs), the StatefulSet controller and the operators' stand-in. Built with
// LUMADM_REAL_CP, the same test runs on a real control plane (API server,
// controller manager, scheduler) with the node agent as the kubelets and
// the operators' stand-in.
//
// Real time: import add waits for its claims to be bound and every wait
// polls every 5 or 10 s, so this test takes about three minutes (more on the
// real control plane, whose kubelets probe with the pods' own delays).
#include <iostream>
#include <set>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "harness.h"

namespace lumadm::testing {
namespace {

using nlohmann::json;
using ::testing::HasSubstr;
using ::testing::Not;

const std::string kNs = "kelva-import";
constexpr int kNodes = 4;
constexpr int kRacks = 2;

#ifdef LUMADM_REAL_CP
constexpr bool kReal = true;
#else
constexpr bool kReal = false;
#endif

class FullImport : public ::testing::Test {
 protected:
  void SetUp() override {
    if (kReal) {
      world_ = World::StartReal();
      description_ = RealCluster(kNodes, kRacks);
    } else {
      kubesim::Options o;
      o.nodes = true;
      o.statefulsets = true;
      o.operators = true;
      o.operator_delay = std::chrono::milliseconds(500);
      world_ = World::Start(o);
      description_ = LoopbackCluster(LoopbackPrefix(), kNodes, kRacks);
    }
    hosts_ = world_->CreateHosts(description_);
  }
  void TearDown() override {
    if (HasFailure() && world_) std::cerr << world_->RealLogs();
  }

  ProcessResult Lumadm(size_t host, std::vector<std::string> args,
                       std::chrono::seconds timeout = std::chrono::seconds(kReal ? 300 : 120)) {
    args.insert(args.end(), {"-n", kNs});
    return world_->Lumadm(hosts_[host], args, timeout);
  }
  json Get(std::vector<std::string> args) {
    args.insert(args.end(), {"-n", kNs});
    return world_->KubectlJson(args);
  }
  // The pod name of each host, from the rack and ordinal init recorded.
  std::map<std::string, std::string> PodsByHostID() {
    std::map<std::string, std::string> pods;
    json record = Get({"get", "clusterconfigs.vantrel.com", "cluster-migrate-config"});
    for (const auto& n : record["spec"]["nodeinfos"]) {
      pods[n["hostId"]] = "testcluster-dc1-" + n["rack"].get<std::string>() + "-sts-" + n["ordinal"].get<std::string>();
    }
    return pods;
  }
  static bool Ready(const json& pod) {
    for (const auto& s : pod["status"].value("containerStatuses", json::array())) {
      if (s["name"] == "cassandra") return s.value("ready", false);
    }
    return false;
  }
  static std::string Claim(const json& pod) {
    for (const auto& v : pod["spec"]["volumes"]) {
      if (v["name"] == "server-data") return v["persistentVolumeClaim"]["claimName"];
    }
    return "";
  }

  // `import status -o json` from a host, read back.
  json Status(size_t host = 0) {
    ProcessResult r = Lumadm(host, {"import", "status", "-o", "json"});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    json doc = json::parse(r.out, nullptr, false);
    EXPECT_TRUE(doc.is_object()) << r.out;
    return doc.is_object() ? doc : json::object();
  }
  static std::vector<std::string> Steps(const json& status) {
    std::vector<std::string> steps;
    for (const auto& n : status.value("nodes", json::array())) steps.push_back(n.value("step", ""));
    return steps;
  }

  std::unique_ptr<World> world_;
  json description_;
  std::vector<std::string> hosts_;
};

TEST_F(FullImport, InitAddEveryHostRestartStartAndCommit) {
  ProcessResult none = Lumadm(0, {"import", "status"});
  EXPECT_EQ(none.status, 1);
  EXPECT_THAT(none.err, HasSubstr("namespace \"" + kNs + "\" holds no import"));
  EXPECT_THAT(none.err, HasSubstr("lumadm import init -n " + kNs));

  ProcessResult init = Lumadm(0, {"import", "init"});
  ASSERT_EQ(init.status, 0) << init.out << init.err;
  std::map<std::string, std::string> pod_of = PodsByHostID();
  ASSERT_EQ(pod_of.size(), size_t(kNodes)) << init.out;

  json status = Status();
  EXPECT_EQ(status["stage"], "initialized") << status.dump(2);
  EXPECT_EQ(status["cluster"]["nodesRecorded"], kNodes);
  EXPECT_EQ(status["cluster"]["racks"], json::array({"rack1", "rack2"}));
  EXPECT_EQ(Steps(status), std::vector<std::string>(kNodes, "on-host"));
  const std::string first = status["nodes"][0]["address"];
  EXPECT_EQ(status["next"], "run \"lumadm import add -n " + kNs + "\" on host " + first + " (Kubernetes node " +
                                status["nodes"][0]["kubeNode"].get<std::string>() + ")");
  EXPECT_EQ(status["inconsistencies"], json::array());

  // Every host in turn; what each pod runs on, and on which claim.
  std::map<std::string, std::string> node_of, claim_of;
  for (size_t i = 0; i < hosts_.size(); ++i) {
    SCOPED_TRACE("host " + std::to_string(i + 1));
    ProcessResult add = Lumadm(i, {"import", "add"});
    ASSERT_EQ(add.status, 0) << add.out << add.err;
    // A quiet success: the management API's expected 500 is no ERROR record.
    EXPECT_EQ(add.out.find("ERROR"), std::string::npos) << add.out;
    EXPECT_EQ(StatusLines(add.out).back(), " SUCCESS  Cassandra node has been successfully migrated to Kubernetes");
    const std::string pod_name = pod_of.at(description_["nodes"][i]["host_id"]);
    json pod = Get({"get", "pod", pod_name});
    EXPECT_TRUE(Ready(pod)) << pod.dump();
    node_of[pod_name] = pod["spec"].value("nodeName", "");
    claim_of[pod_name] = Claim(pod);
    EXPECT_EQ(node_of[pod_name], KubeNodeName(i));

    json now = Status(i);
    EXPECT_EQ(now["cluster"]["nodesMoved"], i + 1);
    EXPECT_EQ(now["stage"], i + 1 == hosts_.size() ? "ready-to-commit" : "moving-nodes") << now.dump(2);
    EXPECT_EQ(now["inconsistencies"], json::array()) << now.dump(2);
    for (const auto& n : now["nodes"]) {
      if (n["pod"] != pod_name) continue;
      EXPECT_EQ(n["step"], "moved");
      EXPECT_EQ(n["ready"], true);
      EXPECT_EQ(n["nodeState"], "Started");
    }
  }
  // The table: one row per node, and the next step.
  ProcessResult table = Lumadm(3, {"import", "status"});
  ASSERT_EQ(table.status, 0) << table.err;
  std::vector<std::string> rows = Lines(table.out);
  ASSERT_GE(rows.size(), 5u + kNodes) << table.out;
  EXPECT_THAT(rows[0], ::testing::StartsWith("CLUSTER "));
  EXPECT_THAT(rows[1], HasSubstr("ready to commit"));
  EXPECT_EQ(rows[2], "");
  EXPECT_THAT(rows[3], ::testing::StartsWith("ADDRESS "));
  for (int i = 0; i < kNodes; ++i) EXPECT_THAT(rows[4 + i], HasSubstr(" moved ")) << table.out;
  EXPECT_EQ(rows.back(), "Next: run \"lumadm import commit -n " + kNs + "\"");

  // A host restart: the first host's database comes back stopped.
  const std::string restarted = pod_of.at(description_["nodes"][0]["host_id"]);
  ProcessResult annotate = world_->Kubectl({"annotate", "node", KubeNodeName(0), "kubesim/restarts=1"});
  ASSERT_EQ(annotate.status, 0) << annotate.err;
  for (int t = 0; t < 100 && Ready(Get({"get", "pod", restarted})); ++t) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  ASSERT_FALSE(Ready(Get({"get", "pod", restarted})));
  status = Status();
  EXPECT_EQ(status["next"], "run \"lumadm import start -n " + kNs + "\" to start the pods that are down: " + restarted)
      << status.dump(2);
  ProcessResult start = Lumadm(1, {"import", "start"});
  ASSERT_EQ(start.status, 0) << start.out << start.err;
  // A quiet success: the management API's expected 500 is no ERROR record.
  EXPECT_EQ(start.out.find("ERROR"), std::string::npos) << start.out;
  EXPECT_TRUE(InOrder(StatusLines(start.out), {"Starting down nodes...", "Starting pod " + restarted})) << start.out;
  EXPECT_TRUE(Ready(Get({"get", "pod", restarted})));

  EXPECT_EQ(Status()["next"], "run \"lumadm import commit -n " + kNs + "\"");

  // The commit's dry run: checked by the API server, nothing written, no
  // wait; -o yaml prints the objects alone.
  uint64_t rv = kReal ? 0 : world_->Server().store().CurrentRv();
  if (!kReal) world_->Server().ClearRequests();
  ProcessResult plan = Lumadm(2, {"import", "commit", "--dry-run"});
  ASSERT_EQ(plan.status, 0) << plan.out << plan.err;
  EXPECT_TRUE(InOrder(Lines(plan.out),
                      {"Dry run: nothing was changed. The real run would:",
                       "  wait for each rack's StatefulSet to settle, starting the pods it adopts, then for the "
                       "CassandraDatacenter to be Ready",
                       "  create StatefulSet " + kNs + "/testcluster-dc1-rack1-sts (accepted by the API server's dry run)",
                       "  create StatefulSet " + kNs + "/testcluster-dc1-rack2-sts (accepted by the API server's dry run)",
                       "  create LumidorCluster " + kNs + "/testcluster (accepted by the API server's dry run)"}))
      << plan.out;
  ProcessResult yaml = Lumadm(2, {"import", "commit", "--dry-run", "-o", "yaml"});
  ASSERT_EQ(yaml.status, 0) << yaml.out << yaml.err;
  EXPECT_THAT(yaml.out, ::testing::StartsWith("---\napiVersion: apps/v1\nkind: StatefulSet\n"));
  EXPECT_THAT(yaml.out, HasSubstr("kind: LumidorCluster"));
  EXPECT_THAT(yaml.out, Not(HasSubstr("SUCCESS")));
  if (!kReal) {
    EXPECT_EQ(world_->Server().store().CurrentRv(), rv);
    for (const auto& req : world_->Server().Requests()) {
      if (!req.user_agent.starts_with("lumadm/") || OnlyReads(req)) continue;
      EXPECT_TRUE(DryRunWrite(req)) << req.method << " " << req.path << "?" << req.query;
    }
  }
  EXPECT_EQ(Get({"get", "statefulsets"})["items"].size(), 0u);

  // The commit, from a workstation (any host's environment will do: it runs
  // no host tool). The datacenter argument is accepted and not needed.
  ProcessResult commit = Lumadm(2, {"import", "commit", "dc1"}, std::chrono::seconds(kReal ? 900 : 400));
  ASSERT_EQ(commit.status, 0) << commit.out << commit.err;
  // A quiet success: the management API's expected 500 is no ERROR record.
  EXPECT_EQ(commit.out.find("ERROR"), std::string::npos) << commit.out;
  EXPECT_TRUE(InOrder(StatusLines(commit.out),
                      {" SUCCESS  Connected to Kubernetes node", "Fetching cluster configuration...",
                       " SUCCESS  Cluster configuration fetched", "Creating reconcile resources to Kubernetes",
                       " SUCCESS  StatefulSets created and reconciled", "Creating datacenter and cluster resources",
                       " SUCCESS  Cluster definitions created", "Waiting for Datacenter to finish reconciliation...",
                       " SUCCESS  CassandraDatacenter status is Ready",
                       " INFO  Cluster is fully managed now, welcome to Lumidor"}))
      << commit.out;

  // One StatefulSet per rack, settled, its pods on the claims and hosts the
  // imported pods had, each replaced under the set's control and started.
  json sets = Get({"get", "statefulsets"});
  ASSERT_EQ(sets["items"].size(), size_t(kRacks)) << sets.dump();
  std::set<std::string> seen;
  for (const auto& sts : sets["items"]) {
    const std::string name = sts["metadata"]["name"];
    SCOPED_TRACE(name);
    const json& st = sts["status"];
    EXPECT_EQ(sts["spec"]["replicas"], kNodes / kRacks);
    EXPECT_EQ(st.value("readyReplicas", 0), kNodes / kRacks) << st;
    EXPECT_EQ(st.value("updatedReplicas", 0), kNodes / kRacks) << st;
    EXPECT_EQ(st.value("currentRevision", ""), st.value("updateRevision", "-")) << st;
    for (int ordinal = 0; ordinal < kNodes / kRacks; ++ordinal) {
      const std::string pod_name = name + "-" + std::to_string(ordinal);
      json pod = Get({"get", "pod", pod_name});
      seen.insert(pod_name);
      json owners = pod["metadata"].value("ownerReferences", json::array());
      ASSERT_EQ(owners.size(), 1u) << pod_name << " " << pod["metadata"].dump();
      EXPECT_EQ(owners[0]["uid"], sts["metadata"]["uid"]);
      EXPECT_EQ(owners[0].value("controller", false), true);
      EXPECT_EQ(pod["status"]["phase"], "Running");
      EXPECT_TRUE(Ready(pod)) << pod_name;
      EXPECT_EQ(pod["metadata"]["labels"]["cassandra.vantrel.com/node-state"], "Started") << pod_name;
      ASSERT_TRUE(claim_of.count(pod_name)) << pod_name;
      EXPECT_EQ(Claim(pod), claim_of[pod_name]);
      EXPECT_EQ(pod["spec"].value("nodeName", ""), node_of[pod_name]);
    }
  }
  EXPECT_EQ(seen.size(), size_t(kNodes));
  // No claim beyond the imported ones: nothing was recreated on empty storage.
  EXPECT_EQ(Get({"get", "pvc"})["items"].size(), size_t(kNodes));

  json cluster = Get({"get", "lumidorclusters.lumidor.vantrel.com", "testcluster"});
  EXPECT_EQ(cluster.value(json::json_pointer("/spec/k8ssandra/cassandra/datacenters/0/metadata/name"), ""), "dc1")
      << cluster.dump();
  json dc = Get({"get", "cassandradatacenters.cassandra.vantrel.com", "dc1"});
  json ready;
  for (const auto& c : dc["status"].value("conditions", json::array())) {
    if (c["type"] == "Ready") ready = c;
  }
  EXPECT_EQ(ready.value("status", ""), "True") << dc.dump();

  status = Status(1);
  EXPECT_EQ(status["stage"], "committed") << status.dump(2);
  EXPECT_EQ(Steps(status), std::vector<std::string>(kNodes, "adopted"));
  EXPECT_EQ(status["next"], "nothing: the import is complete");
  EXPECT_EQ(status["commit"]["datacenterReady"], true);
  for (const auto& set : status["commit"]["statefulSets"]) EXPECT_EQ(set["settled"], true) << set;

  // A second commit waits on the settled sets again, then stops at the
  // cluster resource that already exists, changing nothing.
  const std::string version = cluster["metadata"]["resourceVersion"];
  ProcessResult again = Lumadm(2, {"import", "commit"}, std::chrono::seconds(120));
  EXPECT_EQ(again.status, 1) << again.out;
  std::vector<std::string> lines = StatusLines(again.out);
  EXPECT_TRUE(InOrder(lines, {" SUCCESS  StatefulSets created and reconciled", "Creating datacenter and cluster resources"}))
      << again.out;
  EXPECT_THAT(lines.back(), HasSubstr("  ERROR   Failed to finish the Lumidor installation: "));
  EXPECT_THAT(lines.back(), HasSubstr("already exists"));
  // The log says the commit had finished, so no script reads a problem in it.
  EXPECT_THAT(lines, ::testing::Contains(" INFO  The CassandraDatacenter dc1 is Ready: the commit had finished, "
                                         "nothing is left to do"));
  EXPECT_EQ(Get({"get", "lumidorclusters.lumidor.vantrel.com", "testcluster"})["metadata"]["resourceVersion"], version);
}

}  // namespace
}  // namespace lumadm::testing
