// `lumadm import rollback` end to end: a node moved by `import add` goes back
// to its host (the same host ID, the same data files), then is moved again
// and the datacenter committed; the refusals change nothing. kubesim runs the
// nodes, the StatefulSet controller and the operators' stand-in; built with
// LUMADM_REAL_CP, the same tests run on a real control plane with the node
// agent (its audit log in place of kubesim's request log).
#include <sys/stat.h>

#include <chrono>
#include <iostream>
#include <filesystem>
#include <thread>
#include <map>
#include <set>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "harness.h"
#include "kube/lock.h"
#include "tests/support/process.h"
#include "sim/kubesim/nodes.h"

namespace lumadm::testing {
namespace {

using nlohmann::json;
using ::testing::HasSubstr;

const std::string kNs = "rollback";

#ifdef LUMADM_REAL_CP
constexpr bool kReal = true;
#else
constexpr bool kReal = false;
#endif

class ImportRollback : public ::testing::Test {
 protected:
  void SetUp() override {
    if (kReal) {
      world_ = World::StartReal();
      description_ = RealCluster(2, 1);
    } else {
      kubesim::Options o;
      o.nodes = true;
      o.statefulsets = true;
      o.operators = true;
      o.operator_delay = std::chrono::milliseconds(200);
      world_ = World::Start(o);
      description_ = LoopbackCluster(LoopbackPrefix(), 2, 1);
    }
    hosts_ = world_->CreateHosts(description_);
  }
  void TearDown() override {
    if (HasFailure() && world_) std::cerr << world_->RealLogs();
  }
  // The store's resource version (kubesim only: on the real control plane
  // the requests alone say that nothing was written).
  uint64_t Rv() { return kReal ? 0 : world_->Server().store().CurrentRv(); }

  ProcessResult Lumadm(size_t host, std::vector<std::string> args,
                       std::chrono::seconds timeout = std::chrono::seconds(kReal ? 300 : 120)) {
    args.insert(args.end(), {"-n", kNs});
    return world_->Lumadm(hosts_[host], args, timeout);
  }
  json Get(std::vector<std::string> args) {
    args.insert(args.end(), {"-n", kNs});
    return world_->KubectlJson(args);
  }
  std::string Address(size_t i) const { return description_["nodes"][i]["address"]; }

  // Every file under the first host's data root (where all hosts keep
  // their data): its contents and mode.
  std::map<std::string, std::pair<std::string, unsigned>> Files() const {
    std::map<std::string, std::pair<std::string, unsigned>> out;
    const std::filesystem::path root = hosts_[0] + "/var/lib/cassandra";
    for (const auto& e : std::filesystem::recursive_directory_iterator(root)) {
      struct stat st {};
      if (::lstat(e.path().c_str(), &st) != 0) continue;
      const std::string rel = std::filesystem::relative(e.path(), root).string();
      out[rel] = {S_ISREG(st.st_mode) ? ReadFile(e.path().string()) : "", st.st_mode & 07777};
    }
    return out;
  }

  // "<address> running=1 drained=0 disabled=kelva " lines of the host's state.
  std::string HostState(size_t i) {
    ProcessResult r = RunProcess({BinaryPath("sim/host/simhost"), "state", "--root", hosts_[i]}, {});
    EXPECT_EQ(r.status, 0) << r.err;
    for (const auto& line : Lines(r.out))
      if (line.rfind(Address(i) + " ", 0) == 0) return line;
    return "";
  }

  size_t Count(const std::string& kind) {
    return (kind == "pv" ? world_->KubectlJson({"get", "pv"}) : Get({"get", kind}))["items"].size();
  }
  json NodeEntry(size_t i) {
    const json record = Get({"get", "clusterconfigs.vantrel.com", "cluster-migrate-config"});
    for (const auto& n : record["spec"]["nodeinfos"])
      if (n["hostId"] == description_["nodes"][i]["host_id"]) return n;
    return json();
  }
  // The host's tool runs since `from`, as "tool arg arg ...".
  std::vector<std::string> ToolsSince(size_t host, size_t from) {
    std::vector<std::string> out;
    auto calls = world_->ToolCalls(hosts_[host]);
    for (size_t k = from; k < calls.size(); ++k) {
      std::string line = calls[k].value("tool", "");
      for (const auto& a : calls[k].value("args", json::array())) line += " " + a.get<std::string>();
      out.push_back(line);
    }
    return out;
  }

  // A refused rollback: exit 1 naming `why`, and nothing changed in
  // Kubernetes or on the host (no write to the API server but the migrator
  // lock's, under which every check is made; no drain, stop or service
  // change).
  void ExpectRefused(size_t host, const std::string& why) {
    const uint64_t rv = Rv();
    const size_t calls = world_->ToolCalls(hosts_[host]).size();
    world_->ClearRequests();
    ProcessResult r = Lumadm(host, {"import", "rollback"});
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    EXPECT_THAT(r.out, HasSubstr(why)) << r.out << r.err;
    uint64_t lease_writes = 0;
    for (const auto& req : world_->Requests()) {
      if (req.path.ends_with("/leases/migrator.k8ssandra.io") && req.method != "GET") {
        if (req.status >= 300) continue;
        ++lease_writes;
        continue;
      }
      EXPECT_TRUE(!req.user_agent.starts_with("lumadm/") || OnlyReads(req)) << req.method << " " << req.path;
    }
    if (!kReal) {
      EXPECT_EQ(Rv(), rv + lease_writes);
    }
    for (const auto& line : ToolsSince(host, calls)) {
      EXPECT_THAT(line, ::testing::Not(HasSubstr("drain"))) << line;
      EXPECT_THAT(line, ::testing::Not(HasSubstr("stopdaemon"))) << line;
      EXPECT_THAT(line, ::testing::Not(HasSubstr("systemctl"))) << line;
    }
  }

  std::unique_ptr<World> world_;
  json description_;
  std::vector<std::string> hosts_;
};

TEST_F(ImportRollback, MovesTheNodeBackThenAddAndCommitAgain) {
  ASSERT_EQ(Lumadm(0, {"import", "init"}).status, 0);
  const std::string pod = "testcluster-dc1-rack1-sts-0";

  // Never moved: nothing to move back.
  ExpectRefused(0, "The node " + Address(0) + " was never moved to Kubernetes: it runs on its host");

  const auto before = Files();
  ProcessResult add = Lumadm(0, {"import", "add"});
  ASSERT_EQ(add.status, 0) << add.out << add.err;
  const auto moved = Files();
  // Each volume's root fits the pod's fsGroup (OnRootMismatch), so the
  // kubelet's mount walked none of the files below: the roots have the
  // setgid bit, no folder below them got it.
  {
    const std::string top = hosts_[0] + "/var/lib/cassandra";
    std::set<std::string> roots;
    const json volumes = world_->KubectlJson({"get", "pv"});
    for (const auto& pv : volumes["items"]) roots.insert(pv["spec"]["local"].value("path", ""));
    ASSERT_FALSE(roots.empty()) << volumes.dump();
    for (const auto& root : roots) {
      struct stat st {};
      ASSERT_EQ(::stat(root.c_str(), &st), 0) << root;
      EXPECT_TRUE(st.st_mode & S_ISGID) << root;
    }
    for (const auto& [path, entry] : moved) {
      const std::string at = top + "/" + path;
      if (!std::filesystem::is_directory(at)) continue;
      for (const auto& root : roots) {
        if (at.rfind(root + "/", 0) == 0) {
          EXPECT_FALSE(entry.second & S_ISGID) << path << " was walked";
        }
      }
    }
  }
  EXPECT_THAT(HostState(0), HasSubstr("running=0"));
  EXPECT_THAT(HostState(0), HasSubstr("disabled=kelva"));

  // Another node of the datacenter not Up and Normal (leaving), as this
  // host's nodetool sees the ring: the rollback would take a second replica
  // away.
  const std::string own = hosts_[0] + ".json";
  json d = json::parse(ReadFile(own));
  d["nodes"][1]["state"] = "UL";
  WriteFile(own, d.dump(2));
  ExpectRefused(0, Address(1) + " is UL (Up, Leaving)");
  d["nodes"][1]["state"] = "UN";
  WriteFile(own, d.dump(2));

  // The dry run: the plan, the deletes checked by the API server, nothing changed.
  std::set<std::string> planned_rights;
  {
    world_->ClearRequests();
    const uint64_t rv = Rv();
    const size_t calls = world_->ToolCalls(hosts_[0]).size();
    ProcessResult plan = Lumadm(0, {"import", "rollback", "--dry-run"});
    ASSERT_EQ(plan.status, 0) << plan.out << plan.err;
    EXPECT_TRUE(InOrder(Lines(plan.out),
                        {"Dry run: nothing was changed. The real run would:",
                         "  drain the database of the pod " + pod +
                             " through its management API, delete the pod and wait until it is gone and its ports "
                             "are free",
                         "  delete this node's 2 claims and volumes (never their files)",
                         "  enable and start the host's service kelva (sudo systemctl enable --now kelva) and wait "
                         "until nodetool status shows " + Address(0) + " Up and Normal with host ID " +
                             description_["nodes"][0]["host_id"].get<std::string>(),
                         "  mark the node not migrated in the record"}))
        << plan.out;
    EXPECT_THAT(plan.out, HasSubstr("  delete Pod " + kNs + "/" + pod));
    EXPECT_THAT(plan.out, HasSubstr("  delete PersistentVolumeClaim " + kNs + "/server-data-" + pod));
    EXPECT_EQ(Rv(), rv);
    for (const auto& req : world_->Requests()) {
      if (!req.user_agent.starts_with("lumadm/") || OnlyReads(req) || req.path.ends_with("/leases/migrator.k8ssandra.io"))
        continue;
      EXPECT_TRUE(DryRunWrite(req)) << req.method << " " << req.path << "?" << req.query;
    }
    for (const auto& line : ToolsSince(0, calls)) EXPECT_THAT(line, ::testing::Not(HasSubstr("systemctl"))) << line;
    EXPECT_EQ(Count("pods"), 1u);
    planned_rights = PlannedRights(plan.out);
  }

  world_->ClearRequests();
  ProcessResult back = Lumadm(0, {"import", "rollback"});
  ASSERT_EQ(back.status, 0) << back.out << back.err;
  // The real run writes with exactly the rights the plan named.
  EXPECT_EQ(LumadmWrites(world_->Requests()), planned_rights);
  EXPECT_THAT(planned_rights, ::testing::Contains("delete pods"));
  EXPECT_TRUE(InOrder(StatusLines(back.out),
                      {" SUCCESS  This host runs the node " + Address(0) + " (host ID " +
                           description_["nodes"][0]["host_id"].get<std::string>() + ")",
                       " SUCCESS  Drained the database of pod " + pod, " SUCCESS  Pod " + pod + " is gone",
                       " SUCCESS  Deleted 2 claims and volumes of this node (their files stay on the host)",
                       " SUCCESS  Enabled and started the host's service kelva",
                       " SUCCESS  Marked the node as not migrated in the record",
                       " SUCCESS  Cassandra node has been moved back to its host"}))
      << back.out;
  // The host's database runs again under its own host ID, its service
  // enabled; nothing of the node is left in Kubernetes but its record entry.
  EXPECT_THAT(HostState(0), HasSubstr("running=1"));
  EXPECT_THAT(HostState(0), ::testing::Not(HasSubstr("kelva")));
  EXPECT_EQ(Count("pods"), 0u);
  EXPECT_EQ(Count("pvc"), 0u);
  EXPECT_EQ(Count("pv"), 0u);
  EXPECT_EQ(NodeEntry(0).value("migrated", false), false) << NodeEntry(0);
  bool drained = false;
  for (const auto& c : world_->MgmtCalls(kNs, pod))
    drained = drained || (c.method == "POST" && c.path == "/api/v0/ops/node/drain");
  EXPECT_TRUE(drained);
  // Not one file touched by the way back; since before the move, only the
  // group's rights changed, and (a real kubelet's fsGroup walk on mount)
  // the directories' setgid bit.
  const auto after = Files();
  EXPECT_EQ(after, moved);
  ASSERT_EQ(after.size(), before.size());
  for (const auto& [path, was] : before) {
    const auto& now = after.at(path);
    EXPECT_EQ(now.first, was.first) << path;
    const unsigned kubelet = std::filesystem::is_directory(hosts_[0] + "/var/lib/cassandra/" + path) ? 02070u : 0070u;
    EXPECT_EQ(now.second & ~kubelet, was.second & ~kubelet) << path;
  }
  ProcessResult status = Lumadm(1, {"import", "status", "-o", "json"});
  ASSERT_EQ(status.status, 0) << status.err;
  json report = json::parse(status.out);
  EXPECT_EQ(report["stage"], "initialized") << report.dump(2);
  EXPECT_EQ(report["nodes"][0]["step"], "on-host") << report.dump(2);

  // Run again: nothing left to move back.
  ExpectRefused(0, "was never moved to Kubernetes");

  // Moved again as if for the first time, then the datacenter committed:
  // from there on there is no way back.
  for (size_t i : {0u, 1u}) {
    ProcessResult again = Lumadm(i, {"import", "add"});
    ASSERT_EQ(again.status, 0) << again.out << again.err;
  }
  ProcessResult commit = Lumadm(1, {"import", "commit"}, std::chrono::seconds(kReal ? 900 : 400));
  ASSERT_EQ(commit.status, 0) << commit.out << commit.err;
  ExpectRefused(0, "The commit is the point of no return");
}

#ifndef LUMADM_REAL_CP  // kubesim's fault rules
// Every write of the way back is tried (server-side dry runs) before the
// pod's database is drained: a user who may delete the pod but not the
// volumes is refused while the node still serves, not after its pod is gone.
TEST_F(ImportRollback, AWriteTheServerRefusesStopsTheRunBeforeTheDrain) {
  ASSERT_EQ(Lumadm(0, {"import", "init"}).status, 0);
  ASSERT_EQ(Lumadm(0, {"import", "add"}).status, 0);
  const std::string pod = "testcluster-dc1-rack1-sts-0";
  kubesim::FaultRule forbidden;
  forbidden.method = "DELETE";
  forbidden.path_regex = "/api/v1/persistentvolumes/.*";
  forbidden.times = 1000;
  forbidden.code = 403;
  forbidden.reason = "Forbidden";
  forbidden.message = "persistentvolumes is forbidden: User \"operator\" cannot delete resource \"persistentvolumes\"";
  world_->Server().AddFault(forbidden);
  ProcessResult r = Lumadm(0, {"import", "rollback"});
  world_->Server().ClearFaults();
  EXPECT_EQ(r.status, 1) << r.out << r.err;
  EXPECT_THAT(r.out + r.err, HasSubstr("cannot delete resource \"persistentvolumes\"")) << r.out << r.err;
  for (const auto& c : world_->MgmtCalls(kNs, pod)) EXPECT_NE(c.path, "/api/v0/ops/node/drain") << c.method;
  EXPECT_EQ(Count("pods"), 1u);
  EXPECT_THAT(HostState(0), HasSubstr("running=0"));
  // With the right, the same rollback goes through.
  ProcessResult back = Lumadm(0, {"import", "rollback"});
  EXPECT_EQ(back.status, 0) << back.out << back.err;
}
#endif

// A rollback that waited for the lock behind another run makes its checks
// once it holds the lock, so it sees what that run left: here another node
// down (its host restarted meanwhile), which refuses the rollback before
// anything of this node is touched.
TEST_F(ImportRollback, ChecksUnderTheLockWhatTheRunBeforeItLeft) {
  ASSERT_EQ(Lumadm(0, {"import", "init"}).status, 0);
  for (size_t i = 0; i < 2; ++i) ASSERT_EQ(Lumadm(i, {"import", "add"}).status, 0);
  const std::string pod0 = "testcluster-dc1-rack1-sts-0", pod1 = "testcluster-dc1-rack1-sts-1";

  auto client = world_->Client(kNs);
  ASSERT_TRUE(client) << client.error().message;
  auto held = kube::AcquireLock({}, *client, "migrator.k8ssandra.io");
  ASSERT_TRUE(held) << held.error().message;
  BackgroundProcess rollback(world_->LumadmArgv(hosts_[0], {"import", "rollback", "-n", kNs}), "rollback");
  ASSERT_TRUE(rollback.WaitForOutput("Waiting for migrator lock")) << rollback.Out() << rollback.Err();

  // Meanwhile host 2 restarts: its pod's database waits for a start.
  ASSERT_EQ(world_->Kubectl({"annotate", "--overwrite", "node", KubeNodeName(1), "kubesim/restarts=1"}).status, 0);
  bool down = false;
  for (int t = 0; t < 300 && !down; ++t) {
    json p = Get({"get", "pod", pod1});
    down = p["status"]["containerStatuses"][0]["ready"] != true;
    if (!down) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  ASSERT_TRUE(down) << pod1 << " stays ready";
  held->Release();

  EXPECT_EQ(rollback.Wait(std::chrono::seconds(120)), 1) << rollback.Out() << rollback.Err();
  EXPECT_THAT(rollback.Out(), HasSubstr("the pod " + pod1 + " waits for a start")) << rollback.Out();
  // This node is untouched: its pod runs, its database was not drained.
  json pod = Get({"get", "pod", pod0});
  EXPECT_EQ(pod["status"]["containerStatuses"][0]["ready"], true) << pod;
  for (const auto& c : world_->MgmtCalls(kNs, pod0))
    EXPECT_NE(c.path, "/api/v0/ops/node/drain") << c.method << " " << c.path;
}

}  // namespace
}  // namespace lumadm::testing
