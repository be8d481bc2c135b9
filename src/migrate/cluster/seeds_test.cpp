/*
 * Compares the objects built for the two headless seed Services and their Endpoints as JSON
 * values, then runs the creation step against a simulated Kubernetes API server. The builders are
 * called directly with set names; only the last test needs the server, which it fills beforehand
 * so that the creates meet objects that are already there.
 */
#include "migrate/cluster/seeds.h"

#include <gtest/gtest.h>

#include "tests/support/kubesim.h"

namespace lumadm::migrate {
namespace {

using nlohmann::json;

// The label value keeps its capitals while the DNS name is lower case, so a builder that took the
// wrong one of the two would fail the comparisons below.
const SeedNames kNames{"testcluster", "dc1", "TestCluster"};

TEST(SeedServices, Objects) {
  EXPECT_EQ(kNames.SeedService(), "testcluster-seed-service");
  EXPECT_EQ(kNames.AdditionalSeedService(), "testcluster-dc1-additional-seed-service");

  json seed = NewSeedServiceObject(kNames, "ns1");
  // The whole object is compared, so an added member fails the test just as a lost one does.
  EXPECT_EQ(seed, json::parse(R"({
    "apiVersion": "v1", "kind": "Service",
    "metadata": {"name": "testcluster-seed-service", "namespace": "ns1"},
    "spec": {"type": "ClusterIP", "clusterIP": "None", "publishNotReadyAddresses": true,
             "selector": {"cassandra.vantrel.com/seed-node": "true",
                          "cassandra.vantrel.com/cluster": "TestCluster"}}})"));

  json extra = NewAdditionalSeedServiceObject(kNames, "ns1");
  // No selector may appear here: with one, Kubernetes would fill the Endpoints from matching pods
  // instead of leaving them to the seed list.
  EXPECT_EQ(extra, json::parse(R"({
    "apiVersion": "v1", "kind": "Service",
    "metadata": {"name": "testcluster-dc1-additional-seed-service", "namespace": "ns1"},
    "spec": {"type": "ClusterIP", "clusterIP": "None", "publishNotReadyAddresses": true}})"));
}

TEST(SeedServices, NamesAreDnsSafeWhileTheSelectorIsLabelSafe) {
  SeedNames n = SeedNamesFor("Test Cluster", "DC_East 1");
  EXPECT_EQ(n.SeedService(), "testcluster-seed-service");
  EXPECT_EQ(n.AdditionalSeedService(), "testcluster-dc-east-additional-seed-service");
  // The pods carry the label-safe form, so the selector must use it too.
  EXPECT_EQ(NewSeedServiceObject(n, "ns")["spec"]["selector"]["cassandra.vantrel.com/cluster"], "TestCluster");
}

TEST(SeedServices, EndpointsListOnlyAddressesInSeedOrder) {
  struct Case {
    const char* name;
    std::vector<std::string> seeds;
    const char* subsets;
  };
  const Case cases[] = {
      {"addresses in order", {"10.0.0.2", "10.0.0.1"}, R"([{"addresses":[{"ip":"10.0.0.2"},{"ip":"10.0.0.1"}]}])"},
      {"one IPv6 address", {"fd00::1"}, R"([{"addresses":[{"ip":"fd00::1"}]}])"},
      {"host names and blanks left out", {"seed1.example", "10.0.0.1", " 10.0.0.2", "10.0.0.3:7000"},
       R"([{"addresses":[{"ip":"10.0.0.1"}]}])"},
      // An API server refuses a subset without addresses, so none is written.
      {"only host names", {"seed1.example", "seed2.example"}, R"([])"},
  };
  for (const Case& c : cases) {
    json ep = AdditionalSeedEndpointsObject(kNames, "ns1", c.seeds);
    EXPECT_EQ(ep["kind"], "Endpoints") << c.name;
    EXPECT_EQ(ep["metadata"], (json{{"name", "testcluster-dc1-additional-seed-service"}, {"namespace", "ns1"}}));
    EXPECT_EQ(ep["subsets"], json::parse(c.subsets)) << c.name;
  }
}

// Two runs at once: the other run creates the objects after this one looked
// and before it creates them. The look is made to miss with a NotFound
// answer while the objects are already stored.
TEST(SeedServices, ObjectsAnotherRunJustCreatedAreKept) {
  ::lumadm::testing::KubeSim sim;
  ASSERT_TRUE(sim.Start({.namespaces = {"ns1"}}));
  auto& server = sim.server();
  std::vector<std::string> seeds = {"10.0.0.1"};
  for (json obj : {NewSeedServiceObject(kNames, "ns1"), NewAdditionalSeedServiceObject(kNames, "ns1"),
                   AdditionalSeedEndpointsObject(kNames, "ns1", seeds)})
    ASSERT_TRUE(server.Create(obj));
  // CreateSeedServices looks up three objects with one GET each, so three faults make every look
  // miss. The creates then run into the stored objects and must count the already-exists answer as
  // success.
  server.AddFault({.method = "GET", .path_regex = "/api/v1/namespaces/ns1/(services|endpoints)/.*", .times = 3,
                   .code = 404, .reason = "NotFound", .message = "not found"});
  auto r = CreateSeedServices(sim.client(), kNames, seeds);
  EXPECT_TRUE(r) << r.error().message;
}

}  // namespace
}  // namespace lumadm::migrate
