// import add and import rollback killed outright (SIGKILL) at random points,
// each followed by a plain rerun. Whatever the point, the node's database
// never runs on the host and in its pod at once, nothing drains or stops
// the database of the pod through the host's nodetool, the rerun finishes
// the step, and no credential file of the killed run is left behind.
#include <signal.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <random>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "site.h"

namespace lumadm::testing {
namespace {

namespace fs = std::filesystem;

const std::string kPod = "testcluster-dc1-rack1-sts-0";

// Whether the pod's database serves (its server container ready).
bool PodDatabaseServes(World& world) {
  auto pod = world.Server().Get("v1", "Pod", kNs, kPod);
  if (!pod) return false;
  for (const auto& cs : (*pod)["status"].value("containerStatuses", json::array()))
    if (cs.value("name", "") == "cassandra" && cs.value("ready", false)) return true;
  return false;
}

// Samples both databases while a run goes on; two samples in a row with
// both serving count as an overlap (one pair of reads is not atomic).
class Overlaps {
 public:
  explicit Overlaps(Site& site) : site_(site) {
    thread_ = std::thread([this] {
      bool last = false;
      while (!done_) {
        bool both = site_.HostDatabaseRuns() && PodDatabaseServes(*site_.world);
        if (both && last) ++count;
        last = both;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
    });
  }
  ~Overlaps() { Stop(); }
  void Stop() {
    done_ = true;
    if (thread_.joinable()) thread_.join();
  }
  std::atomic<int> count{0};

 private:
  Site& site_;
  std::atomic<bool> done_{false};
  std::thread thread_;
};

// Credential folders ("lumadm-<pid>-...") of that process left in $TMPDIR.
std::vector<std::string> SecretFoldersOf(pid_t pid, const std::string& tmp) {
  std::vector<std::string> left;
  const std::string prefix = "lumadm-" + std::to_string(pid) + "-";
  for (const auto& e : fs::directory_iterator(tmp))
    if (e.path().filename().string().starts_with(prefix)) left.push_back(e.path());
  return left;
}

void ExpectNoDrainReachedThePod(Site& site) {
  for (const json& call : site.world->ToolCalls(site.host)) {
    if (call.value("tool", "") != "nodetool") continue;
    const json args = call.value("args", json::array());
    for (const char* verb : {"drain", "stopdaemon"})
      if (std::find(args.begin(), args.end(), verb) != args.end()) {
        EXPECT_NE(call.value("reached", ""), "pod") << call.dump();
      }
  }
}

TEST(KillCampaign, AddAndRollbackKilledAtRandomAreFinishedByAPlainRerun) {
  const unsigned seed = std::random_device{}();
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 rng(seed);
  // A run takes a few seconds here; kills land from its start to past its end.
  std::uniform_int_distribution<int> after_ms(50, 5000);
  const std::string tmp = fs::temp_directory_path();

  struct Command {
    const char* name;
    std::vector<std::string> args;
    bool moved_first;     // run import add before (a rollback needs a moved node)
    const char* refused;  // what a rerun says after a run that finished before its kill
  } commands[] = {{"import add", {"import", "add", "-n", kNs}, false, "node already migrated"},
                  {"import rollback", {"import", "rollback", "-n", kNs}, true, "was never moved"}};
  for (const auto& command : commands) {
    for (int round = 0; round < 3; ++round) {
      const int kill_after = after_ms(rng);
      SCOPED_TRACE(fmt::format("{} killed after {} ms", command.name, kill_after));
      Site site = Site::Prepare();
      if (command.moved_first) {
        ASSERT_EQ(site.Add().status, 0);
      }
      Overlaps overlaps(site);

      BackgroundProcess run(site.world->LumadmArgv(site.host, command.args), "killed");
      std::this_thread::sleep_for(std::chrono::milliseconds(kill_after));
      const pid_t pid = run.Pid();
      run.Signal(SIGKILL);
      const int killed = run.Wait(std::chrono::seconds(30));

      ProcessResult rerun = site.world->Lumadm(site.host, command.args, std::chrono::seconds(300));
      overlaps.Stop();
      ASSERT_FALSE(rerun.timed_out);
      EXPECT_TRUE(killed == 0 || killed == 128 + SIGKILL) << killed << run.Out() << run.Err();
      // A run killed after its last change (while it gave the lock back, say)
      // or one that had ended leaves nothing to do: the rerun says so.
      if (rerun.status != 0) {
        EXPECT_EQ(rerun.status, 1) << rerun.out << rerun.err;
        EXPECT_THAT(rerun.out, ::testing::HasSubstr(command.refused)) << rerun.out;
      }
      EXPECT_EQ(overlaps.count, 0) << "the host's and the pod's database served at once";
      ExpectNoDrainReachedThePod(site);
      EXPECT_THAT(SecretFoldersOf(pid, tmp), ::testing::IsEmpty());
      // Where the step leaves the node.
      if (command.moved_first) {
        EXPECT_TRUE(site.HostDatabaseRuns());
        EXPECT_FALSE(site.world->Server().Get("v1", "Pod", kNs, kPod));
      } else {
        EXPECT_FALSE(site.HostDatabaseRuns());
        EXPECT_TRUE(PodDatabaseServes(*site.world));
      }
    }
  }
}

}  // namespace
}  // namespace lumadm::testing
