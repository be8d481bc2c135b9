// `import add` killed outright (SIGKILL) at a few of its steps on a real
// control plane, then run again: the rerun takes the migrator lock the dead
// run left once it expires, finishes the move, and the pod runs on the real
// API server's objects as an undisturbed run leaves them.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "harness.h"

namespace lumadm::testing {
namespace {

using nlohmann::json;
using ::testing::HasSubstr;

const std::string kNs = "rerun";

class RealRerun : public ::testing::TestWithParam<std::string> {
 protected:
  void TearDown() override {
    if (HasFailure() && world_) std::cerr << world_->RealLogs();
  }
  std::unique_ptr<World> world_;
};

TEST_P(RealRerun, AKilledAddFinishesOnARerun) {
  world_ = World::StartReal();
  const json description = RealCluster(2, 1);
  const std::vector<std::string> hosts = world_->CreateHosts(description);
  ProcessResult init = world_->Lumadm(hosts[0], {"import", "init", "-n", kNs});
  ASSERT_EQ(init.status, 0) << init.out << init.err;

  {
    BackgroundProcess add(world_->LumadmArgv(hosts[0], {"import", "add", "-n", kNs}), "add");
    ASSERT_TRUE(add.WaitForOutput(GetParam(), std::chrono::seconds(240))) << add.Out() << add.Err();
    add.Kill();
  }
  ProcessResult rerun = world_->Lumadm(hosts[0], {"import", "add", "-n", kNs}, std::chrono::seconds(300));
  ASSERT_EQ(rerun.status, 0) << rerun.out << rerun.err;
  EXPECT_EQ(StatusLines(rerun.out).back(), " SUCCESS  Cassandra node has been successfully migrated to Kubernetes")
      << rerun.out;

  json pod = world_->KubectlJson({"get", "pod", "testcluster-dc1-rack1-sts-0", "-n", kNs});
  bool ready = false;
  for (const auto& s : pod["status"].value("containerStatuses", json::array()))
    if (s["name"] == "cassandra") ready = s.value("ready", false);
  EXPECT_TRUE(ready) << pod.dump();
  EXPECT_EQ(pod["spec"].value("nodeName", ""), KubeNodeName(0));
  // One claim and one volume per data folder, nothing made twice.
  EXPECT_EQ(world_->KubectlJson({"get", "pvc", "-n", kNs})["items"].size(),
            world_->KubectlJson({"get", "pv"})["items"].size());
  ProcessResult status = world_->Lumadm(hosts[1], {"import", "status", "-o", "json", "-n", kNs});
  ASSERT_EQ(status.status, 0) << status.err;
  json report = json::parse(status.out, nullptr, false);
  EXPECT_EQ(report["inconsistencies"], json::array()) << report.dump(2);
  EXPECT_EQ(report["cluster"]["nodesMoved"], 1) << report.dump(2);
}

std::string KillPoint(const ::testing::TestParamInfo<std::string>& info) {
  const std::vector<std::string> names = {"AfterTheStop", "AfterTheVolumes", "AfterThePod"};
  return names.at(info.index);
}

INSTANTIATE_TEST_SUITE_P(Kill, RealRerun,
                         ::testing::Values(" SUCCESS  Local Cassandra node drained and shutdown",
                                           " SUCCESS  Mounted local directories to Kubernetes",
                                           " SUCCESS  Created Cassandra pod to the Kubernetes"),
                         KillPoint);

}  // namespace
}  // namespace lumadm::testing
