// What real clusters do that a stand-in may not, met by import add and
// start on the real control plane: the volumes pinned by the Node's hostname
// label (the kubelet matches their affinity against labels, not the name);
// a host down past the eviction time keeps its pod.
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

TEST_F(RealFit, AHostDownPastTheEvictionTimeKeepsItsPod) {
  // Silent nodes turn NotReady after 25 s; pods without tolerations of their
  // own would be evicted 5 s after the taint.
  world_ = World::StartReal({.node_monitor_grace = std::chrono::seconds(25),
                             .default_toleration = std::chrono::seconds(5)});
  hosts_ = world_->CreateHosts(RealCluster(2, 1));
  ASSERT_EQ(Lumadm(0, {"import", "init"}).status, 0);
  ProcessResult add = Lumadm(0, {"import", "add"});
  ASSERT_EQ(add.status, 0) << add.out << add.err;
  const std::string uid = world_->KubectlJson({"get", "pod", kPod, "-n", kNs})["metadata"]["uid"];

  ASSERT_EQ(world_->Kubectl({"annotate", "node", KubeNodeName(0), "kubesim/powered-off=true"}).status, 0);
  ProcessResult down =
      world_->Kubectl({"wait", "--for=condition=Ready=Unknown", "node/" + KubeNodeName(0), "--timeout=120s"});
  ASSERT_EQ(down.status, 0) << down.err;
  // Past the eviction time: the taint manager would have deleted a pod with
  // the default 5 s tolerations by now.
  std::this_thread::sleep_for(std::chrono::seconds(15));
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

}  // namespace
}  // namespace lumadm::testing
