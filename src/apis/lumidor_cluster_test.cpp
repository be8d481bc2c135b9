#include "apis/lumidor_cluster.h"

#include <gtest/gtest.h>

namespace lumadm::apis {
namespace {

using nlohmann::json;

LumidorCluster clusterWithDatacenters(const std::vector<std::pair<std::string, std::string>>& dcs,
                                      const std::string& ns = "prod") {
  LumidorCluster c;
  c.metadata = {{"name", "demo"}, {"namespace", ns}};
  c.spec.k8ssandra.cassandra.emplace();
  for (const auto& [name, dc_ns] : dcs) {
    CassandraDatacenterTemplate dc;
    dc.metadata.name = name;
    dc.metadata.namespace_ = dc_ns;
    c.spec.k8ssandra.cassandra->datacenters.push_back(dc);
  }
  return c;
}

class LumidorClusterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    SetWebhookLogger([this](const std::string& m, const std::vector<std::pair<std::string, std::string>>& p) {
      logged.push_back(m);
      for (const auto& [k, v] : p) logged.push_back(k + "=" + v);
    });
  }
  void TearDown() override { SetWebhookLogger([](const std::string&, const auto&) {}); }
  std::vector<std::string> logged;
};

TEST_F(LumidorClusterTest, EmptyResourceWritesOnlyTheAlwaysWrittenMembers) {
  LumidorCluster c;
  c.metadata = {{"name", "x"}};
  json j = c;
  EXPECT_EQ(j, json::parse(R"({"apiVersion":"lumidor.vantrel.com/v1beta2","kind":"LumidorCluster",
                               "metadata":{"name":"x"},"spec":{"k8ssandra":{}}})"));
}

TEST_F(LumidorClusterTest, FalseIsWrittenAndAbsentStaysAbsent) {
  LumidorCluster c;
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
  EXPECT_EQ(spec["k8ssandra"]["cassandra"]["datacenters"][0],
            json::parse(R"({"size":0,"config":{"jvmOptions":{"heap_max_size":"8G","vm_disable_biased_locking":true,
                            "cassandra_ring_delay_ms":0}}})"));
}

TEST_F(LumidorClusterTest, CertificateTemplateKeepsItsAlwaysWrittenMembers) {
  CertificateSpec cert;
  cert.commonName = "node";
  EXPECT_EQ(json(cert), json::parse(R"({"commonName":"node","secretName":"","issuerRef":{"name":""}})"));
}

TEST_F(LumidorClusterTest, ReadsBackWhatItWritesAndKeepsUnknownMembers) {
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
  expected["spec"]["k8ssandra"]["cassandra"]["datacenters"][0]["config"]["jvmOptions"]["heap_initial_size"] = "1Gi";
  EXPECT_EQ(out, expected);
}

TEST_F(LumidorClusterTest, ParseNamesTheWrongMember) {
  struct Case {
    const char* in;
    const char* message;
  };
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
    EXPECT_EQ(r.error().message.substr(0, std::string(c.message).size()), c.message) << r.error().message;
  }
}

TEST_F(LumidorClusterTest, SetCondition) {
  LumidorClusterStatus s;
  EXPECT_TRUE(s.SetCondition("A"));
  ASSERT_EQ(s.conditions.size(), 1u);
  EXPECT_EQ(s.conditions[0].status, "True");
  EXPECT_EQ(s.conditions[0].reason, "A");
  EXPECT_EQ(s.conditions[0].message, "A");
  EXPECT_FALSE(s.conditions[0].lastTransitionTime.empty());

  LumidorClusterStatus both;
  both.conditions = {{"A", "True", 0, "t0", "ra", "ma"}, {"B", "True", 0, "t0", "rb", "mb"}};
  EXPECT_FALSE(both.SetCondition("A"));
  EXPECT_EQ(both.conditions[0], (Condition{"A", "True", 0, "t0", "ra", "ma"}));
  EXPECT_EQ(both.conditions[1], (Condition{"B", "False", 0, "t0", "rb", ""}));

  LumidorClusterStatus down;
  down.conditions = {{"A", "False", 4, "t0", "old", "old"}};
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

TEST_F(LumidorClusterTest, NamesAndFlags) {
  LumidorCluster c;
  c.metadata = {{"name", "fallback"}};
  EXPECT_EQ(c.ClusterName(), "fallback");
  c.spec.k8ssandra.cassandra.emplace();
  EXPECT_EQ(c.ClusterName(), "fallback");
  c.spec.k8ssandra.cassandra->clusterName = "Test Cluster";
  EXPECT_EQ(c.ClusterName(), "Test Cluster");
  EXPECT_EQ(c.SanitizedName(), "testcluster");

  EXPECT_TRUE(c.spec.IsAuthEnabled());
  c.spec.k8ssandra.auth = false;
  EXPECT_FALSE(c.spec.IsAuthEnabled());
  c.spec.k8ssandra.secretsProvider = "External";
  EXPECT_FALSE(c.spec.UseExternalSecrets());
  c.spec.k8ssandra.secretsProvider = "external";
  EXPECT_TRUE(c.spec.UseExternalSecrets());
}

TEST_F(LumidorClusterTest, ValidateCreate) {
  const std::string bad_name =
      "invalid DC name (you might want to use .spec.k8ssandra.cassandra.datacenterName to override the name used in "
      "Cassandra): a DNS-1035 label must consist of lower case alphanumeric characters or '-', start with an "
      "alphabetic character, and end with an alphanumeric character (e.g. 'my-name',  or 'abc-123', regex used for "
      "validation is '[a-z]([-a-z0-9]*[a-z0-9])?')";
  struct Case {
    std::vector<std::pair<std::string, std::string>> dcs;
    std::string error;  // empty: accepted
  };
  const Case cases[] = {
      {{{"dc1", "prod"}}, ""},
      {{{"dc1", ""}}, ""},
      {{{"DC1", ""}}, bad_name},
      {{{"1dc", ""}}, bad_name},
      {{{"", ""}}, bad_name},
      {{{std::string(64, 'a'), ""}}, "invalid DC name (you might want to use .spec.k8ssandra.cassandra.datacenterName "
                                     "to override the name used in Cassandra): must be no more than 63 characters"},
      {{{"dc1", "other"}}, "dc dc1 namespace other does not match LumidorCluster namespace prod"},
      // Names are checked for every datacenter before any namespace.
      {{{"dc1", "other"}, {"DC2", ""}}, bad_name},
  };
  for (const auto& c : cases) {
    auto r = clusterWithDatacenters(c.dcs).ValidateCreate();
    if (c.error.empty()) {
      ASSERT_TRUE(r.has_value()) << r.error().message;
      EXPECT_TRUE(r->empty());
    } else {
      ASSERT_FALSE(r.has_value()) << c.dcs[0].first;
      EXPECT_EQ(r.error().message, c.error);
    }
  }
  EXPECT_TRUE(LumidorCluster{}.ValidateCreate().has_value());  // no Cassandra template: nothing to check
  EXPECT_EQ(logged.at(0), "validate LumidorCluster create");
  EXPECT_EQ(logged.at(1), "LumidorCluster=demo");
}

TEST_F(LumidorClusterTest, ValidateUpdateRenameRule) {
  const std::string rename =
      "renaming, as well as adding and removing DCs at the same time is prohibited as it can cause data loss";
  struct Case {
    std::vector<std::string> from, to;
    bool accepted;
  };
  const Case cases[] = {
      {{"dc1"}, {"dc2"}, false},
      {{"dc1", "dc2"}, {"dc1", "dc3"}, false},
      {{"dc1"}, {"dc1", "dc2"}, true},
      {{"dc1", "dc2"}, {"dc1"}, true},
      {{"dc1"}, {"dc1"}, true},
      {{}, {"dc1"}, true},
  };
  for (const auto& c : cases) {
    std::vector<std::pair<std::string, std::string>> from, to;
    for (const auto& n : c.from) from.emplace_back(n, "");
    for (const auto& n : c.to) to.emplace_back(n, "");
    auto r = clusterWithDatacenters(to).ValidateUpdate(json(clusterWithDatacenters(from)));
    EXPECT_EQ(r.has_value(), c.accepted) << ::testing::PrintToString(c.from) << " -> " << ::testing::PrintToString(c.to);
    if (!r) {
      EXPECT_EQ(r.error().message, rename);
    }
  }
  // The new object is validated too.
  auto bad = clusterWithDatacenters({{"dc1", "elsewhere"}}).ValidateUpdate(json(clusterWithDatacenters({{"dc1", ""}})));
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().message, "dc dc1 namespace elsewhere does not match LumidorCluster namespace prod");
  EXPECT_FALSE(clusterWithDatacenters({}).ValidateUpdate(json{{"kind", "Pod"}}).has_value());
}

TEST_F(LumidorClusterTest, DefaultAndDeleteOnlyLog) {
  LumidorCluster c;
  c.metadata = {{"name", "demo"}};
  c.Default();
  EXPECT_TRUE(c.ValidateDelete().has_value());
  EXPECT_EQ(logged, (std::vector<std::string>{"LumidorCluster default values", "LumidorCluster=demo",
                                              "validate LumidorCluster delete", "name=demo"}));
}

}  // namespace
}  // namespace lumadm::apis
