#include "migrate/node/steps.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace lumadm::migrate {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Three steps that log what of them ran: a label, a fenced creation, a mark.
struct Ran {
  std::vector<std::string> log;
  std::vector<std::string> planned;
  Result<void> result;
};

Ran RunSteps(HostNodeOptions options, const std::string& refused_check = "") {
  Ran out;
  auto step = [&](const std::string& name, kube::Access write, std::string fence = "") {
    return HostStep{.plan = {"plan " + name},
                    .writes = {std::move(write)},
                    .fence = std::move(fence),
                    .run = [&out, name]() -> Result<void> {
                      out.log.push_back("run " + name);
                      return {};
                    },
                    .dry = [&out, name]() -> Result<void> {
                      out.log.push_back("dry " + name);
                      return {};
                    },
                    .check = [&out, name, refused_check]() -> Result<void> {
                      out.log.push_back("check " + name);
                      if (name == refused_check) return Fail("forbidden");
                      return {};
                    }};
  };
  const std::vector<HostStep> steps = {
      step("label", kube::ClusterWide("update", "nodes")),
      step("pod", kube::InNamespace("create", "pods"), "the creation of pod p"),
      step("mark", kube::InNamespace("update", "clusterconfigs", "vantrel.com")),
  };
  options.fence = [&out, fence = options.fence](std::string_view what) -> Result<void> {
    out.log.push_back("fence " + std::string(what));
    return fence ? fence(what) : Result<void>();
  };
  out.result = RunHostSteps(steps, options, out.planned);
  return out;
}

const std::vector<kube::Access> kAllRights = {kube::ClusterWide("update", "nodes"), kube::InNamespace("create", "pods"),
                                              kube::InNamespace("update", "clusterconfigs", "vantrel.com")};

TEST(HostSteps, ARealRunChecksEveryWriteFirstThenFencesAndRuns) {
  Ran r = RunSteps({.rights = kAllRights});
  ASSERT_TRUE(r.result) << r.result.error().message;
  EXPECT_THAT(r.log, ElementsAre("check label", "check pod", "check mark", "run label", "fence the creation of pod p",
                                 "run pod", "run mark"));
  EXPECT_THAT(r.planned, IsEmpty());

  // A write the cluster refuses stops the run before any step.
  r = RunSteps({.rights = kAllRights}, "mark");
  ASSERT_FALSE(r.result);
  EXPECT_EQ(r.result.error().message, "the API server refuses a write this run would make: forbidden");
  EXPECT_THAT(r.log, ElementsAre("check label", "check pod", "check mark"));

  // A lost lock stops the run before the fenced step, after the ones before.
  r = RunSteps({.fence = [](std::string_view what) -> Result<void> {
                  return Failf("the migrator lock was lost; {} not started", what);
                },
                .rights = kAllRights});
  ASSERT_FALSE(r.result);
  EXPECT_EQ(r.result.error().message, "the migrator lock was lost; the creation of pod p not started");
  EXPECT_THAT(r.log, ElementsAre("check label", "check pod", "check mark", "run label", "fence the creation of pod p"));
}

TEST(HostSteps, ADryRunPlansEveryStepAndFencesNothing) {
  Ran r = RunSteps({.dry_run = true, .rights = kAllRights});
  ASSERT_TRUE(r.result) << r.result.error().message;
  EXPECT_THAT(r.log, ElementsAre("dry label", "dry pod", "dry mark"));
  EXPECT_THAT(r.planned, ElementsAre("plan label", "plan pod", "plan mark"));
}

// The writes of the steps and the rights checked before the lock come from
// two lists: a write missing from the second fails every run, dry or real,
// before anything is asked of the cluster.
TEST(HostSteps, AWriteAmongNoCheckedRightStopsTheRunBeforeAnyStep) {
  for (bool dry_run : {false, true}) {
    SCOPED_TRACE(dry_run ? "dry run" : "real run");
    Ran r = RunSteps({.dry_run = dry_run, .rights = {kAllRights[0], kAllRights[1]}});
    ASSERT_FALSE(r.result);
    EXPECT_EQ(r.result.error().message,
              "this run would update clusterconfigs.vantrel.com, which is not among the rights its command checks "
              "before it starts; nothing was changed");
    EXPECT_THAT(r.log, IsEmpty());
  }
  // The same write cluster-wide is another right.
  Ran r = RunSteps({.rights = {kube::InNamespace("update", "nodes"), kAllRights[1], kAllRights[2]}});
  ASSERT_FALSE(r.result);
  EXPECT_THAT(r.log, IsEmpty());
}

}  // namespace
}  // namespace lumadm::migrate
