#include "migrate/record/record.h"

#include <barrier>
#include <thread>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "kube/client.h"
#include "tests/support/kubesim.h"

namespace lumadm::migrate::record {
namespace {

using nlohmann::json;
using ::testing::HasSubstr;

class RecordTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(server_.Start({.namespaces = {"ns1"}, .crds = {"clusterconfigs.vantrel.com"}}));
  }

  kube::Client client() {
    auto c = server_.Open("ns1");
    EXPECT_TRUE(c) << c.error().message;
    EXPECT_TRUE(AddClusterConfigKinds(*c));
    return *c;
  }

  json stored() {
    auto got = server_->Get("vantrel.com/v1alpha1", "ClusterConfig", "ns1", "cluster-migrate-config");
    EXPECT_TRUE(got) << got.error().message;
    return got ? *got : json();
  }

  static apis::ClusterConfigSpec threeNodes() {
    apis::ClusterConfigSpec s{.cluster = "Test Cluster", .server_type = "kelva", .server_version = "6.8.25",
                              .datacenter = "dc1"};
    for (int i = 1; i <= 3; ++i) {
      s.node_infos.push_back({.address = "10.0.0." + std::to_string(i), .host_id = "host-" + std::to_string(i),
                              .rack = "r1", .ordinal = std::to_string(i - 1), .kube_node = "k" + std::to_string(i)});
    }
    return s;
  }

  // Another run's change of the seed list alone.
  static SpecChange setSeeds(std::vector<std::string> seeds) {
    return [seeds = std::move(seeds)](apis::ClusterConfigSpec& s) -> Result<void> {
      s.seeds = seeds;
      return {};
    };
  }

  ::lumadm::testing::KubeSim server_;
};

TEST_F(RecordTest, CreateOverwriteAndKeepMetadata) {
  kube::Client c = client();
  EXPECT_TRUE(IsNotFound(ReadClusterConfig(c).error()));

  apis::ClusterConfigSpec first = threeNodes();
  first.seeds = {"10.0.0.1"};
  first.node_infos[0].migrated = true;
  ASSERT_TRUE(StoreClusterConfig(c, ReplaceSpec(first)));
  EXPECT_EQ(stored()["spec"]["seeds"], json::array({"10.0.0.1"}));

  // Someone labels the record; a new survey replaces .spec and keeps the label.
  json obj = stored();
  obj["metadata"]["labels"] = {{"team", "db"}};
  ASSERT_TRUE(server_->Put(obj));

  apis::ClusterConfigSpec second = threeNodes();
  second.cluster = "Other";
  auto r = StoreClusterConfig(c, ReplaceSpec(second));
  ASSERT_TRUE(r) << r.error().message;
  json now = stored();
  EXPECT_EQ(now["metadata"]["labels"]["team"], "db");
  EXPECT_EQ(now["spec"]["cluster"], "Other");
  EXPECT_FALSE(now["spec"].contains("seeds")) << "an empty seed list removes the stored one";
  EXPECT_EQ(now["spec"]["nodeinfos"][0]["migrated"], false);

  auto read = ReadClusterConfig(c);
  ASSERT_TRUE(read) << read.error().message;
  EXPECT_EQ(read->spec, second);

  // Nothing changed: nothing is written.
  std::string version = now["metadata"]["resourceVersion"];
  ASSERT_TRUE(StoreClusterConfig(c, ReplaceSpec(second)));
  EXPECT_EQ(stored()["metadata"]["resourceVersion"], version);
}

TEST_F(RecordTest, ErrorsAreReturned) {
  kube::Client c = client();
  ASSERT_TRUE(StoreClusterConfig(c, ReplaceSpec(threeNodes())));

  auto missing = StoreClusterConfig(c, UpdateNode("nope", [](apis::NodeInfo& n) { n.migrated = true; }));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message, "node with host ID nope is not in ClusterConfig cluster-migrate-config");

  json obj = stored();
  obj["spec"]["nodeinfos"][1]["fsgroupId"] = "wheel";
  ASSERT_TRUE(server_->Put(obj));
  auto bad = StoreClusterConfig(c, setSeeds({"10.0.0.1"}));
  ASSERT_FALSE(bad);
  EXPECT_THAT(bad.error().message,
              HasSubstr("invalid ClusterConfig cluster-migrate-config: spec.nodeinfos[1].fsgroupId: must be an integer"));

  ASSERT_TRUE(server_->Delete("apiextensions.k8s.io/v1", "CustomResourceDefinition", "", "clusterconfigs.vantrel.com"));
  kube::Client fresh = client();
  EXPECT_FALSE(StoreClusterConfig(fresh, ReplaceSpec(threeNodes())));
}

// A record hand-edited into another shape: a change to it is refused, but a
// new survey replaces it whole (and says so); nothing of it is merged in.
TEST_F(RecordTest, ANewSurveyReplacesAnUnreadableRecord) {
  kube::Client c = client();
  ASSERT_TRUE(StoreClusterConfig(c, ReplaceSpec(threeNodes())));
  json obj = stored();
  obj["spec"]["nodeinfos"] = {{"broken", true}};
  ASSERT_TRUE(server_->Put(obj));

  EXPECT_FALSE(StoreClusterConfig(c, UpdateNode("host-1", [](apis::NodeInfo& n) { n.migrated = true; })));
  auto replaced = ReplaceClusterConfig(c, threeNodes());
  ASSERT_TRUE(replaced) << replaced.error().message;
  EXPECT_TRUE(*replaced);
  auto read = ReadClusterConfig(c);
  ASSERT_TRUE(read) << read.error().message;
  EXPECT_EQ(read->spec, threeNodes());

  // A readable record is replaced without a word.
  auto again = ReplaceClusterConfig(c, threeNodes());
  ASSERT_TRUE(again);
  EXPECT_FALSE(*again);
}

// A rerun of import init must not forget what has moved: a moved node's
// pod, claims and volumes are named by its rack and ordinal and pinned to
// its Kubernetes node, and an add on it would otherwise stop the database
// that runs in its pod.
TEST_F(RecordTest, ANewSurveyKeepsWhatTheRecordKnowsOfEachNode) {
  kube::Client c = client();
  apis::ClusterConfigSpec first = threeNodes();
  first.node_infos[1].migrated = true;  // host-2: r1/1 on k2
  first.node_infos[1].fs_group_id = 999;
  first.node_infos[2].fs_group_id = 998;  // recorded by an add that stopped before the move
  first.node_infos.push_back({.address = "10.0.0.9", .host_id = "host-9", .rack = "r1", .ordinal = "3",
                              .kube_node = "k9", .fs_group_id = 999, .migrated = true});
  ASSERT_TRUE(StoreClusterConfig(c, ReplaceSpec(first)));

  // The new survey: host-9 is not listed (its pod is down, say), a new node
  // comes first, and host-2's Kubernetes node reads otherwise.
  apis::ClusterConfigSpec survey = threeNodes();
  survey.node_infos.insert(survey.node_infos.begin(),
                           {.address = "10.0.0.5", .host_id = "host-5", .rack = "r1", .ordinal = "0", .kube_node = "k5"});
  for (size_t i = 0; i < survey.node_infos.size(); ++i) survey.node_infos[i].ordinal = std::to_string(i);
  survey.node_infos[2].kube_node = "k2-renamed";
  auto replaced = ReplaceClusterConfig(c, survey);
  ASSERT_TRUE(replaced) << replaced.error().message;

  auto read = ReadClusterConfig(c);
  ASSERT_TRUE(read) << read.error().message;
  std::vector<std::string> got;
  for (const auto& n : read->spec.node_infos)
    got.push_back(fmt::format("{} {}/{} {} {} {}", n.host_id, n.rack, n.ordinal, n.kube_node, n.fs_group_id,
                              n.migrated ? "moved" : "-"));
  EXPECT_THAT(got, ::testing::ElementsAre("host-5 r1/0 k5 0 -", "host-1 r1/2 k1 0 -", "host-2 r1/1 k2 999 moved",
                                          "host-3 r1/4 k3 998 -", "host-9 r1/3 k9 999 moved"));
}

TEST_F(RecordTest, ANewSurveyOfAnotherDatacenterIsRefused) {
  kube::Client c = client();
  ASSERT_TRUE(StoreClusterConfig(c, ReplaceSpec(threeNodes())));
  struct Case {
    const char* cluster;
    const char* datacenter;
  } cases[] = {{"Test Cluster", "dc2"}, {"Other Cluster", "dc1"}};
  for (const auto& k : cases) {
    apis::ClusterConfigSpec survey = threeNodes();
    survey.cluster = k.cluster;
    survey.datacenter = k.datacenter;
    auto r = ReplaceClusterConfig(c, survey);
    ASSERT_FALSE(r) << k.datacenter;
    EXPECT_EQ(r.error().message,
              fmt::format("the record cluster-migrate-config of this namespace holds the import of cluster \"Test "
                          "Cluster\", datacenter \"dc1\", and this node belongs to cluster \"{}\", datacenter \"{}\": "
                          "import each datacenter into a namespace of its own (--namespace)",
                          k.cluster, k.datacenter));
  }
  EXPECT_EQ(ReadClusterConfig(c)->spec, threeNodes());
}

TEST_F(RecordTest, TheRunKeepsTheSpec) {
  kube::Client c = client();
  ClusterRecord run(c);
  EXPECT_TRUE(IsNotFound(run.ClusterConfig().error()));
  EXPECT_FALSE(run.Cached()) << "nothing is cached after a failed read";

  ASSERT_TRUE(run.StoreClusterConfig(ReplaceSpec(threeNodes())));
  const apis::ClusterConfigSpec* cached = run.Cached();
  ASSERT_TRUE(cached);
  EXPECT_EQ(*cached, threeNodes());

  // Another run changes the record; this run's reads keep answering from its
  // cache without asking the cluster.
  kube::Client other = client();
  ASSERT_TRUE(StoreClusterConfig(other, setSeeds({"10.0.0.9"})));
  server_->ClearRequests();
  auto again = run.ClusterConfig();
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, cached);
  EXPECT_TRUE((*again)->seeds.empty());
  EXPECT_TRUE(server_->Requests().empty());

  // Its next store re-reads, keeps the other run's seeds and updates the cache in place.
  ASSERT_TRUE(run.StoreNodeInfo("host-2", [](apis::NodeInfo& n) { n.migrated = true; }));
  EXPECT_EQ(run.Cached(), cached);
  EXPECT_EQ(cached->seeds, std::vector<std::string>{"10.0.0.9"});
  EXPECT_TRUE(cached->node_infos[1].migrated);

  // A failed store keeps the cache as it was.
  EXPECT_FALSE(run.StoreNodeInfo("nope", [](apis::NodeInfo& n) { n.migrated = true; }));
  EXPECT_TRUE(cached->node_infos[1].migrated);

  // A fresh run reads the record once.
  ClusterRecord fresh(c);
  auto read = fresh.ClusterConfig();
  ASSERT_TRUE(read) << read.error().message;
  EXPECT_EQ(**read, *cached);
}

// Three runs read the same version of the record, then all write: two of the
// writes conflict and must be re-applied on what the first one stored.
TEST_F(RecordTest, ConcurrentNodeChangesAllSurvive) {
  kube::Client setup = client();
  ASSERT_TRUE(StoreClusterConfig(setup, ReplaceSpec(threeNodes())));

  std::barrier sync(3);
  std::vector<std::thread> runs;
  std::vector<Result<apis::NodeInfo>> results(3);
  for (int i = 0; i < 3; ++i) {
    runs.emplace_back([&, i] {
      kube::Client c = client();
      bool first = true;
      results[i] = StoreNodeInfo(c, "host-" + std::to_string(i + 1), [&, i](apis::NodeInfo& n) {
        if (first) {
          first = false;
          sync.arrive_and_wait();  // everyone has read the same version
        }
        n.fs_group_id = 1000 + i;
        n.migrated = true;
      });
    });
  }
  for (auto& t : runs) t.join();
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(results[i]) << results[i].error().message;
    EXPECT_EQ(results[i]->host_id, "host-" + std::to_string(i + 1));
    EXPECT_EQ(results[i]->fs_group_id, 1000 + i);
  }

  auto spec = apis::ParseClusterConfigSpec(stored()["spec"]);
  ASSERT_TRUE(spec);
  for (int i = 0; i < 3; ++i) {
    EXPECT_TRUE(spec->node_infos[i].migrated) << i;
    EXPECT_EQ(spec->node_infos[i].fs_group_id, 1000 + i) << i;
  }
}

}  // namespace
}  // namespace lumadm::migrate::record
