// `import add` of a real database node, on the real control plane: the host
// runs a real Apache Cassandra node on the host's folders; lumadm drains and
// stops it with the real nodetool, maps the folders into Kubernetes and
// starts the pod, whose database (started by the management-API stand-in
// as the pod's image would) is the same node on the same folders. Every row
// written before must read back unchanged, the node keeping its host ID.
// Then `import rollback` moves it back to the host (whose service starts the
// same real node) and `import add` into the pod again, and `import commit`
// replaces the pod under the rack's StatefulSet; the same reads run after
// each step. The second case loses the
// table's files between the stop and the pod's start: the same reads must
// see the loss, or they could not see one.
#include <signal.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "harness.h"
#include "real_node.h"
#include "util/strings.h"

namespace lumadm::testing {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

const std::string kNs = "realdb";
constexpr int kRows = 3000;

std::string Trim(std::string_view s) { return std::string(TrimSpace(s)); }

// cqlsh as the default superuser against the node: the statements given,
// or a file of them.
ProcessResult Cql(const RealNode& node, const std::string& statements, const std::string& file = "") {
  std::vector<std::string> argv = {node.Cqlsh(), node.Address(), "9042", "-u", "cassandra", "-p", "cassandra",
                                   "--request-timeout=60"};
  if (file.empty()) {
    argv.insert(argv.end(), {"-e", statements});
  } else {
    argv.insert(argv.end(), {"-f", file});
  }
  return RunProcess(argv, {}, std::chrono::seconds(300));
}

// Every row of the table at consistency ONE, "k|v", sorted.
std::vector<std::string> Rows(const RealNode& node) {
  ProcessResult r = Cql(node, "CONSISTENCY ONE; PAGING OFF; SELECT k, v FROM ks.t;");
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  std::vector<std::string> rows;
  for (const std::string& line : Lines(r.out)) {
    const size_t bar = line.find('|');
    if (bar == std::string::npos) continue;
    std::string k = Trim(line.substr(0, bar)), v = Trim(line.substr(bar + 1));
    if (k == "k") continue;  // the header
    rows.push_back(k + "|" + v);
  }
  std::sort(rows.begin(), rows.end());
  return rows;
}

std::string HostId(const RealNode& node) {
  ProcessResult r = RunProcess({node.Nodetool(), "info"}, {}, std::chrono::seconds(60));
  for (const std::string& line : Lines(r.out))
    if (line.starts_with("ID")) return Trim(line.substr(line.find(':') + 1));
  return "";
}

class RealDatabaseAdd : public ::testing::TestWithParam<bool> {
 protected:
  void TearDown() override {
    if (HasFailure() && world_) std::cerr << world_->RealLogs();
  }
  std::unique_ptr<World> world_;
};

TEST_P(RealDatabaseAdd, EveryRowReadsBackFromThePod) {
  const bool lose_the_table = GetParam();
  world_ = World::StartReal();
  const std::vector<std::string> hosts = world_->CreateHosts(RealCluster(1, 1));
  // The real node takes over the host's folders: the simulated host's
  // placeholder files go.
  const std::string lib = hosts[0] + "/var/lib/cassandra";
  for (const auto& e : fs::directory_iterator(lib)) fs::remove_all(e.path());
  RealNode node(world_->Dir() + "/db", {.address = TestNetworkAddress(0), .storage = lib});
  auto started = node.Start();
  ASSERT_TRUE(started) << started.error().message;
  InstallHostTools(hosts[0] + "/kelva/resources/cassandra/bin", node);

  std::string writes = "CONSISTENCY ALL;\n";
  for (int k = 0; k < kRows; k += 100) {
    writes += "BEGIN UNLOGGED BATCH\n";
    for (int i = k; i < k + 100; ++i) writes += fmt::format("INSERT INTO ks.t (k, v) VALUES ({}, 'row {}');\n", i, i);
    writes += "APPLY BATCH;\n";
  }
  ProcessResult schema = Cql(node,
                             "CREATE KEYSPACE ks WITH replication = {'class': 'NetworkTopologyStrategy', 'dc1': 1};"
                             "CREATE TABLE ks.t (k int PRIMARY KEY, v text);");
  ASSERT_EQ(schema.status, 0) << schema.out << schema.err;
  WriteFile(world_->Dir() + "/rows.cql", writes);
  ProcessResult written = Cql(node, "", world_->Dir() + "/rows.cql");
  ASSERT_EQ(written.status, 0) << written.out << written.err;
  const std::vector<std::string> before = Rows(node);
  ASSERT_EQ(before.size(), size_t(kRows));
  const std::string host_id = HostId(node);
  ASSERT_EQ(host_id.size(), 36u) << host_id;

  // Every nodetool call starts a JVM: slow on busy cores.
  constexpr auto kRun = std::chrono::seconds(600);
  ProcessResult init = world_->Lumadm(hosts[0], {"import", "init", "-n", kNs, "--username", "cassandra"},
                                      {"LUMADM_PASSWORD=cassandra"}, "", kRun);
  ASSERT_EQ(init.status, 0) << init.out << init.err;

  // The pod's database: the same node on the same folders (the pod's
  // volumes are these folders). The lossy case first drops the table's
  // files, as a pod started on the wrong folder would not have them.
  std::string command = node.Command();
  if (lose_the_table) {
    command = world_->Dir() + "/lossy-start";
    WriteFile(command, fmt::format("#!/bin/sh\nrm -f {}/data/ks/t-*/*\nexec {}\n", lib, node.Command()));
    fs::permissions(command, fs::perms(0755));
  }
  ProcessResult annotated =
      world_->Kubectl({"annotate", "node", KubeNodeName(0), "--overwrite",
                       "kubesim/mgmt-api=" + json{{"command", json::array({command})}}.dump()});
  ASSERT_EQ(annotated.status, 0) << annotated.out << annotated.err;

  ProcessResult add = world_->Lumadm(hosts[0], {"import", "add", "-n", kNs}, {"LUMADM_PASSWORD=cassandra"}, "", kRun);
  ASSERT_EQ(add.status, 0) << add.out << add.err;
  EXPECT_EQ(StatusLines(add.out).back(), " SUCCESS  Cassandra node has been successfully migrated to Kubernetes")
      << add.out;

  // The host's own database is gone; the one that answers is the pod's.
  EXPECT_FALSE(node.Running()) << "the host's database still runs";
  // Its output, as the stand-in keeps it (mgmt.log.<pod>.db).
  std::string pod_log;
  for (const auto& e : fs::directory_iterator(world_->Dir()))
    if (e.path().filename().string().starts_with("mgmt.log.") && e.path().extension() == ".db")
      pod_log += ReadFile(e.path().string());
  EXPECT_THAT(pod_log, ::testing::HasSubstr("Startup complete")) << "the pod's database did not start";
  const std::vector<std::string> after = Rows(node);
  if (lose_the_table) {
    EXPECT_LT(after.size(), before.size()) << "rows lost between the stop and the pod's start went unseen";
    EXPECT_EQ(HostId(node), host_id) << "the pod's database is not the host's node";
    return;
  }
  EXPECT_EQ(after, before) << "rows changed or lost moving the node into its pod";
  EXPECT_EQ(HostId(node), host_id) << "the pod's database is not the host's node";

  // Back to the host and into the pod again. The host's service starts the
  // same real node (the simulated host runs .simhost/service for the unit's
  // start, in a session of its own, its pid in .simhost/service.pid), so the
  // test ends it.
  const std::string service = hosts[0] + "/.simhost/service";
  WriteFile(service, fmt::format("#!/bin/sh\nexec {}\n", node.Command()));
  fs::permissions(service, fs::perms(0755));
  struct Service {
    std::string pidfile;
    ~Service() {
      const std::string pid = Trim(ReadFile(pidfile));
      if (!pid.empty()) ::kill(std::stoi(pid), SIGKILL);
    }
  } guard{service + ".pid"};
  ProcessResult back = world_->Lumadm(hosts[0], {"import", "rollback", "-n", kNs}, kRun);
  ASSERT_EQ(back.status, 0) << back.out << back.err;
  EXPECT_THAT(back.out, ::testing::HasSubstr("The host's database runs again")) << back.out;
  EXPECT_FALSE(ReadFile(service + ".pid").empty()) << "the host's service did not start its database";
  EXPECT_EQ(Rows(node), before) << "rows changed or lost moving the node back to its host";
  EXPECT_EQ(HostId(node), host_id);
  ProcessResult again =
      world_->Lumadm(hosts[0], {"import", "add", "-n", kNs}, {"LUMADM_PASSWORD=cassandra"}, "", kRun);
  ASSERT_EQ(again.status, 0) << again.out << again.err;
  EXPECT_EQ(Rows(node), before) << "rows changed or lost moving the node into its pod again";
  EXPECT_EQ(HostId(node), host_id);

  // The commit: the rack's StatefulSet replaces the pod; the replacement's
  // database (stopped and started again by the stand-in) is the same node.
  ProcessResult commit = world_->Lumadm(hosts[0], {"import", "commit", "-n", kNs}, std::chrono::seconds(900));
  ASSERT_EQ(commit.status, 0) << commit.out << commit.err;
  EXPECT_THAT(commit.out, ::testing::HasSubstr("CassandraDatacenter status is Ready")) << commit.out;
  const json pod = world_->KubectlJson({"get", "pods", "-n", kNs, "-o", "json"});
  ASSERT_EQ(pod["items"].size(), 1u) << pod.dump();
  EXPECT_EQ(pod["items"][0]["metadata"]["ownerReferences"][0].value("kind", ""), "StatefulSet") << pod.dump();
  EXPECT_EQ(Rows(node), before) << "rows changed or lost when the commit replaced the pod";
  EXPECT_EQ(HostId(node), host_id) << "the replaced pod's database is not the host's node";
}

INSTANTIATE_TEST_SUITE_P(Move, RealDatabaseAdd, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "TheTableLost" : "Intact"; });

}  // namespace
}  // namespace lumadm::testing
