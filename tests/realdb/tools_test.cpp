// lumadm's readings of a real Apache Cassandra node's own tools: the real
// nodetool and cqlsh against a real node on the test network, read by the
// same code that reads a host's. What the simulated hosts print is checked
// against lumadm's idea of these tools; this is checked against the tools.
#include <filesystem>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "migrate/cluster/survey.h"
#include "migrate/exec/info.h"
#include "migrate/exec/runner.h"
#include "migrate/exec/status.h"
#include "migrate/node/identify.h"
#include "migrate/node/ports.h"
#include "real_node.h"
#include "tests/support/control_plane.h"
#include "tests/support/temp_dir.h"

namespace lumadm::testing {
namespace {

using ::testing::HasSubstr;
namespace exec = migrate::exec;

class RealDatabaseNetwork : public ::testing::Environment {
 public:
  void SetUp() override {
    auto entered = EnterTestNetwork();
    ASSERT_TRUE(entered) << entered.error().message;
    ASSERT_FALSE(RealDatabaseTools().empty()) << "no real database in tools/: scripts/setup fetches it";
  }
};
[[maybe_unused]] ::testing::Environment* const kNetwork = ::testing::AddGlobalTestEnvironment(new RealDatabaseNetwork);

TEST(RealDatabase, ItsToolsReadAsLumadmReadsAHost) {
  TempDir dir;
  RealNode node(dir.path() + "/host", {.address = TestNetworkAddress(10)});
  auto started = node.Start();
  ASSERT_TRUE(started) << started.error().message;
  const exec::ToolCredentials creds;  // JMX on the loopback, no login

  // The host ID from info finds the local block of gossipinfo.
  auto info = exec::ExecNodetool(node.Nodetool(), "info", {}, creds);
  ASSERT_TRUE(info) << info.error().message;
  const std::string host_id = exec::ParseHostID(*info);
  EXPECT_EQ(host_id.size(), 36u) << *info;
  auto gossip_text = exec::ExecNodetool(node.Nodetool(), "gossipinfo", {}, creds);
  ASSERT_TRUE(gossip_text) << gossip_text.error().message;
  auto gossip = migrate::ParseGossipInfo(*gossip_text, host_id);
  ASSERT_TRUE(gossip) << gossip.error().message << "\n" << *gossip_text;
  EXPECT_EQ(gossip->datacenter, "dc1");
  EXPECT_EQ(gossip->server_type, "cassandra");
  EXPECT_THAT(gossip->server_version, ::testing::StartsWith("5.0."));
  EXPECT_EQ(gossip->native_transport_address, node.Address()) << *gossip_text;

  auto status = exec::ExecNodetool(node.Nodetool(), "status", {}, creds);
  ASSERT_TRUE(status) << status.error().message;
  auto nodes = exec::parseNodetoolOutput(*status);
  ASSERT_TRUE(nodes) << nodes.error().message << "\n" << *status;
  ASSERT_EQ(nodes->size(), 1u) << *status;
  EXPECT_EQ((*nodes)[0].address, node.Address());
  EXPECT_EQ((*nodes)[0].host_id, host_id);
  EXPECT_EQ((*nodes)[0].rack, "rack1");
  auto ring = exec::parseRing(*status);
  ASSERT_TRUE(ring);
  EXPECT_EQ((*ring)[0].state, "UN");

  auto describe = exec::ExecNodetool(node.Nodetool(), "describecluster", {}, creds);
  ASSERT_TRUE(describe) << describe.error().message;
  EXPECT_EQ(migrate::ParseClusterName(*describe).value_or("?"), "Real Test");

  auto serving = migrate::ServesClients(node.Nodetool(), creds);
  ASSERT_TRUE(serving) << serving.error().message;
  EXPECT_TRUE(*serving);

  // cqlsh logs in through the private cqlshrc, and says why when it cannot.
  const std::string query = "select * from system_schema.keyspaces;";
  auto login = exec::ExecCQLSH(node.Nodetool(), node.Address(), {"-e", query}, {"cassandra", "cassandra", "", ""});
  ASSERT_TRUE(login) << login.error().message;
  EXPECT_THAT(*login, HasSubstr("system_auth"));
  auto refused = exec::ExecCQLSH(node.Nodetool(), node.Address(), {"-e", query}, {"cassandra", "wrong-pw", "", ""});
  ASSERT_FALSE(refused);
  EXPECT_THAT(refused.error().message, HasSubstr("Bad credentials"));
  EXPECT_THAT(refused.error().message, ::testing::Not(HasSubstr("wrong-pw")));

  // The drain and stop of import add; the ports are let go of soon after.
  ASSERT_TRUE(exec::ExecNodetool(node.Nodetool(), "drain", {}, creds));
  auto stopped = exec::ExecNodetool(node.Nodetool(), "stopdaemon", {}, creds);
  ASSERT_TRUE(stopped) << stopped.error().message;
  console::Spinner spinner = console::Spinner::Start("waiting");
  auto free = migrate::WaitPortsFree(migrate::DatabasePorts({}, node.Address(), false), "after nodetool stopdaemon",
                                     "the next database cannot start", spinner, SystemClock());
  EXPECT_TRUE(free) << free.error().message;
  // A node that is down: no database, as lumadm tells it.
  auto down = exec::ExecNodetool(node.Nodetool(), "status", {}, creds);
  ASSERT_FALSE(down);
  EXPECT_TRUE(exec::IsNoDatabase(down.error())) << down.error().message;
}

}  // namespace
}  // namespace lumadm::testing
