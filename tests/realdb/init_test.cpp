// `import init` on a real database node: a host laid out as a KELVA host,
// whose nodetool and cqlsh are the real ones (launch scripts over the jars
// and the PyPI package) against a real Apache Cassandra node, on the real
// control plane. The record must hold what the real tools said.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "harness.h"
#include "real_node.h"

namespace lumadm::testing {
namespace {

using nlohmann::json;
using ::testing::HasSubstr;

TEST(RealDatabaseImport, InitRecordsWhatTheRealToolsSay) {
  auto world = World::StartReal();
  std::vector<std::string> hosts = world->CreateHosts(RealCluster(1, 1));
  RealNode node(world->Dir() + "/db", {.address = TestNetworkAddress(0)});  // the host's address
  auto started = node.Start();
  ASSERT_TRUE(started) << started.error().message;
  InstallHostTools(hosts[0] + "/kelva/resources/cassandra/bin", node);

  // Every nodetool call starts a JVM: slow on busy cores.
  ProcessResult init = world->Lumadm(hosts[0], {"import", "init", "-n", "realdb", "--username", "cassandra"},
                                     {"LUMADM_PASSWORD=cassandra"}, "", std::chrono::seconds(600));
  ASSERT_EQ(init.status, 0) << init.out << init.err;

  const json record = world->KubectlJson({"get", "clusterconfig", "cluster-migrate-config", "-n", "realdb"});
  ASSERT_TRUE(record.contains("spec")) << record.dump();
  const json& spec = record["spec"];
  EXPECT_EQ(spec.value("cluster", ""), "Real Test");
  EXPECT_EQ(spec.value("datacenter", ""), "dc1");
  EXPECT_EQ(spec.value("serverType", ""), "kelva");
  EXPECT_EQ(spec.value("serverVersion", ""), "6.8.25");
  ASSERT_EQ(spec["nodeinfos"].size(), 1u) << spec.dump();
  EXPECT_EQ(spec["nodeinfos"][0].value("address", ""), node.Address());
  EXPECT_EQ(spec["nodeinfos"][0].value("rack", ""), "rack1");
  EXPECT_EQ(spec["nodeinfos"][0].value("hostId", "").size(), 36u);
}

}  // namespace
}  // namespace lumadm::testing
