// The node agent's Nodes as the real node lifecycle controller sees them: a
// host powered off stops its Lease and status, turns NotReady (Unknown) and
// gets the unreachable taints; powered on, it is Ready and untainted again.
#include <chrono>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "harness.h"

namespace lumadm::testing {
namespace {

using nlohmann::json;

bool Tainted(World& world, const std::string& node, const std::string& key) {
  for (const auto& t : world.KubectlJson({"get", "node", node})["spec"].value("taints", json::array()))
    if (t.value("key", "") == key) return true;
  return false;
}

// Waits for the node's taint to come or go, reading the Node each second.
bool WaitForTaint(World& world, const std::string& node, const std::string& key, bool present) {
  for (int t = 0; t < 120; ++t) {
    if (Tainted(world, node, key) == present) return true;
    std::this_thread::sleep_for(std::chrono::seconds(1));
  }
  return false;
}

TEST(RealNodes, APoweredOffHostTurnsNotReadyAndComesBack) {
  // A short grace, still well above the agent's 10 s Lease renewals (a
  // busy machine may delay one).
  auto world = World::StartReal({.node_monitor_grace = std::chrono::seconds(40)});
  world->StartNodeAgent(RealCluster(2, 1));
  const std::string node = KubeNodeName(1);
  ASSERT_EQ(world->Kubectl({"annotate", "node", node, "kubesim/powered-off=true"}).status, 0);
  ProcessResult unknown = world->Kubectl({"wait", "--for=condition=Ready=Unknown", "node/" + node, "--timeout=120s"});
  EXPECT_EQ(unknown.status, 0) << unknown.err << world->RealLogs();
  EXPECT_TRUE(WaitForTaint(*world, node, "node.kubernetes.io/unreachable", true));
  // The other host renews as before.
  EXPECT_EQ(world->Kubectl({"wait", "--for=condition=Ready", "node/" + KubeNodeName(0), "--timeout=30s"}).status, 0);

  ASSERT_EQ(world->Kubectl({"annotate", "--overwrite", "node", node, "kubesim/powered-off=false"}).status, 0);
  ProcessResult ready = world->Kubectl({"wait", "--for=condition=Ready", "node/" + node, "--timeout=120s"});
  EXPECT_EQ(ready.status, 0) << ready.err;
  EXPECT_TRUE(WaitForTaint(*world, node, "node.kubernetes.io/unreachable", false));
}

}  // namespace
}  // namespace lumadm::testing
