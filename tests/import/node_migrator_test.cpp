// The node migration workflow in this process, its waits on a test clock:
// after a real `import init`, a host whose pod accepts the start but never
// becomes ready. The workflow's readiness wait (15 minutes) runs out on the
// test clock, and the failure is reported as the workflow says.
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "console/spinner.h"
#include "console/testing.h"
#include "harness.h"
#include "kube/client.h"
// Before migrate/kube: these name the outer kube:: from inside lumadm::migrate.
#include "migrate/node/node_migrator.h"
#include "migrate/record/record.h"
#include "migrate/pods/start.h"
#include "tests/support/kubesim.h"
#include "util/poll.h"

namespace lumadm::testing {
namespace {

using nlohmann::json;
using ::testing::HasSubstr;
using ::testing::Not;

const std::string kNs = "import-wf";

// A fake clock that lets the volume binder and the kubelet stand-in catch
// up: before time moves on, it waits (in real time, bounded) until the
// namespace's claims are bound and its pod has its containers running; after
// that, time passes at once. The stand-in's own
// short delays are the only real time a wait costs.
class KubeletPacedClock : public FakeClock {
 public:
  explicit KubeletPacedClock(kubesim::Server& server) : server_(server) {}
  void Sleep(duration d) override {
    WaitClaimsBound(server_, kNs);
    for (int i = 0; i < 100 && !running_; ++i) {
      auto pods = server_.List("v1", "Pod", kNs);
      if (!pods || (*pods)["items"].empty()) break;  // nothing to run yet
      running_ = Running((*pods)["items"][0]);
      if (!running_) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    FakeClock::Sleep(d);
  }

 private:
  static bool Running(const json& pod) {
    json statuses = pod.value(json::json_pointer("/status/containerStatuses"), json::array());
    if (statuses.empty()) return false;
    for (const auto& s : statuses) {
      if (!s.contains("state") || !s["state"].contains("running")) return false;
    }
    return true;
  }
  kubesim::Server& server_;
  bool running_ = false;
};

TEST(NodeMigratorWorkflow, StartThatNeverBecomesReadyReportsTheFailureAfterTheWait) {
  kubesim::Options o;
  o.nodes = true;
  auto world = World::Start(o);
  json description = LoopbackCluster(LoopbackPrefix(), 1, 1);
  std::vector<std::string> hosts = world->CreateHosts(description);
  ProcessResult init = world->Lumadm(hosts[0], {"import", "init", "-n", kNs});
  ASSERT_EQ(init.status, 0) << init.out << init.err;
  // The host's pods accept a start, but their database never comes up.
  ProcessResult annotate =
      world->Kubectl({"annotate", "node", KubeNodeName(0), R"(kubesim/mgmt-api={"start":"stay-stopped"})"});
  ASSERT_EQ(annotate.status, 0) << annotate.err;

  auto client = world->Client(kNs);
  ASSERT_TRUE(client) << client.error().message;
  ASSERT_TRUE(migrate::record::AddClusterConfigKinds(*client));

  KubeletPacedClock clock(world->Server());
  const std::string home = hosts[0] + "/kelva";
  migrate::pods::MgmtClient mgmt;
  migrate::NodeMigrator migrator(*client, {.nodetool_path = home + "/resources/cassandra/bin/nodetool",
                                           .cassandra_home = home,
                                           .clock = &clock,
                                           .mgmt = &mgmt});
  console::ScopedCapture capture;
  Result<void> r = [&] {
    console::Spinner spinner = console::Spinner::Start("Gathering information for node migration...");
    auto result = migrator.MigrateNode(spinner);
    spinner.Stop();
    return result;
  }();
  const auto waited = clock.Now() - Clock::time_point{};

  ASSERT_FALSE(r);
  EXPECT_TRUE(IsWaitTimeout(r.error())) << r.error().message;
  std::vector<std::string> lines = Lines(capture.Out());
  EXPECT_TRUE(InOrder(lines, {" SUCCESS  Created Cassandra pod to the Kubernetes", "Starting Cassandra node on the Kubernetes cluster",
                              "Starting pod testcluster-dc1-rack1-sts-0", "Waiting for KELVA to start",
                              "Start pod failed err: timed out waiting for the condition"}))
      << capture.Out();
  EXPECT_THAT(capture.Out(), Not(HasSubstr("Cassandra pod has successfully started")));
  // The claims bound, the wait for the start, then the whole readiness wait.
  EXPECT_GE(waited, migrate::pods::kReadyTimeout);
  EXPECT_LT(waited, migrate::pods::kReadyTimeout + std::chrono::minutes(2));

  // The pod stays as it was left, and the node is not marked as migrated.
  json pod = world->KubectlJson({"get", "pod", "testcluster-dc1-rack1-sts-0", "-n", kNs});
  EXPECT_EQ(pod.value(json::json_pointer("/metadata/labels/cassandra.vantrel.com~1node-state"), ""), "Ready-to-Start");
  json record = world->KubectlJson({"get", "clusterconfigs.vantrel.com", "cluster-migrate-config", "-n", kNs});
  EXPECT_EQ(record.value(json::json_pointer("/spec/nodeinfos/0/migrated"), true), false) << record.dump();
}

}  // namespace
}  // namespace lumadm::testing
