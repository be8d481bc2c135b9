#include "migrate/cluster/survey.h"

#include <fstream>
#include <sstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace lumadm::migrate {
namespace {

using ::testing::HasSubstr;

// A file that cannot be opened gives an empty string rather than a failure here; the tests then
// fail on the values they expect from it.
std::string readTestdata(const std::string& name) {
  std::ifstream in(std::string(LUMADM_SOURCE_DIR) + "/src/migrate/cluster/testdata/" + name);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

TEST(GossipInfo, ReadsTheBlockOfTheLocalHostIdInRealOutput) {
  // The second block is the local node's: the tool sorts by address.
  auto g = ParseGossipInfo(readTestdata("gossipinfo-kelva-2nodes.txt"), "55c76577-e187-4948-807f-a95026a7c4dd");
  ASSERT_TRUE(g) << g.error().message;
  EXPECT_EQ(g->datacenter, "Cassandra");
  EXPECT_EQ(g->server_type, "kelva");
  EXPECT_EQ(g->server_version, "6.0.0");
  EXPECT_EQ(g->native_transport_address, "127.0.0.1");
}

TEST(GossipInfo, OlderSingleBlankIndentAndHostNameHeaders) {
  auto g = ParseGossipInfo(readTestdata("gossipinfo-hostname-before-slash.txt"), "7d23f277-79d4-4dbb-a504-3ce4782208f8");
  ASSERT_TRUE(g) << g.error().message;
  EXPECT_EQ(g->datacenter, "datacenter1");
  EXPECT_EQ(g->server_type, "cassandra");
  EXPECT_EQ(g->server_version, "2.1.11");
  // Releases without the native address gossip the RPC address.
  EXPECT_EQ(g->native_transport_address, "127.0.0.1");
}

// Apache Cassandra 5.0.9 gossips no NATIVE_TRANSPORT_ADDRESS: the client
// address comes from NATIVE_ADDRESS_AND_PORT.
TEST(GossipInfo, ApacheCassandra509) {
  auto g = ParseGossipInfo(readTestdata("gossipinfo-cassandra-5.0.9.txt"), "a8dc3bb8-396a-48bf-8832-4f4fbcd9f61b");
  ASSERT_TRUE(g) << g.error().message;
  EXPECT_EQ(g->datacenter, "dc1");
  EXPECT_EQ(g->server_type, "cassandra");
  EXPECT_EQ(g->server_version, "5.0.9");
  EXPECT_EQ(g->native_transport_address, "127.0.0.1");
}

TEST(GossipInfo, Cases) {
  struct Case {
    const char* name;
    const char* input;
    GossipInfo want;
  };
  const Case cases[] = {
      {"kelva state wins after the release version",
       "/10.0.0.1\n  HOST_ID:2:me\n  RELEASE_VERSION:4:4.0.0\n  X_11_PADDING:9:{\"kelva_version\":\"6.8.25\"}\n",
       {"", "kelva", "6.8.25", ""}},
      {"kelva state wins before the release version",
       "/10.0.0.1\n  X_11_PADDING:9:{\"kelva_version\":\"6.8.25\"}\n  RELEASE_VERSION:4:4.0.0\n  HOST_ID:2:me\n",
       {"", "kelva", "6.8.25", ""}},
      {"the other state key",
       "/10.0.0.1\n  HOST_ID:2:me\n  KELVA_GOSSIP_STATE:9:{\"kelva_version\":\"6.8.30\",\"graph\":false}\n",
       {"", "kelva", "6.8.30", ""}},
      {"values keep their colons",
       "/::1\n  HOST_ID:2:me\n  DC:2:dc:east\n  NATIVE_TRANSPORT_ADDRESS:3:fe80::1\n", {"dc:east", "", "", "fe80::1"}},
      {"the local block is found by host ID wherever it stands",
       "/10.0.0.1\n  DC:1:dc1\n  HOST_ID:2:other\n/10.0.0.2\n  DC:1:dc2\n  HOST_ID:2:me\n"
       "  NATIVE_TRANSPORT_ADDRESS:3:10.0.0.2\n/10.0.0.3\n  DC:1:dc3\n  HOST_ID:2:third\n",
       {"dc2", "", "", "10.0.0.2"}},
      {"host name headers",
       "a/10.0.0.1\n  DC:1:dc1\n  HOST_ID:2:me\nb/10.0.0.2\n  DC:1:dc2\n  HOST_ID:2:other\n", {"dc1", "", "", ""}},
      {"the address of the native address and port",
       "/10.0.0.1\n  HOST_ID:2:me\n  NATIVE_ADDRESS_AND_PORT:3:10.0.0.1:9042\n  RPC_ADDRESS:3:10.9.9.9\n",
       {"", "", "", "10.0.0.1"}},
      {"an IPv6 native address and port",
       "/fe80::1\n  HOST_ID:2:me\n  NATIVE_ADDRESS_AND_PORT:3:[fe80::1]:9042\n", {"", "", "", "fe80::1"}},
      {"the RPC address last", "/10.0.0.1\n  HOST_ID:2:me\n  RPC_ADDRESS:3:10.0.0.7\n", {"", "", "", "10.0.0.7"}},
      {"indented lines before any header are ignored", "  DC:1:early\n/10.0.0.1\n  generation:5\n  HOST_ID:2:me\n",
       {"", "", "", ""}},
      {"version-less lines are ignored", "/10.0.0.1\n  DC:dc1\n  HOST_ID:2:me\n", {"", "", "", ""}},
      {"blank-only lines are ignored", "/10.0.0.1\n   \n  DC:1:dc1\n  HOST_ID:2:me\n", {"dc1", "", "", ""}},
      {"carriage returns", "/10.0.0.1\r\n  DC:1:dc1\r\n  HOST_ID:2:me\r\n", {"dc1", "", "", ""}},
  };
  for (const Case& c : cases) {
    auto g = ParseGossipInfo(c.input, "me");
    ASSERT_TRUE(g) << c.name << ": " << g.error().message;
    EXPECT_EQ(g->datacenter, c.want.datacenter) << c.name;
    EXPECT_EQ(g->server_type, c.want.server_type) << c.name;
    EXPECT_EQ(g->server_version, c.want.server_version) << c.name;
    EXPECT_EQ(g->native_transport_address, c.want.native_transport_address) << c.name;
  }
}

TEST(GossipInfo, MalformedOrForeignOutputIsAnError) {
  struct Case {
    const char* input;
    const char* host_id;
    const char* want;
  };
  const Case cases[] = {
      {"/10.0.0.1\n  HOST_ID:2:me\n  X_11_PADDING:1:{\"kelva_version\":\n", "me",
       "unable to parse nodetool gossipinfo output: X_11_PADDING of /10.0.0.1 is not valid JSON: "},
      {"/10.0.0.1\n  HOST_ID:2:me\n  X_11_PADDING:1:{\"workload\":\"Cassandra\"}\n", "me",
       "unable to parse nodetool gossipinfo output: X_11_PADDING of /10.0.0.1 has no text member \"kelva_version\""},
      {"/10.0.0.1\n  HOST_ID:2:me\n  KELVA_GOSSIP_STATE:1:{\"kelva_version\":6.8}\n", "me",
       "has no text member \"kelva_version\""},
      {"/10.0.0.1\n  HOST_ID:2:me\n  X_11_PADDING:1:[\"6.8.25\"]\n", "me", "has no text member \"kelva_version\""},
      // Another node's block is never read as this one's.
      {"/10.0.0.1\n  HOST_ID:2:other\n  DC:1:dc1\n", "me",
       "no endpoint has the local node's host ID me (1 endpoints listed)"},
      {"", "me", "no endpoint has the local node's host ID me (0 endpoints listed)"},
      {"/10.0.0.1\n  HOST_ID:2:me\n", "", "the local node's host ID is unknown"},
  };
  for (const Case& c : cases) {
    auto g = ParseGossipInfo(c.input, c.host_id);
    ASSERT_FALSE(g) << c.input;
    EXPECT_THAT(g.error().message, HasSubstr(c.want)) << c.input;
  }
}

TEST(DescribeCluster, ClusterName) {
  EXPECT_EQ(ParseClusterName(readTestdata("describecluster-tabs.txt")).value_or("?"), "Test Cluster");
  EXPECT_EQ(ParseClusterName(readTestdata("describecluster-unreachable-spaces.txt")).value_or("?"), "cassandra");
  EXPECT_EQ(ParseClusterName(readTestdata("describecluster-cassandra-5.0.9.txt")).value_or("?"), "Real Test");
  // A name with colons is kept whole: a shortened name would not match the database's own.
  EXPECT_EQ(ParseClusterName("Cluster Information:\n\tName: prod:east:1\n").value_or("?"), "prod:east:1");
  EXPECT_EQ(ParseClusterName("Cluster Information:\r\n\tName: crlf\r\n").value_or("?"), "crlf");
}

// Each way to miss the name has its own message, after a common beginning that names the command.
TEST(DescribeCluster, MalformedOutputIsAnError) {
  struct Case {
    const char* input;
    const char* want;
  };
  // The last two rows differ in the blank after the colon: it is removed as a separator, so both
  // leave an empty name.
  const Case cases[] = {
      {"", "no second line with the cluster name"},
      {"Cluster Information:", "no second line with the cluster name"},
      {"Cluster Information:\n\tName Test\n", "expected \"Name: <cluster>\" on the second line, got \"\tName Test\""},
      {"Cluster Information:\n\tSnitch: x\n", "expected \"Name: <cluster>\""},
      {"Cluster Information:\n\tName:\n", "the cluster name is empty"},
      {"Cluster Information:\n\tName: \n", "the cluster name is empty"},
  };
  for (const Case& c : cases) {
    auto r = ParseClusterName(c.input);
    ASSERT_FALSE(r) << c.input;
    EXPECT_THAT(r.error().message, HasSubstr("unable to parse nodetool describecluster output: "));
    EXPECT_THAT(r.error().message, HasSubstr(c.want)) << c.input;
  }
}

// The first line is the bean name and is never examined; the cases vary the second line and the
// line ends.
TEST(JavaSpecVersion, Cases) {
  struct Case {
    const char* input;
    // Rows that expect an error put 0 here, and the loop does not compare it.
    int want;        // when no error
    const char* err;  // expected error text, or null
  };
  // The row ending in "\n\n" has an empty second line and fails as not a number. With a single
  // line break there is no second line at all, because the final break does not start one, and the
  // general message is given.
  const Case cases[] = {
      {"java.lang:type=Runtime\n1.8\n", 8, nullptr},
      {"java.lang:type=Runtime\n1.8", 8, nullptr},
      {"java.lang:type=Runtime\r\n1.8\r\n", 8, nullptr},
      {"java.lang:type=Runtime\n11\n", 11, nullptr},
      {"java.lang:type=Runtime\n17\nextra\n", 17, nullptr},
      {"java.lang:type=Runtime\n1.7\n", -1, nullptr},
      {"java.lang:type=Runtime\n11.0\n", 0, "Java version \"11.0\" is not a whole number"},
      {"java.lang:type=Runtime\nunknown\n", 0, "Java version \"unknown\" is not a number"},
      {"java.lang:type=Runtime\n\n", 0, "Java version \"\" is not a number"},
      {"java.lang:type=Runtime\n", 0, "failed to parse nodetool sjk output"},
      {"", 0, "failed to parse nodetool sjk output"},
  };
  for (const Case& c : cases) {
    auto r = ParseJavaSpecVersion(c.input);
    if (c.err) {
      // The error has to be asserted before it is read, as a successful result holds none.
      ASSERT_FALSE(r) << c.input;
      EXPECT_THAT(r.error().message, HasSubstr(c.err)) << c.input;
    } else {
      ASSERT_TRUE(r) << c.input << ": " << r.error().message;
      EXPECT_EQ(*r, c.want) << c.input;
    }
  }
}

// Accepts patch 25 and above within 6.8 and refuses everything else, with a different message for
// a wrong type, too few parts, a part that is no number and an unsupported release.
TEST(ServerVersion, Rules) {
  struct Case {
    const char* type;
    const char* version;
    const char* err;  // null: accepted
  };
  // The row with both texts empty shows the order of the checks: the type is refused first and the
  // version never parsed. "6.8.100" guards against comparing the patch as text, where it would
  // sort before "6.8.25".
  const Case cases[] = {
      {"kelva", "6.8.25", nullptr},
      {"kelva", "6.8.26", nullptr},
      {"kelva", "6.8.100", nullptr},
      {"kelva", "6.8.25.1", nullptr},
      {"kelva", "6.8.24", "only KELVA 6.8.25 and newer are supported"},
      {"kelva", "6.9.0", "only KELVA 6.8.25 and newer are supported"},
      {"kelva", "7.0.0", "only KELVA 6.8.25 and newer are supported"},
      {"kelva", "5.1.30", "only KELVA 6.8.25 and newer are supported"},
      {"cassandra", "6.8.25", "only KELVA clusters can be migrated using this tool"},
      {"", "", "only KELVA clusters can be migrated using this tool"},
      {"kelva", "6.8", "failed to parse serverVersion"},
      {"kelva", "", "failed to parse serverVersion"},
      {"kelva", "x.8.25", "failed to parse KELVA major version: \"x\" is not a number"},
      {"kelva", "6..25", "failed to parse KELVA minor version: \"\" is not a number"},
      {"kelva", "6.8.25-beta", "failed to parse KELVA patch version: \"25-beta\" is not a number"},
  };
  for (const Case& c : cases) {
    auto r = ValidateServerVersion(c.type, c.version);
    if (c.err) {
      ASSERT_FALSE(r) << c.type << " " << c.version;
      // Whole messages are compared here, not parts of them, so any change of wording has to be
      // made in the table too.
      EXPECT_EQ(r.error().message, c.err);
    } else {
      EXPECT_TRUE(r) << c.type << " " << c.version << ": " << r.error().message;
    }
  }
}

TEST(KubeNodes, MappedByInternalAddressAndMissingListedInRingOrder) {
  // The addresses are deliberately unsorted and only two of them are in the first map, so the
  // error must keep the order of the vector, not that of the map.
  std::vector<apis::NodeInfo> nodes = {{.address = "10.0.0.3"}, {.address = "10.0.0.1"}, {.address = "10.0.0.9"},
                                       {.address = "10.0.0.2"}};
  AssignKubeNodes(nodes, {{"10.0.0.1", "k1"}, {"10.0.0.2", "k2"}});
  EXPECT_EQ(nodes[1].kube_node, "k1");
  EXPECT_EQ(nodes[3].kube_node, "k2");
  auto r = ValidateKubeNodes(nodes);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "kubernetes installation is missing from KELVA nodes: [10.0.0.3 10.0.0.9]");

  // This map lacks the two nodes named before. Validation passes only because the assignment
  // leaves their earlier names in place.
  AssignKubeNodes(nodes, {{"10.0.0.3", "k3"}, {"10.0.0.9", "k9"}});
  EXPECT_TRUE(ValidateKubeNodes(nodes));
}

}  // namespace
}  // namespace lumadm::migrate
