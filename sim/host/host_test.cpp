// The simulated host must look like a real one to lumadm's own readers: its
// tool output parses with the parsers lumadm uses on real samples, and its
// layout is found the way a real installation is.
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "migrate/cluster/survey.h"
#include "migrate/config/detect.h"
#include "migrate/config/host_config.h"
#include "migrate/exec/runner.h"
#include "migrate/exec/status.h"
#include "sim/host/formats.h"
#include "sim/host/host.h"

namespace lumadm::simhost {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using json = nlohmann::json;

// Two nodes up in east and one down in west, with addresses already in ascending order, so that
// description order and listing order are the same. Fields left out take the defaults, among them
// the server type and version the tests expect.
json ThreeNodes(int num_tokens) {
  return {{"cluster_name", "Prod Cluster"},
          {"num_tokens", num_tokens},
          {"java_version", "11"},
          {"nodes",
           {{{"address", "10.0.0.1"}, {"datacenter", "east"}, {"rack", "r1"}, {"host_id", "11111111-1111-4111-8111-111111111111"}},
            {{"address", "10.0.0.2"}, {"datacenter", "east"}, {"rack", "r2"}, {"host_id", "22222222-2222-4222-8222-222222222222"}, {"load", "947.48 GiB"}},
            {{"address", "10.1.0.1"}, {"datacenter", "west"}, {"rack", "r1"}, {"host_id", "33333333-3333-4333-8333-333333333333"}, {"state", "DN"}}}}};
}

TEST(Formats, ReadByLumadmsParsers) {
  // Both token counts run because they give different status columns: 256 lists a token count, 1
  // lists each node's token. The parser must find the same three nodes in either.
  for (int tokens : {256, 1}) {
    auto d = ParseDescription(ThreeNodes(tokens));
    ASSERT_TRUE(d) << d.error().message;
    auto state = InitialState(*d);

    auto nodes = migrate::exec::parseNodetoolOutput(StatusText(*d, state));
    ASSERT_TRUE(nodes) << nodes.error().message;
    ASSERT_EQ(nodes->size(), 3u) << tokens;
    for (size_t i = 0; i < 3; ++i) {
      // Comparing by index works only because StatusText lists east before west and sorts by
      // address inside each.
      EXPECT_EQ((*nodes)[i].address, d->nodes[i].address) << tokens;
      EXPECT_EQ((*nodes)[i].host_id, d->nodes[i].host_id) << tokens;
      EXPECT_EQ((*nodes)[i].rack, d->nodes[i].rack) << tokens;
    }
    EXPECT_EQ((*nodes)[2].ordinal, "1") << "racks of one name share a counter";
    // The status column is two wide and columns stand two blanks apart, which gives exactly this
    // text.
    EXPECT_THAT(StatusText(*d, state), HasSubstr("DN  10.1.0.1"));

    // The host id of the second node picks its block, so the values below must come from the
    // middle of the text and not from the first block.
    auto gossip = migrate::ParseGossipInfo(GossipinfoText(*d, state), d->nodes[1].host_id);
    ASSERT_TRUE(gossip) << gossip.error().message;
    EXPECT_EQ(gossip->datacenter, "east");
    EXPECT_EQ(gossip->server_type, "kelva");
    EXPECT_EQ(gossip->server_version, "6.8.25");
    EXPECT_EQ(gossip->native_transport_address, "10.0.0.2");

    auto name = migrate::ParseClusterName(DescribeclusterText(*d, state));
    ASSERT_TRUE(name) << name.error().message;
    EXPECT_EQ(*name, "Prod Cluster");
    EXPECT_THAT(DescribeclusterText(*d, state), HasSubstr("UNREACHABLE: [10.1.0.1]"));

    auto java = migrate::ParseJavaSpecVersion(SjkSpecVersionText(*d));
    ASSERT_TRUE(java);
    EXPECT_EQ(*java, 11);
    EXPECT_THAT(InfoText(*d, d->nodes[0]), StartsWith("ID                     : 11111111-1111-4111-8111-111111111111\n"));
  }
}

// Each case holds one mistake, and the expected text is only a part of the message, so the wording
// around it may change.
TEST(Description, BadInputIsNamed) {
  struct Case {
    json j;
    std::string error;
  } cases[] = {
      {json::array(), "must be a JSON object"},
      {{{"nodes", json::array()}}, "\"nodes\" must be a non-empty list"},
      {{{"nodes", {{{"host_id", "x"}}}}}, "every node needs an \"address\""},
      {{{"nodes", {{{"address", "a"}}}}}, "node a needs a \"host_id\""},
      {{{"nodes", {{{"address", "a"}, {"host_id", "h"}, {"state", "DOWN"}}}}}, "\"state\" must be two letters"},
      {{{"num_tokens", 0}, {"nodes", {{{"address", "a"}, {"host_id", "h"}}}}}, "\"num_tokens\" must be a positive integer"},
      {{{"cluster_name", 5}, {"nodes", {{{"address", "a"}, {"host_id", "h"}}}}}, "\"cluster_name\" must be text"},
      {{{"data", {{"file_mode", "rw-r--r--"}}}, {"nodes", {{{"address", "a"}, {"host_id", "h"}}}}},
       "\"file_mode\" must be an octal mode"},
      {{{"data", {{"links", {{"../../etc/x", "/etc/passwd"}}}}}, {"nodes", {{{"address", "a"}, {"host_id", "h"}}}}},
       "must be a relative path under var/lib/cassandra"},
      {{{"nodes", {{{"address", "a"}, {"host_id", "h"}, {"data", {{"group", "wheel"}}}}}}}, "node a: \"data\": \"group\""},
  };
  for (const auto& c : cases) {
    auto d = ParseDescription(c.j);
    ASSERT_FALSE(d) << c.j.dump();
    EXPECT_THAT(d.error().message, HasSubstr(c.error)) << c.j.dump();
  }
}

// Lays out two hosts, h0 and h1, from one cluster.json before each test. Because the state option
// is left empty, both use the same default state file next to the description, which is what
// StateIsSharedBetweenHosts depends on. The third node has no host and exists only in the
// description.
class Cluster : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and test name keep parallel runs apart; leftovers of an earlier run are
    // removed first, or a test could begin with an old state file.
    dir_ = fs::path(::testing::TempDir()) /
           ("simhost-" + std::to_string(::getpid()) + "-" + ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    std::ofstream(dir_ / "cluster.json") << ThreeNodes(256).dump();
    for (int i = 0; i < 2; ++i) {
      auto h = CreateHost({.description = (dir_ / "cluster.json").string(), .root = (dir_ / ("h" + std::to_string(i))).string(), .node = i});
      ASSERT_TRUE(h) << h.error().message;
      hosts_.push_back(*h);
    }
  }
  void TearDown() override { fs::remove_all(dir_); }
  fs::path dir_;
  std::vector<HostPaths> hosts_;
};

TEST_F(Cluster, LaidOutLikeARealInstallation) {
  const char* old = std::getenv("KELVA_HOME");
  std::string saved = old ? old : "";
  ::setenv("KELVA_HOME", hosts_[1].home.c_str(), 1);
  auto inst = migrate::config::DetectInstallation("", "");
  // The variable is put back before the first assertion, since a failing ASSERT leaves the test at
  // once and would pass the changed value on to later tests in this process.
  if (saved.empty()) ::unsetenv("KELVA_HOME");
  else ::setenv("KELVA_HOME", saved.c_str(), 1);
  ASSERT_TRUE(inst) << inst.error().message;
  EXPECT_EQ(inst->nodetool, hosts_[1].nodetool);

  auto dirs = migrate::config::FindConfigDirectories("", "", inst->home);
  ASSERT_TRUE(dirs) << dirs.error().message;
  auto parsed = migrate::config::ParseConfigFiles(*dirs);
  ASSERT_TRUE(parsed) << parsed.error().message;
  EXPECT_THAT(parsed->seeds, ElementsAre("10.0.0.1", "10.1.0.1"));
  EXPECT_EQ(parsed->documents.at("cassandra-yaml")["cluster_name"], "Prod Cluster");
  EXPECT_TRUE(parsed->documents.contains("kelva-yaml"));
  EXPECT_TRUE(parsed->documents.contains("jvm8-server-options"));
  auto paths = migrate::config::ParseDataPaths(parsed->documents, inst->home);
  ASSERT_TRUE(paths);
  // The data path the readers find is the folder above hosts_[1].data, which already ends in data.
  EXPECT_THAT(paths->data_directories, ElementsAre(hosts_[1].root + "/var/lib/cassandra"));
  EXPECT_TRUE(paths->other_directories.empty());
  EXPECT_FALSE(fs::is_empty(hosts_[1].data + "/app"));
}

TEST_F(Cluster, DataFoldersOfAChosenGroupAndModeWithAPlantedLink) {
  if (::geteuid() != 0) GTEST_SKIP() << "giving files another group needs root";
  json d = ThreeNodes(256);
  d["data"] = {{"group", 999}, {"file_mode", "0644"}, {"dir_mode", "2750"}, {"links", {{"data/app/evil", "/etc/passwd"}}}};
  // The second node's own data names only a file mode. As it replaces the cluster's settings
  // whole, group 999, the folder mode and the link must all be absent there.
  d["nodes"][1]["data"] = {{"file_mode", "0600"}};
  std::ofstream(dir_ / "layout.json") << d.dump();
  struct Case {
    int node;
    std::string file;
    mode_t mode;
    gid_t group;
  };
  for (const Case& c : {Case{0, "var/lib/cassandra/commitlog/CommitLog-7-1623251077.log", 0644, 999},
                        Case{1, "var/lib/cassandra/saved_caches/KeyCache-f.db", 0600, 0}}) {
    const std::string root = (dir_ / ("layout" + std::to_string(c.node))).string();
    auto h = CreateHost({.description = (dir_ / "layout.json").string(), .root = root, .node = c.node});
    ASSERT_TRUE(h) << h.error().message;
    struct stat st {};
    ASSERT_EQ(::lstat((root + "/" + c.file).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, c.mode) << c.node;
    EXPECT_EQ(st.st_gid, c.group) << c.node;
    if (c.node == 0) {
      ASSERT_EQ(::lstat((h->data + "/app").c_str(), &st), 0);
      // The mask 07777 keeps the set-group-id bit along with the permissions; without it 2750
      // could not be told from 0750.
      EXPECT_EQ(st.st_mode & 07777, 02750u);
      EXPECT_EQ(fs::read_symlink(h->data + "/app/evil"), "/etc/passwd");
    } else {
      EXPECT_FALSE(fs::is_symlink(h->data + "/app/evil")) << "a node's own data replaces the cluster's";
    }
  }
}

TEST_F(Cluster, StateIsSharedBetweenHosts) {
  using migrate::exec::ExecNodetool;
  // Draining alone leaves the node running; stopdaemon is what marks it as down.
  ASSERT_TRUE(ExecNodetool(hosts_[0].nodetool, "drain", {}, {}));
  ASSERT_TRUE(ExecNodetool(hosts_[0].nodetool, "stopdaemon", {}, {}));
  // The second host learns of the stop through the shared file. The listing also asks port 8080 of
  // each stopped node for a pod database, so the test relies on nothing answering there.
  auto seen = ExecNodetool(hosts_[1].nodetool, "status", {}, {});
  ASSERT_TRUE(seen);
  EXPECT_THAT(*seen, HasSubstr("DN  10.0.0.1"));
  // The first host's own nodetool fails, as neither its database nor a pod answers.
  EXPECT_FALSE(ExecNodetool(hosts_[0].nodetool, "status", {}, {}));

  auto host = LoadHost(hosts_[0].root);
  ASSERT_TRUE(host);
  // StartNode edits the state directly, without going through systemctl or sudo.
  ASSERT_TRUE(StartNode(*host));
  auto again = ExecNodetool(hosts_[0].nodetool, "status", {}, {});
  ASSERT_TRUE(again);
  EXPECT_THAT(*again, HasSubstr("UN  10.0.0.1"));
}

}  // namespace
}  // namespace lumadm::simhost
