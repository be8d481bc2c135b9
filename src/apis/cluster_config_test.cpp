/*
 * Pins the JSON form of the cluster configuration record: the key names, which empty fields are
 * dropped or written as null, and the path and wording of parse errors. The tests start from
 * twoNodeSpec or raw JSON and go through to_json or the Parse functions. Keys are spelled out as
 * literals, so a rename fails here even when reader and writer still agree with each other.
 */
#include "apis/cluster_config.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace lumadm::apis {
namespace {

using nlohmann::json;
using ::testing::HasSubstr;

// The addresses run out of order, so any sorting by address would show. Only the second node sets
// fs_group_id and migrated, which covers both the omitted and the written form.
ClusterConfigSpec twoNodeSpec() {
  ClusterConfigSpec s;
  s.cluster = "Test Cluster";
  s.server_type = "kelva";
  s.server_version = "6.8.25";
  s.datacenter = "dc1";
  s.node_infos = {
      {.address = "10.0.0.2", .host_id = "b", .rack = "r1", .ordinal = "0", .kube_node = "k2"},
      {.address = "10.0.0.1", .host_id = "a", .rack = "r1", .ordinal = "1", .kube_node = "k1",
       .fs_group_id = 999, .migrated = true},
  };
  s.seeds = {"10.0.0.1"};
  return s;
}

TEST(ClusterConfigJson, WritesTheWireForm) {
  json j = NewClusterConfig(kClusterConfigName, "ns1", twoNodeSpec());
  EXPECT_EQ(j["apiVersion"], "vantrel.com/v1alpha1");
  EXPECT_EQ(j["kind"], "ClusterConfig");
  EXPECT_EQ(j["metadata"], (json{{"name", "cluster-migrate-config"}, {"namespace", "ns1"}}));
  const json& spec = j["spec"];
  EXPECT_EQ(spec["cluster"], "Test Cluster");
  EXPECT_EQ(spec["serverType"], "kelva");
  EXPECT_EQ(spec["serverVersion"], "6.8.25");
  EXPECT_EQ(spec["datacenter"], "dc1");
  EXPECT_EQ(spec["seeds"], json::array({"10.0.0.1"}));
  // Ring order is kept, not sorted by address.
  ASSERT_EQ(spec["nodeinfos"].size(), 2u);
  // Compares the whole object, so a stray fsgroupId on the node whose group id is 0 would fail
  // here.
  EXPECT_EQ(spec["nodeinfos"][0],
            (json{{"address", "10.0.0.2"}, {"hostId", "b"}, {"rack", "r1"}, {"ordinal", "0"},
                  {"kubenode", "k2"}, {"migrated", false}}));
  EXPECT_EQ(spec["nodeinfos"][1]["fsgroupId"], 999);
  EXPECT_EQ(spec["nodeinfos"][1]["migrated"], true);
}

TEST(ClusterConfigJson, OmissionRules) {
  ClusterConfigSpec s;
  json spec = s;
  EXPECT_FALSE(spec.contains("seeds")) << "an empty seed list must drop the key so a merge removes it";
  ASSERT_TRUE(spec.contains("nodeinfos"));
  EXPECT_TRUE(spec["nodeinfos"].is_null());
  json node = NodeInfo{.address = "10.0.0.1"};
  EXPECT_FALSE(node.contains("fsgroupId"));
  EXPECT_TRUE(node.contains("kubenode")) << "an empty kubenode is still written";

  json noMeta = ClusterConfig{.metadata = json::object()};
  EXPECT_FALSE(noMeta.contains("metadata"));
}

TEST(ClusterConfigJson, RoundTripKeepsEverything) {
  ClusterConfig c = NewClusterConfig(kClusterConfigName, "ns1", twoNodeSpec());
  // Neither key comes from NewClusterConfig. They stand for what the API server adds, which has to
  // come back unchanged.
  c.metadata["resourceVersion"] = "42";
  c.metadata["labels"] = {{"team", "db"}};
  auto back = ParseClusterConfig(json(c));
  ASSERT_TRUE(back) << back.error().message;
  EXPECT_EQ(back->spec, c.spec);
  EXPECT_EQ(back->metadata, c.metadata);
  EXPECT_EQ(back->ResourceVersion(), "42");
  EXPECT_EQ(back->Name(), "cluster-migrate-config");
  EXPECT_EQ(back->Namespace(), "ns1");
}

TEST(ClusterConfigJson, MissingAndNullFieldsReadAsZero) {
  auto c = ParseClusterConfig(json::parse(R"({"spec":{"cluster":"c","nodeinfos":null,"seeds":null,
      "datacenter":null}})"));
  ASSERT_TRUE(c) << c.error().message;
  EXPECT_EQ(c->spec.cluster, "c");
  EXPECT_TRUE(c->spec.node_infos.empty());
  EXPECT_TRUE(c->spec.seeds.empty());
  auto n = ParseClusterConfig(json::parse(R"({"spec":{"nodeinfos":[{"address":"x"}]}})"));
  ASSERT_TRUE(n) << n.error().message;
  EXPECT_EQ(n->spec.node_infos[0], NodeInfo{.address = "x"});
  // A record without any spec key still parses.
  EXPECT_TRUE(ParseClusterConfig(json::parse(R"({"metadata":{"name":"x"}})")));
}

TEST(ClusterConfigJson, BadInputNamesTheField) {
  struct Case {
    const char* input;
    const char* want;
  };
  // Each want is a substring of the message. The input 18446744073709551615 is 2^64 - 1, a proper
  // integer that does not fit int64_t, so it gets a range error instead of "must be an integer".
  const Case cases[] = {
      {R"([1])", "must be an object"},
      {R"({"metadata":"x"})", "metadata must be an object"},
      {R"({"spec":[]})", "spec: must be an object"},
      {R"({"spec":{"cluster":5}})", "spec.cluster: must be a string"},
      {R"({"spec":{"nodeinfos":{}}})", "spec.nodeinfos: must be a list"},
      {R"({"spec":{"nodeinfos":[{"address":"a"},"b"]}})", "spec.nodeinfos[1]: must be an object"},
      {R"({"spec":{"nodeinfos":[{"ordinal":0}]}})", "spec.nodeinfos[0].ordinal: must be a string"},
      {R"({"spec":{"nodeinfos":[{"fsgroupId":"1"}]}})", "spec.nodeinfos[0].fsgroupId: must be an integer"},
      {R"({"spec":{"nodeinfos":[{"fsgroupId":1.5}]}})", "spec.nodeinfos[0].fsgroupId: must be an integer"},
      {R"({"spec":{"nodeinfos":[{"fsgroupId":18446744073709551615}]}})", "out of range"},
      {R"({"spec":{"nodeinfos":[{"migrated":"true"}]}})", "spec.nodeinfos[0].migrated: must be a boolean"},
      {R"({"metadata":{"name":"r"},"spec":{"seeds":["a",1]}})", "invalid ClusterConfig r: spec.seeds[1]"},
  };
  for (const Case& c : cases) {
    auto r = ParseClusterConfig(json::parse(c.input));
    // Has to stop the test on success, because the next line reads error().
    ASSERT_FALSE(r) << c.input;
    EXPECT_THAT(r.error().message, HasSubstr(c.want)) << c.input;
  }
  // The from_json route has no Result to return, so the same wrong type arrives as an exception.
  EXPECT_THROW(json::parse(R"({"cluster":1})").get<ClusterConfigSpec>(), std::invalid_argument);
}

// Only 0 counts as unset, so a negative id must survive both reading and writing.
TEST(ClusterConfigJson, NegativeGroupIdIsKept) {
  auto r = ParseClusterConfigSpec(json::parse(R"({"nodeinfos":[{"fsgroupId":-5}]})"));
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->node_infos[0].fs_group_id, -5);
  EXPECT_EQ(json(r->node_infos[0])["fsgroupId"], -5);
}

}  // namespace
}  // namespace lumadm::apis
