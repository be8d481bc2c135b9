#include "migrate/action/start.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "migrate/record/record.h"
#include "migrate/pods/start.h"
#include "migrate/pods/testing.h"
#include "tests/support/kubesim.h"
#include "util/poll.h"

namespace lumadm::migrate::action {
namespace {

using nlohmann::json;
using pods::testing::MakePod;
using pods::testing::MgmtApi;

class StartDownNodesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(sim_.Start({.namespaces = {"ns1"}, .crds = {"clusterconfigs.vantrel.com"}}));
    ASSERT_TRUE(record::AddClusterConfigKinds(client_));
  }
  void Record() {
    apis::ClusterConfigSpec spec{.cluster = "Test Cluster", .server_type = "kelva", .server_version = "6.8.25",
                                 .datacenter = "DC 1"};
    ASSERT_TRUE(record::StoreClusterConfig(client_, record::ReplaceSpec(spec)));
  }
  // A pod of the datacenter that turns ready once its API was told to start.
  void AddPod(MgmtApi& api, const std::string& name, bool ready, const std::string& dc = "DC1") {
    // Created first, then replaced with its status (a create resets the status).
    for (int i = 0; i < 2; ++i) ASSERT_TRUE(sim_->Put(MakePod(name, dc, api.server.port(), "running", ready)));
    api.on_start = [this, name] {
      json pod = *sim_->Get("v1", "Pod", "ns1", name);
      pod["status"]["containerStatuses"][0]["ready"] = true;
      started_.push_back(name);
      (void)sim_->Put(pod);
    };
  }
  std::string State(const std::string& name) {
    return (*sim_->Get("v1", "Pod", "ns1", name))["metadata"]["labels"][pods::kNodeStateLabel];
  }

  ::lumadm::testing::KubeSim sim_;
  ::lumadm::kube::Client& client_ = sim_.client();
  pods::MgmtClient mgmt_;
  std::vector<std::string> started_;
  console::Spinner spinner_;
  FakeClock clock_;
};

TEST_F(StartDownNodesTest, StartsEachDownPodOfTheRecordedDatacenter) {
  Record();
  MgmtApi a, b, up, other;
  up.features_status = 200;
  AddPod(a, "a", false);
  AddPod(up, "b-up", true);
  AddPod(b, "c", false);
  AddPod(other, "d-other-dc", false, "dc2");
  ASSERT_TRUE(StartDownNodes(client_, mgmt_, "ns1", PodNameFilter(""), spinner_, clock_));
  EXPECT_THAT(started_, ::testing::ElementsAre("a", "c"));
  EXPECT_EQ(State("a"), "Started");
  EXPECT_EQ(State("c"), "Started");
  EXPECT_EQ(State("b-up"), "Ready-to-Start");
  EXPECT_EQ(State("d-other-dc"), "Ready-to-Start");
  EXPECT_EQ(up.Count("/api/v0/lifecycle/start"), 0);
}

TEST_F(StartDownNodesTest, PodNameLimitsTheRun) {
  Record();
  MgmtApi a, b;
  AddPod(a, "a", false);
  AddPod(b, "b", false);
  ASSERT_TRUE(StartDownNodes(client_, mgmt_, "ns1", PodNameFilter("b"), spinner_, clock_));
  EXPECT_THAT(started_, ::testing::ElementsAre("b"));
  // A running pod or one that does not exist: nothing is started, no error.
  for (const char* name : {"b", "nope"}) {
    ASSERT_TRUE(StartDownNodes(client_, mgmt_, "ns1", PodNameFilter(name), spinner_, clock_)) << name;
  }
  EXPECT_THAT(started_, ::testing::ElementsAre("b"));
}

TEST_F(StartDownNodesTest, FirstFailureStopsTheRun) {
  Record();
  MgmtApi a, b;
  a.start_status = 500;
  AddPod(a, "a", false);
  AddPod(b, "b", false);
  auto r = StartDownNodes(client_, mgmt_, "ns1", PodNameFilter(""), spinner_, clock_);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "incorrect status code of 500 when calling endpoint");
  EXPECT_EQ(b.Count("/api/v0/lifecycle/start"), 0);
}

// A start that is accepted but never makes the pod ready: the run ends
// with the time-out after the readiness wait's 15 minutes (on the fake
// clock), the pod stays unmarked and the next pod is not touched.
TEST_F(StartDownNodesTest, StartThatNeverBecomesReadyTimesOut) {
  Record();
  MgmtApi a, b;
  AddPod(a, "a", false);
  AddPod(b, "b", false);
  a.on_start = nullptr;  // accepted, but the database never comes up
  const auto began = clock_.Now();
  auto r = StartDownNodes(client_, mgmt_, "ns1", PodNameFilter(""), spinner_, clock_);
  ASSERT_FALSE(r);
  EXPECT_TRUE(IsWaitTimeout(r.error())) << r.error().message;
  EXPECT_EQ(r.error().message, "timed out waiting for the condition");
  EXPECT_GE(clock_.Now() - began, pods::kReadyTimeout);
  EXPECT_LT(clock_.Now() - began, pods::kReadyTimeout + 2 * pods::kPollInterval);
  EXPECT_EQ(a.Count("/api/v0/lifecycle/start"), 1);
  EXPECT_EQ(State("a"), "Ready-to-Start");
  EXPECT_EQ(b.Count("/api/v0/lifecycle/start"), 0);
}

// A node marked moved without its pod has its host's database stopped and
// disabled: nothing runs it, so the run fails, saying how to go on.
TEST_F(StartDownNodesTest, ANodeMarkedMovedWhosePodIsGoneIsNoSuccess) {
  apis::ClusterConfigSpec spec{.cluster = "Test Cluster", .server_type = "kelva", .server_version = "6.8.25",
                               .datacenter = "DC 1"};
  spec.node_infos = {{.address = "10.0.0.1", .host_id = "h1", .rack = "r1", .ordinal = "0", .migrated = true},
                     {.address = "10.0.0.2", .host_id = "h2", .rack = "r1", .ordinal = "1", .migrated = false}};
  ASSERT_TRUE(record::StoreClusterConfig(client_, record::ReplaceSpec(spec)));
  auto r = StartDownNodes(client_, mgmt_, "ns1", PodNameFilter(""), spinner_, clock_);
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().message, ::testing::HasSubstr("the pod testcluster-dc-r1-sts-0 of the node 10.0.0.1 is gone"));
  EXPECT_THAT(r.error().message, ::testing::HasSubstr("\"lumadm import rollback -n ns1\" on host 10.0.0.1"));
  // Another pod named: not this run's business.
  EXPECT_TRUE(StartDownNodes(client_, mgmt_, "ns1", PodNameFilter("testcluster-dc-r1-sts-1"), spinner_, clock_));
}

TEST_F(StartDownNodesTest, WithoutARecord) {
  auto r = StartDownNodes(client_, mgmt_, "ns1", PodNameFilter(""), spinner_, clock_);
  ASSERT_FALSE(r);
  EXPECT_TRUE(IsNotFound(r.error())) << r.error().message;
}

}  // namespace
}  // namespace lumadm::migrate::action
