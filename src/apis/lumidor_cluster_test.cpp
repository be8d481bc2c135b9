/*
 * Pins the JSON form of LumidorCluster and the behaviour of its small accessors. Some tests write
 * structs out or read JSON back in and compare whole documents, which shows both what is written
 * and what is left out. Others feed malformed input to the parser, step a status through condition
 * changes, or read names and flags with and without a value set.
 */
#include "apis/lumidor_cluster.h"

#include <gtest/gtest.h>

namespace lumadm::apis {
namespace {

using nlohmann::json;

TEST(LumidorClusterTest, EmptyResourceWritesOnlyTheAlwaysWrittenMembers) {
  LumidorCluster c;
  c.metadata = {{"name", "x"}};
  json j = c;
  EXPECT_EQ(j, json::parse(R"({"apiVersion":"lumidor.vantrel.com/v1beta2","kind":"LumidorCluster",
                               "metadata":{"name":"x"},"spec":{"k8ssandra":{}}})"));
}

TEST(LumidorClusterTest, FalseIsWrittenAndAbsentStaysAbsent) {
  LumidorCluster c;
  // An explicit false or 0 has to differ from an unset member, or a user's choice to turn
  // something off would be lost on writing.
  c.spec.k8ssandra.auth = false;
  c.spec.encryption.internodeEncryption.enabled = false;
  c.spec.encryption.internodeEncryption.certs.createCerts = false;
  JvmOptions o;
  o.heap_max_size = Quantity::Parse("8G").value();
  o.vm_disable_biased_locking = true;
  o.cassandra_ring_delay_ms = 0;
  CassandraDatacenterTemplate dc;
  dc.config.emplace().jvmOptions = o;
  c.spec.k8ssandra.cassandra.emplace().datacenters.push_back(dc);
  json spec = json(c)["spec"];
  EXPECT_EQ(spec["k8ssandra"]["auth"], false);
  EXPECT_EQ(spec["encryption"], json::parse(R"({"internodeEncryption":{"enabled":false,"certs":{"createCerts":false}}})"));
  // The size is written although it is not set above, while the unset metadata and the other JVM
  // options are missing.
  EXPECT_EQ(spec["k8ssandra"]["cassandra"]["datacenters"][0],
            json::parse(R"({"size":0,"config":{"jvmOptions":{"heap_max_size":"8G","vm_disable_biased_locking":true,
                            "cassandra_ring_delay_ms":0}}})"));
}

TEST(LumidorClusterTest, CertificateTemplateKeepsItsAlwaysWrittenMembers) {
  CertificateSpec cert;
  cert.commonName = "node";
  EXPECT_EQ(json(cert), json::parse(R"({"commonName":"node","secretName":"","issuerRef":{"name":""}})"));
}

TEST(LumidorClusterTest, ReadsBackWhatItWritesAndKeepsUnknownMembers) {
  json in = json::parse(R"({
    "apiVersion":"lumidor.vantrel.com/v1beta2","kind":"LumidorCluster",
    "metadata":{"name":"demo","namespace":"prod","generation":3},
    "spec":{"k8ssandra":{"auth":true,"reaper":{"autoScheduling":{"enabled":true}},
      "cassandra":{"clusterName":"Demo","serverVersion":"6.8.25","mgmtAPIHeap":"64Mi",
        "racks":[{"name":"r1","nodeAffinityLabels":{"zone":"r1"}}],
        "datacenters":[{"metadata":{"name":"dc1","labels":{"a":"b"}},"size":3,"stargate":{"size":1},
          "config":{"jvmOptions":{"heap_initial_size":"1024Mi","gc":"G1GC","additionalJvmServerOptions":["-Dx=1"]}}}]}},
      "createIssuer":false,
      "dataApi":{"enabled":true,"port":8180,"containerImage":{"tag":"v1"}}},
    "status":{"observedGeneration":2,"conditions":[{"type":"Ready","status":"True"}]}})");
  auto c = ParseLumidorCluster(in);
  ASSERT_TRUE(c.has_value()) << c.error().message;
  EXPECT_TRUE(c->GenerationChanged());
  EXPECT_EQ(c->spec.k8ssandra.cassandra->datacenters[0].config->jvmOptions->heap_initial_size->String(), "1Gi");
  json out = *c;
  json expected = in;
  // The heap size is the one change this round trip makes: 1024Mi is parsed and written as 1Gi.
  // Everything else must come back equal, including the condition that has no time or reason.
  expected["spec"]["k8ssandra"]["cassandra"]["datacenters"][0]["config"]["jvmOptions"]["heap_initial_size"] = "1Gi";
  EXPECT_EQ(out, expected);
}

TEST(LumidorClusterTest, ParseNamesTheWrongMember) {
  struct Case {
    const char* in;
    const char* message;
  };
  // The number 4294967296 is 2^32, one more than an unsigned 32-bit integer holds, so the parser
  // must refuse it rather than cut it down to 0.
  const Case cases[] = {
      {R"({"spec":{"k8ssandra":{"auth":"yes"}}})", "spec.k8ssandra.auth: must be a boolean, got string"},
      {R"({"spec":{"k8ssandra":{"cassandra":{"datacenters":[{"size":"3"}]}}}})",
       "spec.k8ssandra.cassandra.datacenters[0].size: must be an integer, got string"},
      {R"({"spec":{"k8ssandra":{"cassandra":{"datacenters":[{"size":4294967296}]}}}})",
       "spec.k8ssandra.cassandra.datacenters[0].size: 4294967296 is out of range"},
      {R"({"spec":{"k8ssandra":{"cassandra":{"datacenters":[{"config":{"jvmOptions":{"heap_max_size":"8g"}}}]}}}})",
       "spec.k8ssandra.cassandra.datacenters[0].config.jvmOptions.heap_max_size: invalid quantity \"8g\""},
      {R"({"spec":[]})", "spec: must be an object, got array"},
  };
  for (const auto& c : cases) {
    auto r = ParseLumidorCluster(json::parse(c.in));
    ASSERT_FALSE(r.has_value()) << c.in;
    // Only the start is compared, because the quantity error goes on with a reason after the
    // quoted text.
    EXPECT_EQ(r.error().message.substr(0, std::string(c.message).size()), c.message) << r.error().message;
  }
}

TEST(LumidorClusterTest, SetCondition) {
  LumidorClusterStatus s;
  // A condition that does not exist yet is created as True with its own type as reason and
  // message, and the call returns true.
  EXPECT_TRUE(s.SetCondition("A"));
  ASSERT_EQ(s.conditions.size(), 1u);
  EXPECT_EQ(s.conditions[0].status, "True");
  EXPECT_EQ(s.conditions[0].reason, "A");
  EXPECT_EQ(s.conditions[0].message, "A");
  EXPECT_FALSE(s.conditions[0].lastTransitionTime.empty());

  LumidorClusterStatus both;
  both.conditions = {{"A", "True", 0, "t0", "ra", "ma"}, {"B", "True", 0, "t0", "rb", "mb"}};
  // Condition A already holds, so the result is false and A stays untouched, yet B is still
  // switched to False. B keeps its time and reason but loses its message.
  EXPECT_FALSE(both.SetCondition("A"));
  EXPECT_EQ(both.conditions[0], (Condition{"A", "True", 0, "t0", "ra", "ma"}));
  EXPECT_EQ(both.conditions[1], (Condition{"B", "False", 0, "t0", "rb", ""}));

  LumidorClusterStatus down;
  down.conditions = {{"A", "False", 4, "t0", "old", "old"}};
  // Going from False to True returns true and overwrites the old details: the observed generation
  // drops from 4 to 0 and the time is renewed.
  EXPECT_TRUE(down.SetCondition("A"));
  EXPECT_EQ(down.conditions[0].reason, "A");
  EXPECT_EQ(down.conditions[0].message, "A");
  EXPECT_EQ(down.conditions[0].observedGeneration, 0);
  EXPECT_NE(down.conditions[0].lastTransitionTime, "t0");

  down.SetConditionMessage("A", "hello");
  down.SetConditionMessage("Z", "nobody");
  EXPECT_EQ(down.GetCondition("A")->message, "hello");
  EXPECT_FALSE(down.GetCondition("Z").has_value());
}

TEST(LumidorClusterTest, NamesAndFlags) {
  LumidorCluster c;
  c.metadata = {{"name", "fallback"}};
  // The metadata name is the fallback both without a Cassandra template and with one that has no
  // clusterName.
  EXPECT_EQ(c.ClusterName(), "fallback");
  c.spec.k8ssandra.cassandra.emplace();
  EXPECT_EQ(c.ClusterName(), "fallback");
  c.spec.k8ssandra.cassandra->clusterName = "Test Cluster";
  EXPECT_EQ(c.ClusterName(), "Test Cluster");
  EXPECT_EQ(c.SanitizedName(), "testcluster");

  // Authentication counts as enabled until auth is set to false.
  EXPECT_TRUE(c.spec.IsAuthEnabled());
  c.spec.k8ssandra.auth = false;
  EXPECT_FALSE(c.spec.IsAuthEnabled());
  // The provider name is matched with its exact case.
  c.spec.k8ssandra.secretsProvider = "External";
  EXPECT_FALSE(c.spec.UseExternalSecrets());
  c.spec.k8ssandra.secretsProvider = "external";
  EXPECT_TRUE(c.spec.UseExternalSecrets());
}

}  // namespace
}  // namespace lumadm::apis
