// What real clusters do that a stand-in may not, met by import add and
// start on the real control plane: the volumes pinned by the Node's hostname
// label (the kubelet matches their affinity against labels, not the name);
// taints the pods do not tolerate refused before anything stops; a host
// down past the eviction time keeps its pod.
#include <chrono>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "harness.h"

namespace lumadm::testing {
namespace {

using nlohmann::json;
using ::testing::HasSubstr;

const std::string kNs = "fit";
const std::string kPod = "testcluster-dc1-rack1-sts-0";

class RealFit : public ::testing::Test {
 protected:
  void TearDown() override {
    if (HasFailure() && world_) std::cerr << world_->RealLogs();
  }
  ProcessResult Lumadm(size_t host, std::vector<std::string> args) {
    args.insert(args.end(), {"-n", kNs});
    return world_->Lumadm(hosts_[host], args, std::chrono::seconds(300));
  }
  bool Ready() {
    json pod = world_->KubectlJson({"get", "pod", kPod, "-n", kNs});
    for (const auto& s : pod["status"].value("containerStatuses", json::array()))
      if (s.value("name", "") == "cassandra") return s.value("ready", false);
    return false;
  }
  std::unique_ptr<World> world_;
  std::vector<std::string> hosts_;
};

TEST_F(RealFit, TheVolumesArePinnedByTheNodesHostnameLabel) {
  world_ = World::StartReal();
  world_->SetNodeLabels(0, {{"kubernetes.io/hostname", "db-host-a"}});
  hosts_ = world_->CreateHosts(RealCluster(2, 1));
  ASSERT_EQ(Lumadm(0, {"import", "init"}).status, 0);
  ProcessResult add = Lumadm(0, {"import", "add"});
  ASSERT_EQ(add.status, 0) << add.out << add.err;
  EXPECT_TRUE(Ready());
  const json volumes = world_->KubectlJson({"get", "pv"});
  ASSERT_FALSE(volumes["items"].empty());
  for (const auto& pv : volumes["items"]) {
    EXPECT_EQ(pv["spec"]["nodeAffinity"]["required"]["nodeSelectorTerms"][0]["matchExpressions"][0]["values"],
              json::array({"db-host-a"}))
        << pv.dump();
  }
}

// A NoExecute taint on the host's node: the kubelet would refuse the pod
// (and the taint manager delete it) after the database stopped. Refused
// before the drain instead, the host's database still serving; the commit
// likewise before its first StatefulSet.
TEST_F(RealFit, ATaintThePodsDoNotTolerateIsRefusedBeforeTheDrain) {
  world_ = World::StartReal();
  hosts_ = world_->CreateHosts(RealCluster(2, 1));
  ASSERT_EQ(Lumadm(0, {"import", "init"}).status, 0);
  ASSERT_EQ(world_->Kubectl({"taint", "node", KubeNodeName(0), "dedicated=web:NoExecute"}).status, 0);
  ProcessResult add = Lumadm(0, {"import", "add"});
  EXPECT_EQ(add.status, 1) << add.out << add.err;
  EXPECT_THAT(add.out, HasSubstr("has the taint dedicated=web:NoExecute")) << add.out;
  for (const auto& call : world_->ToolCalls(hosts_[0])) {
    for (const auto& a : call.value("args", json::array())) EXPECT_NE(a, "drain") << call.dump();
  }
  EXPECT_EQ(world_->KubectlJson({"get", "pods", "-n", kNs})["items"].size(), 0u);

  // Without the taint the move goes on; a cordoned node stops the commit.
  ASSERT_EQ(world_->Kubectl({"taint", "node", KubeNodeName(0), "dedicated=web:NoExecute-"}).status, 0);
  for (size_t i : {0u, 1u}) ASSERT_EQ(Lumadm(i, {"import", "add"}).status, 0);
  ASSERT_EQ(world_->Kubectl({"cordon", KubeNodeName(1)}).status, 0);
  ProcessResult commit = Lumadm(0, {"import", "commit"});
  EXPECT_EQ(commit.status, 1) << commit.out << commit.err;
  EXPECT_THAT(commit.out + commit.err, HasSubstr("has the taint node.kubernetes.io/unschedulable:NoSchedule"));
  EXPECT_EQ(world_->KubectlJson({"get", "statefulsets", "-n", kNs})["items"].size(), 0u);
}

// A LimitRange's default memory limit would be given to the database
// container silently (the dry run's answer shows it): refused before the
// drain, in the dry run too, naming what would be added.
TEST_F(RealFit, ALimitRangesDefaultsAreRefusedBeforeTheDrain) {
  world_ = World::StartReal();
  hosts_ = world_->CreateHosts(RealCluster(2, 1));
  ASSERT_EQ(Lumadm(0, {"import", "init"}).status, 0);
  const std::string limits = world_->Dir() + "/limits.yaml";
  WriteFile(limits,
            "apiVersion: v1\nkind: LimitRange\nmetadata: {name: defaults, namespace: " + kNs +
                "}\nspec:\n  limits:\n  - type: Container\n    default: {memory: 512Mi}\n");
  ASSERT_EQ(world_->Kubectl({"apply", "-f", limits}).status, 0);
  for (const bool dry : {true, false}) {
    SCOPED_TRACE(dry ? "dry run" : "real run");
    std::vector<std::string> args = {"import", "add"};
    if (dry) args.push_back("--dry-run");
    ProcessResult add = Lumadm(0, args);
    EXPECT_EQ(add.status, 1) << add.out << add.err;
    EXPECT_THAT(add.out + add.err, HasSubstr("cassandra: limits.memory=512Mi")) << add.out << add.err;
  }
  for (const auto& call : world_->ToolCalls(hosts_[0])) {
    for (const auto& a : call.value("args", json::array())) EXPECT_NE(a, "drain") << call.dump();
  }
  EXPECT_EQ(world_->KubectlJson({"get", "pods", "-n", kNs})["items"].size(), 0u);
}

TEST_F(RealFit, AHostDownPastTheEvictionTimeKeepsItsPod) {
  // Silent nodes turn NotReady after 40 s; pods without tolerations of their
  // own would be evicted 5 s after the taint.
  world_ = World::StartReal({.node_monitor_grace = std::chrono::seconds(40),
                             .default_toleration = std::chrono::seconds(5)});
  hosts_ = world_->CreateHosts(RealCluster(2, 1));
  ASSERT_EQ(Lumadm(0, {"import", "init"}).status, 0);
  ProcessResult add = Lumadm(0, {"import", "add"});
  ASSERT_EQ(add.status, 0) << add.out << add.err;
  const std::string uid = world_->KubectlJson({"get", "pod", kPod, "-n", kNs})["metadata"]["uid"];
  // A pod beside it with only the default tolerations: its eviction is the
  // sign that the eviction time has passed.
  const std::string sentinel = world_->Dir() + "/sentinel.yaml";
  WriteFile(sentinel, "apiVersion: v1\nkind: Pod\nmetadata: {name: sentinel, namespace: " + kNs +
                          "}\nspec:\n  nodeName: " + KubeNodeName(0) +
                          "\n  containers: [{name: c, image: busybox}]\n");
  ASSERT_EQ(world_->Kubectl({"apply", "-f", sentinel}).status, 0);
  ASSERT_EQ(world_->Kubectl({"wait", "--for=condition=Ready", "pod/sentinel", "-n", kNs, "--timeout=60s"}).status, 0);

  ASSERT_EQ(world_->Kubectl({"annotate", "node", KubeNodeName(0), "kubesim/powered-off=true"}).status, 0);
  ProcessResult down =
      world_->Kubectl({"wait", "--for=condition=Ready=Unknown", "node/" + KubeNodeName(0), "--timeout=120s"});
  ASSERT_EQ(down.status, 0) << down.err;
  // The taint manager evicts the sentinel (it stays Terminating: its kubelet
  // is off); the imported pod, tolerating for good, stays.
  ProcessResult evicted = world_->Kubectl({"wait", "--for=jsonpath={.metadata.deletionTimestamp}", "pod/sentinel", "-n",
                                           kNs, "--timeout=120s"});
  ASSERT_EQ(evicted.status, 0) << evicted.out << evicted.err;
  json pod = world_->KubectlJson({"get", "pod", kPod, "-n", kNs});
  EXPECT_EQ(pod["metadata"].value("uid", ""), uid) << pod.dump();
  EXPECT_FALSE(pod["metadata"].contains("deletionTimestamp")) << pod.dump();

  // Back on: the pod's database waits for a start, which import start gives.
  ASSERT_EQ(world_->Kubectl({"annotate", "--overwrite", "node", KubeNodeName(0), "kubesim/powered-off=false"}).status,
            0);
  ASSERT_EQ(world_->Kubectl({"wait", "--for=condition=Ready", "node/" + KubeNodeName(0), "--timeout=120s"}).status, 0);
  ProcessResult start = Lumadm(1, {"import", "start"});
  ASSERT_EQ(start.status, 0) << start.out << start.err;
  EXPECT_THAT(start.out, HasSubstr("Starting pod " + kPod));
  EXPECT_TRUE(Ready());
}

// A record definition that does not declare a field lumadm writes (an older
// platform's): the real server would prune it silently and a later run
// would find the record without it. The strict write is refused, naming
// the field, and no record is stored.
TEST_F(RealFit, ARecordFieldItsDefinitionDoesNotDeclareIsRefused) {
  world_ = World::StartReal();
  hosts_ = world_->CreateHosts(RealCluster(2, 1));
  json crd = world_->KubectlJson({"get", "crd", "clusterconfigs.vantrel.com"});
  crd["spec"]["versions"][0]["schema"]["openAPIV3Schema"]["properties"]["spec"]["properties"].erase("datacenter");
  WriteFile(world_->Dir() + "/older-crd.json", crd.dump());
  ASSERT_EQ(world_->Kubectl({"replace", "-f", world_->Dir() + "/older-crd.json"}).status, 0);
  // The server serves the new schema once a strict dry run refuses the field.
  const json probe = {{"apiVersion", "vantrel.com/v1alpha1"},
                      {"kind", "ClusterConfig"},
                      {"metadata", {{"name", "probe"}, {"namespace", "default"}}},
                      {"spec", {{"datacenter", "dc1"}}}};
  WriteFile(world_->Dir() + "/probe.json", probe.dump());
  for (int i = 0; i < 300 && world_->Kubectl({"create", "--dry-run=server", "--validate=strict", "-f",
                                              world_->Dir() + "/probe.json"}).status == 0;
       ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(100));

  ProcessResult init = Lumadm(0, {"import", "init"});
  EXPECT_EQ(init.status, 1) << init.out << init.err;
  EXPECT_THAT(init.out, HasSubstr("strict decoding error: unknown field \"spec.datacenter\"")) << init.out;
  ProcessResult records = world_->Kubectl({"get", "clusterconfigs", "-n", kNs});
  EXPECT_THAT(records.out + records.err, HasSubstr("No resources found"));
}

}  // namespace
}  // namespace lumadm::testing
