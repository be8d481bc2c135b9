/*
 * Runs the LumidorCluster admission hooks against small in-memory clusters and compares their
 * exact error texts and log output. The fixture redirects the webhook logger into a vector, so a
 * test can check both what a hook decides and what it logs. Updates take the new object as a
 * struct and the old one as JSON, so those cases also pass through the JSON writer.
 */
#include "apis/lumidor_cluster_admission.h"

#include <gtest/gtest.h>

namespace lumadm::apis {
namespace {

using nlohmann::json;

// Makes one datacenter per pair, in the given order, which matters because one create case depends
// on which error comes first. An empty second string stands for a datacenter without a namespace,
// which the create cases expect to be accepted.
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

class LumidorClusterAdmissionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    SetWebhookLogger([this](const std::string& m, const std::vector<std::pair<std::string, std::string>>& p) {
      logged.push_back(m);
      for (const auto& [k, v] : p) logged.push_back(k + "=" + v);
    });
  }
  // The logger from SetUp captures this, so it is replaced before the fixture is destroyed; a
  // later hook call would otherwise write through a dangling pointer.
  void TearDown() override { SetWebhookLogger([](const std::string&, const auto&) {}); }
  std::vector<std::string> logged;
};

TEST_F(LumidorClusterAdmissionTest, ValidateCreate) {
  const std::string bad_name =
      "invalid DC name (you might want to use .spec.k8ssandra.cassandra.datacenterName to override the name used in "
      "Cassandra): a DNS-1035 label must consist of lower case alphanumeric characters or '-', start with an "
      "alphabetic character, and end with an alphanumeric character (e.g. 'my-name',  or 'abc-123', regex used for "
      "validation is '[a-z]([-a-z0-9]*[a-z0-9])?')";
  struct Case {
    std::vector<std::pair<std::string, std::string>> dcs;
    std::string error;  // empty: accepted
  };
  // The name of 64 letters is one over the limit of 63 and is otherwise well formed, so only the
  // length rule can refuse it.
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
    auto r = ValidateCreate(clusterWithDatacenters(c.dcs));
    if (c.error.empty()) {
      ASSERT_TRUE(r.has_value()) << r.error().message;
      EXPECT_TRUE(r->empty());
    } else {
      ASSERT_FALSE(r.has_value()) << c.dcs[0].first;
      EXPECT_EQ(r.error().message, c.error);
    }
  }
  EXPECT_TRUE(ValidateCreate(LumidorCluster{}).has_value());  // no Cassandra template: nothing to check
  // The vector gathers entries from all calls above, so the first two belong to the first case:
  // the message, then its pair.
  EXPECT_EQ(logged.at(0), "validate LumidorCluster create");
  EXPECT_EQ(logged.at(1), "LumidorCluster=demo");
}

TEST_F(LumidorClusterAdmissionTest, ValidateUpdateRenameRule) {
  const std::string rename =
      "renaming, as well as adding and removing DCs at the same time is prohibited as it can cause data loss";
  struct Case {
    std::vector<std::string> from, to;
    bool accepted;
  };
  // A change is refused when it both adds and removes names: {dc1, dc2} to {dc1, dc3} drops dc2
  // and adds dc3. Growing, shrinking, keeping the list or starting from none passes.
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
    auto r = ValidateUpdate(clusterWithDatacenters(to), json(clusterWithDatacenters(from)));
    EXPECT_EQ(r.has_value(), c.accepted) << ::testing::PrintToString(c.from) << " -> " << ::testing::PrintToString(c.to);
    if (!r) {
      EXPECT_EQ(r.error().message, rename);
    }
  }
  // The new object is validated too.
  auto bad = ValidateUpdate(clusterWithDatacenters({{"dc1", "elsewhere"}}), json(clusterWithDatacenters({{"dc1", ""}})));
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().message, "dc dc1 namespace elsewhere does not match LumidorCluster namespace prod");
  // An old object of another kind makes the update fail, even though the new one lists no
  // datacenters that could be refused.
  EXPECT_FALSE(ValidateUpdate(clusterWithDatacenters({}), json{{"kind", "Pod"}}).has_value());
}

TEST_F(LumidorClusterAdmissionTest, DefaultAndDeleteOnlyLog) {
  LumidorCluster c;
  c.metadata = {{"name", "demo"}};
  Default(c);
  EXPECT_TRUE(ValidateDelete(c).has_value());
  // Comparing the whole vector shows that each call logs one message and one pair; the key is
  // LumidorCluster for defaults but name for delete.
  EXPECT_EQ(logged, (std::vector<std::string>{"LumidorCluster default values", "LumidorCluster=demo",
                                              "validate LumidorCluster delete", "name=demo"}));
}

}  // namespace
}  // namespace lumadm::apis
