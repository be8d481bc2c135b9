// `import add` of a real database node whose table is lost on the way, on
// the real control plane: the table's files go between the host's stop and
// the pod's start, as a pod started on the wrong folder would not have them.
// The reads the ring test trusts must see the loss, or they could not see
// one.
#include <filesystem>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "harness.h"
#include "real_node.h"

namespace lumadm::testing {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

constexpr int kRows = 3000;

class RealDatabaseAdd : public ::testing::Test {
 protected:
  void TearDown() override {
    if (HasFailure() && world_) std::cerr << world_->RealLogs();
  }
  std::unique_ptr<World> world_;
};

TEST_F(RealDatabaseAdd, ATableLostBeforeThePodStartsIsSeen) {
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

  ProcessResult schema = Cql(node,
                             "CREATE KEYSPACE ks WITH replication = {'class': 'NetworkTopologyStrategy', 'dc1': 1};"
                             "CREATE TABLE ks.t (k int PRIMARY KEY, v text);");
  ASSERT_EQ(schema.status, 0) << schema.out << schema.err;
  WriteFile(world_->Dir() + "/rows.cql", RowWrites(0, kRows, "ALL"));
  ProcessResult written = Cql(node, "", world_->Dir() + "/rows.cql");
  ASSERT_EQ(written.status, 0) << written.out << written.err;
  const std::vector<std::string> before = Rows(node);
  ASSERT_EQ(before.size(), size_t(kRows));
  const std::string host_id = HostId(node);
  ASSERT_EQ(host_id.size(), 36u) << host_id;

  // Every nodetool call starts a JVM: slow on busy cores.
  constexpr auto kRun = std::chrono::seconds(600);
  ProcessResult init = world_->Lumadm(hosts[0], {"import", "init", "-n", "realdb", "--username", "cassandra"},
                                      {"LUMADM_PASSWORD=cassandra"}, "", kRun);
  ASSERT_EQ(init.status, 0) << init.out << init.err;

  // The pod's database: the same node on the same folders, less the table.
  const std::string command = world_->Dir() + "/lossy-start";
  WriteFile(command, fmt::format("#!/bin/sh\nrm -f {}/data/ks/t-*/*\nexec {}\n", lib, node.Command()));
  fs::permissions(command, fs::perms(0755));
  ProcessResult annotated =
      world_->Kubectl({"annotate", "node", KubeNodeName(0), "--overwrite",
                       "kubesim/mgmt-api=" + json{{"command", json::array({command})}}.dump()});
  ASSERT_EQ(annotated.status, 0) << annotated.out << annotated.err;

  ProcessResult add =
      world_->Lumadm(hosts[0], {"import", "add", "-n", "realdb"}, {"LUMADM_PASSWORD=cassandra"}, "", kRun);
  ASSERT_EQ(add.status, 0) << add.out << add.err;
  EXPECT_FALSE(node.Running()) << "the host's database still runs";
  EXPECT_LT(Rows(node).size(), before.size()) << "rows lost between the stop and the pod's start went unseen";
  EXPECT_EQ(HostId(node), host_id) << "the pod's database is not the host's node";
}

}  // namespace
}  // namespace lumadm::testing
