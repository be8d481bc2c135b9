/*
 * Runs the configuration readers on real files in scratch folders and checks the documents, seeds,
 * data directories and error texts that come back. A test usually fills a Host with files and
 * hands its folders to ParseConfigFiles, or to parseCassandraYaml when only the seeds and removed
 * keys matter. The data path tests go one step further and pass the resulting documents on to
 * ParseDataPaths, with the fixed system paths moved into the scratch folder. Many tests loop over
 * a table of cases and print the case name with a failed check.
 */
#include <fstream>
#include <sstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "migrate/config/fs.h"
#include "migrate/config/host_config.h"
#include "tests/support/temp_dir.h"
#include "tests/support/unprivileged.h"

namespace lumadm::migrate::config {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Pair;
using ::testing::UnorderedElementsAre;
using json = nlohmann::json;
using Scratch = ::lumadm::testing::TempDir;

// The stream state is not checked, so a sample that cannot be opened reads as empty text and shows
// only through the expectations that follow.
std::string Sample(const std::string& name) {
  std::ifstream in(std::string(LUMADM_SOURCE_DIR) + "/src/migrate/config/testdata/" + name);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The configuration folders conf/ and kelva/ of a scratch folder.
struct Host {
  Scratch scratch;
  ConfigDirectories dirs;
  // Both folders are made up front, and conf/ has to exist even for a test that writes nothing:
  // the walk for JVM options starts with an lstat of that folder and fails when it is missing.
  Host() {
    dirs.cass_config_home = scratch.Mkdir("conf");
    dirs.kelva_config_home = scratch.Mkdir("kelva");
  }
  void Cassandra(const std::string& text) { scratch.Write("conf/cassandra.yaml", text); }
  // The name may carry a subfolder, as in "sub/jvm-server.options", which lets a test place files
  // deeper in the tree that is walked.
  void File(const std::string& name, const std::string& text) { scratch.Write("conf/" + name, text); }
  void Kelva(const std::string& text) { scratch.Write("kelva/kelva.yaml", text); }
};

TEST(ParseConfigFiles, ApacheDefaults) {
  Host h;
  h.Cassandra(Sample("cassandra-4.0-cassandra.yaml"));
  h.File("jvm-server.options", Sample("cassandra-4.0-jvm-server.options"));
  h.File("jvm8-server.options", Sample("cassandra-4.0-jvm8-server.options"));
  h.File("jvm11-server.options", Sample("cassandra-4.0-jvm11-server.options"));
  // The name pattern asks for "-server" before ".options", so this file is passed over and no
  // "jvm-options" key may show up in the list below.
  h.File("jvm.options", Sample("cassandra-3.11-jvm.options"));  // not a *-server.options file
  h.Kelva("server_id: abc\nenabled: true\n");
  auto host = ParseConfigFiles(h.dirs);
  ASSERT_TRUE(host) << host.error().message;

  const auto& v = host->documents;
  std::vector<std::string> keys;
  // The views are an ordered map, so the keys arrive sorted as text and can be compared in exact
  // order; "jvm11" comes before "jvm8" because '1' sorts before '8'.
  for (const auto& [k, _] : v) keys.push_back(k);
  // jvm-server.options of 4.0 holds only defaults and untyped flags such as -ea: no entry.
  EXPECT_THAT(keys, ElementsAre("cassandra-yaml", "jvm11-server-options", "jvm8-server-options", "kelva-yaml"));

  const json& cass = v.at("cassandra-yaml");
  EXPECT_EQ(cass["cluster_name"], "Test Cluster");
  EXPECT_EQ(cass["num_tokens"], 16);
  EXPECT_EQ(cass["hinted_handoff_enabled"], true);
  // A setting written without a value stays in the document as null; it is not dropped.
  EXPECT_TRUE(cass["key_cache_size_in_mb"].is_null());
  EXPECT_FALSE(cass.contains("seed_provider"));
  EXPECT_FALSE(cass.contains("listen_address"));
  EXPECT_TRUE(host->seeds.empty()) << "only the loopback seed is listed";

  // The whole document is compared, so a typed option that differed from its default would fail
  // this check as an extra key beside the list.
  EXPECT_EQ(v.at("jvm8-server-options"),
            json({{"additional-jvm-opts",
                   {"-XX:ThreadPriorityPolicy=42", "-XX:+UseParNewGC", "-XX:+UseConcMarkSweepGC",
                    "-XX:+CMSParallelRemarkEnabled", "-XX:+UseCMSInitiatingOccupancyOnly",
                    "-XX:+CMSParallelInitialMarkEnabled", "-XX:+CMSEdenChunksRecordAlways",
                    "-XX:+CMSClassUnloadingEnabled"}}}));
  const json& j11 = v.at("jvm11-server-options");
  // One entry means that no typed option of the sample differs from its default; what remains is
  // the list of untyped lines.
  ASSERT_EQ(j11.size(), 1u);
  EXPECT_EQ(j11["additional-jvm-opts"].size(), 11u);
  // Untyped lines are appended as they are read, so the last one of the file has to be at the
  // back.
  EXPECT_EQ(j11["additional-jvm-opts"].back(), "-Djdk.attach.allowAttachSelf=true");
  EXPECT_EQ(v.at("kelva-yaml"), json({{"server_id", "abc"}, {"enabled", true}}));
}

TEST(ParseCassandraYaml, SeedsAndRemovals) {
  struct Case {
    std::string name, yaml;
    std::vector<std::string> seeds;
    bool keeps_cdc_raw;
  } cases[] = {
      {"seeds_cut_at_port_loopback_skipped",
       "seed_provider:\n  - class_name: x\n    parameters:\n      - seeds: \"10.0.0.1:7000,127.0.0.1,10.0.0.2\"\n"
       "",
       {"10.0.0.1", "10.0.0.2"}, true},
      {"entries_are_trimmed",
       "seed_provider:\n  - parameters:\n      - seeds: \"10.0.0.1, 10.0.0.2:7000 , 127.0.0.1 \"\ncdc_enabled: true\n",
       {"10.0.0.1", "10.0.0.2"}, true},
      {"ipv6_seeds_are_kept_whole",
       "seed_provider:\n  - parameters:\n      - seeds: \"fd00::1,[fd00::2]:7000, [fd00::3]\"\n",
       {"fd00::1", "fd00::2", "fd00::3"}, true},
      {"cdc_false_removes_raw_directory", "cdc_enabled: false\n", {}, false},
      {"cdc_text_false_is_not_a_boolean", "cdc_enabled: \"false\"\n", {}, true},
      {"seeds_not_text_are_skipped",
       "seed_provider:\n  - parameters:\n      - seeds: [10.0.0.1]\n      - seeds: 12\n      - {}\n  - 7\n", {}, true},
      {"odd_shapes_are_passed_over",
       "seed_provider: {parameters: x}\nlisten_interface: eth0\n", {}, true},
      {"empty_entries_name_no_host", "seed_provider:\n  - parameters:\n      - seeds: \"10.0.0.1,,\"\n", {"10.0.0.1"}, true},
  };
  for (const auto& c : cases) {
    Host h;
    // These settings are appended to each case, so the removals are checked whatever the case
    // itself is about. A case's own text must therefore end with a line break, or its last line
    // would run into listen_address.
    h.Cassandra(c.yaml +
                "listen_address: 10.0.0.9\nrpc_address: 10.0.0.9\nbroadcast_rpc_address: 10.0.0.9\n"
                "broadcast_address: 10.0.0.9\nnative_transport_address: 10.0.0.9\ncdc_raw_directory: /cdc\n");
    Views views;
    auto seeds = parseCassandraYaml(h.dirs.cass_config_home, views);
    ASSERT_TRUE(seeds) << c.name << ": " << seeds.error().message;
    const json& doc = views.at("cassandra-yaml");
    EXPECT_EQ(*seeds, c.seeds) << c.name;
    // Only the unquoted false drops the directory. The quoted "false" is text, so the lookup falls
    // back to its default of true, as it does when cdc_enabled is absent.
    EXPECT_EQ(doc.contains("cdc_raw_directory"), c.keeps_cdc_raw) << c.name;
    // Each host's own address would be every pod's.
    for (const char* gone : {"seed_provider", "listen_address", "listen_interface", "rpc_address",
                             "broadcast_rpc_address", "broadcast_address", "native_transport_address"}) {
      EXPECT_FALSE(doc.contains(gone)) << c.name << " " << gone;
    }
  }
}

// The same option lines are tried twice: first with a second file of that name in a subfolder,
// which hides their result, then alone, where the sorting of each line can be seen.
TEST(ParseJVMOptions, SortsEachLine) {
  Host h;
  h.File("jvm-server.options",
         "# comment\n"
         "  -Xmx8G\n"
         "-Xmx16G\n"
         "-Xss256k\n"
         "-XX:+UseG1GC\n"
         "-ea\n"
         "-javaagent:/opt/agent.jar\n"
         "\n"
         "-Dcassandra.join_ring=no\r\n"
         "-Xms4G\n"
         "-Xms6G\n");
  h.File("sub/jvm-server.options", "-Xmx1G\n");  // the walk goes deeper, later files of a name win
  h.File("jvm17-server.options", "-Xmx4G\n");
  h.File("jvm-server.options.bak", "-Xmx2G\n");
  h.Cassandra("a: 1\n");
  h.Kelva("b: 2\n");
  auto host = ParseConfigFiles(h.dirs);
  ASSERT_TRUE(host) << host.error().message;
  const auto& v = host->documents;
  // Names are visited in sorted order, so "sub" comes after "jvm-server.options" and its document
  // replaces the earlier one as a whole. Nothing is merged, which is why neither -Xms6G nor the
  // list of untyped options is left.
  EXPECT_EQ(v.at("jvm-server-options"), json({{"max_heap_size", "1G"}}));
  // No typed options are expected for this file name, so even -Xmx4G, which is typed in
  // jvm-server.options, lands in the additional list.
  EXPECT_EQ(v.at("jvm17-server-options"), json({{"additional-jvm-opts", {"-Xmx4G"}}}));
  // The pattern is anchored at its end, so a backup copy with a further suffix is not read.
  EXPECT_FALSE(v.contains("jvm-server-options-bak"));

  Host top;
  top.File("jvm-server.options", "  -Xmx8G\n-Xmx16G\n-Xss256k\n-XX:+UseG1GC\n-ea\n-Dcassandra.join_ring=no\r\n-Xms4G\n-Xms6G\n");
  auto top_host = ParseConfigFiles(top.dirs);
  ASSERT_TRUE(top_host) << top_host.error().message;
  // The indented -Xmx8G and the -ea line do not begin with -X or -D and are dropped. -Xss256k is
  // missing because it equals its default. Of -Xms4G and -Xms6G the later line wins, and join_ring
  // has lost its carriage return.
  EXPECT_EQ(top_host->documents.at("jvm-server-options"),
            json({{"max_heap_size", "16G"},
                  {"initial_heap_size", "6G"},
                  {"additional-jvm-opts", {"-XX:+UseG1GC", "-Dcassandra.join_ring=no"}}}));

  // A value in another encoding than UTF-8 is kept with its bad bytes
  // replaced, and the result can be stored.
  Host latin1;
  latin1.File("jvm-server.options", "-Dsite=M\xfc" "nchen\n");
  auto latin1_host = ParseConfigFiles(latin1.dirs);
  ASSERT_TRUE(latin1_host) << latin1_host.error().message;
  EXPECT_EQ(latin1_host->documents.at("jvm-server-options"),
            json({{"additional-jvm-opts", {"-Dsite=M\ufffdnchen"}}}));
  // With its default settings dump() throws on a string that is not valid UTF-8, so this would
  // fail if the raw byte 0xFC had reached the document.
  EXPECT_NO_THROW((void)latin1_host->documents.at("jvm-server-options").dump());
}

TEST(ParseConfigFiles, FailuresNameTheFile) {
  struct Case {
    std::string name;
    std::function<void(Host&)> setup;
    // A part of the expected message. {conf} and {kelva} stand for the scratch folders, whose
    // paths are known only once the case's Host exists.
    std::string error;
  } cases[] = {
      {"cassandra_yaml_syntax", [](Host& h) { h.Cassandra("a: [1\n"); }, "Unable to parse cassandra.yaml: "},
      {"cassandra_yaml_is_a_list", [](Host& h) { h.Cassandra("- a\n"); }, "cassandra.yaml: yaml: the document is a list"},
      {"kelva_yaml_syntax", [](Host& h) { h.Kelva("a: b: c\n"); }, "Unable to parse kelva.yaml: "},
      {"jvm_line_too_long",
       [](Host& h) { h.File("jvm8-server.options", "-X" + std::string(70000, 'x') + "\n"); },
       "Unable to parse jvm configuration: "},
      {"jvm_options_not_a_file",
       [](Host& h) { std::filesystem::create_directories(h.scratch.Path("conf/x")); ::mkfifo(h.scratch.Path("conf/x/jvm-server.options").c_str(), 0644); },
       "is not a regular file"},
      // Neither blocks on a FIFO nor reads a device that never ends.
      {"cassandra_yaml_fifo", [](Host& h) { ::mkfifo(h.scratch.Path("conf/cassandra.yaml").c_str(), 0644); },
       "Unable to parse cassandra.yaml: " + std::string("{conf}/cassandra.yaml is not a regular file")},
      {"cassandra_yaml_links_to_dev_zero",
       [](Host& h) { std::filesystem::create_symlink("/dev/zero", h.scratch.Path("conf/cassandra.yaml")); },
       "Unable to parse cassandra.yaml: {conf}/cassandra.yaml is not a regular file"},
      {"kelva_yaml_fifo", [](Host& h) { ::mkfifo(h.scratch.Path("kelva/kelva.yaml").c_str(), 0644); },
       "Unable to parse kelva.yaml: {kelva}/kelva.yaml is not a regular file"},
      {"kelva_yaml_links_to_dev_zero",
       [](Host& h) { std::filesystem::create_symlink("/dev/zero", h.scratch.Path("kelva/kelva.yaml")); },
       "Unable to parse kelva.yaml: {kelva}/kelva.yaml is not a regular file"},
      {"jvm_options_link_to_dev_zero",
       [](Host& h) { std::filesystem::create_symlink("/dev/zero", h.scratch.Path("conf/jvm-server.options")); },
       "Unable to parse jvm configuration: {conf}/jvm-server.options is not a regular file"},
      // Sizes are capped; the sparse files cost no disk.
      {"cassandra_yaml_too_large",
       [](Host& h) { std::filesystem::resize_file(h.scratch.Write("conf/cassandra.yaml", "a: 1\n"), 9 << 20); },
       "Unable to parse cassandra.yaml: {conf}/cassandra.yaml is larger than 8 MiB"},
      {"jvm_options_of_4_gib_without_line_breaks",
       [](Host& h) { std::filesystem::resize_file(h.scratch.Write("conf/jvm8-server.options", "-X"), 4ull << 30); },
       "Unable to parse jvm configuration: {conf}/jvm8-server.options is larger than 8 MiB"},
      // Line limits hold while reading: the long line ends the read, wherever it is.
      {"jvm_options_one_line_of_7_mib",
       [](Host& h) { std::filesystem::resize_file(h.scratch.Write("conf/jvm8-server.options", "-X"), 7 << 20); },
       "Unable to parse jvm configuration: {conf}/jvm8-server.options: line 1 is longer than 64 KiB"},
      {"jvm_options_long_third_line",
       [](Host& h) { h.File("jvm8-server.options", "-Xmx1G\n-Xss1k\n-X" + std::string(65535, 'x')); },
       "Unable to parse jvm configuration: {conf}/jvm8-server.options: line 3 is longer than 64 KiB"},
  };
  for (const auto& c : cases) {
    Host h;
    c.setup(h);
    // The order is cassandra.yaml, kelva.yaml, then the JVM options, and the first error ends the
    // run. The JVM cases get that far because missing YAML files are skipped. Their sizes pick the
    // limit that is hit: 7 MiB stays under the file cap and so meets the line limit, and "-X" plus
    // 65535 characters is 65537 bytes, one more than 64 KiB.
    auto r = ParseConfigFiles(h.dirs);
    ASSERT_FALSE(r) << c.name;
    std::string want = c.error;
    for (auto [tag, dir] : {std::pair{"{conf}", h.dirs.cass_config_home}, {"{kelva}", h.dirs.kelva_config_home}}) {
      // Only the first occurrence of each tag is replaced, so an expected text can name each
      // folder once.
      if (auto at = want.find(tag); at != std::string::npos) want.replace(at, std::string_view(tag).size(), dir);
    }
    EXPECT_THAT(r.error().message, HasSubstr(want)) << c.name;
  }
}

TEST(ParseConfigFiles, MissingFilesAreSkippedButAMissingFolderIsNot) {
  Host h;
  auto host = ParseConfigFiles(h.dirs);
  ASSERT_TRUE(host) << host.error().message;
  EXPECT_TRUE(host->documents.empty());

  // Without folders the working directory is read.
  auto r = ParseConfigFiles(ConfigDirectories{});
  ASSERT_FALSE(r);
  // Both YAML files are passed over as missing, so the error comes from the walk, whose lstat of
  // an empty path fails; that is why no name stands after "lstat".
  EXPECT_EQ(r.error().message, "Unable to parse jvm configuration: lstat : No such file or directory");
}

// Gives each test a host of its own and moves fixed paths such as /var/lib/cassandra/data below
// the scratch folder, so that a database installed on the test machine cannot change the results.
class DataPathsTest : public ::testing::Test {
 protected:
  void SetUp() override { SetFixedPathRoot(host_.scratch.Path("root")); }
  // The root is kept outside the fixture, so it has to be cleared here or later tests would go on
  // resolving fixed paths below this scratch folder.
  void TearDown() override { SetFixedPathRoot(""); }
  // Overwrites cassandra.yaml and replaces local_ as a whole, so cases run in a loop do not see
  // each other's settings. local_ keeps the parsed documents afterwards, which lets a test call
  // ParseDataPaths again after changing only the home or the folders on disk.
  Result<DataPaths> Parse(const std::string& yaml) {
    host_.Cassandra(yaml);
    local_ = TRY(ParseConfigFiles(host_.dirs)).documents;
    return ParseDataPaths(local_, home_);
  }
  Host host_;
  Views local_;
  std::string home_;
};

TEST_F(DataPathsTest, FromCassandraYaml) {
  struct Case {
    std::string name, yaml;
    std::vector<std::string> data;
    std::map<std::string, std::string> other;
  } cases[] = {
      {"root_and_additional",
       "data_file_directories: [/var/lib/cassandra/data, /mnt/d2]\ncommitlog_directory: /var/lib/cassandra/commitlog\n"
       "saved_caches_directory: /mnt/caches/saved\n",
       {"/var/lib/cassandra", "/mnt/d2"}, {{"saved-caches", "/mnt/caches/saved"}}},
      {"only_direct_parent_is_compared",
       "data_file_directories: [/var/lib/cassandra/data]\nhints_directory: /var/lib/cassandra/x/hints\n",
       {"/var/lib/cassandra"}, {{"hints", "/var/lib/cassandra/x/hints"}}},
      {"data_at_top_gives_empty_root", "data_file_directories: [/data]\n", {""}, {}},
      {"trailing_slash", "data_file_directories: [/srv/data/]\ncdc_raw_directory: /srv/data/cdc\n", {"/srv/data"}, {}},
      {"other_directories_last_wins_and_nulls_skipped",
       "data_file_directories: [/d/data]\nfoo_directories: [/x/a, /x/b]\nhints_directory:\nbar_directory: 12\n"
       "'#commented_directory': /c\nMy_Cache_directory: /m\n",
       {"/d"}, {{"foo", "/x/b"}, {"my-cache", "/m"}}},
  };
  for (const auto& c : cases) {
    auto got = Parse(c.yaml);
    ASSERT_TRUE(got) << c.name << ": " << got.error().message;
    // Entry 0 is the parent of the first data directory, while later ones are kept as written:
    // /var/lib/cassandra/data and /mnt/d2 give /var/lib/cassandra and /mnt/d2. The cut is made at
    // the last slash, so /data leaves an empty root and /srv/data/ loses just its trailing slash.
    EXPECT_EQ(got->data_directories, c.data) << c.name;
    // A folder directly under the root is left out, like the commitlog; one level deeper, as in
    // /var/lib/cassandra/x/hints, it is listed. Volume names are in lower case with dashes, so
    // My_Cache_directory becomes "my-cache".
    EXPECT_EQ(got->other_directories, c.other) << c.name;
  }
}

// With no data_file_directories setting, the result depends on which folders exist, so the steps
// build on each other: first no folder, then one in the home, then the fixed one as well. Their
// order matters.
TEST_F(DataPathsTest, Fallbacks) {
  auto none = Parse("cluster_name: x\n");
  ASSERT_TRUE(none) << none.error().message;
  EXPECT_TRUE(none->data_directories.empty());

  home_ = host_.scratch.Mkdir("home");
  host_.scratch.Mkdir("home/data");
  auto home = ParseDataPaths(local_, home_);
  ASSERT_TRUE(home);
  // The data folder of the home is returned itself, not its parent as for a configured directory.
  EXPECT_THAT(home->data_directories, ElementsAre(host_.scratch.Path("home/data")));

  host_.scratch.Mkdir("root/var/lib/cassandra/data");
  auto fixed = ParseDataPaths(local_, home_);
  ASSERT_TRUE(fixed);
  // Once it exists, the fixed location wins over the home, which is still set, and here the folder
  // above "data" is the result.
  EXPECT_THAT(fixed->data_directories, ElementsAre(host_.scratch.Path("root/var/lib/cassandra")));

  // Nothing parsed: an empty view, no home.
  auto stored = ParseDataPaths(Views{}, "");
  ASSERT_TRUE(stored);
  EXPECT_THAT(stored->data_directories, ElementsAre(host_.scratch.Path("root/var/lib/cassandra")));
}

TEST_F(DataPathsTest, UnexpectedShapes) {
  struct Case {
    std::string name, yaml, error;
  } cases[] = {
      {"data_dirs_not_a_list", "data_file_directories: /var/lib/cassandra/data\n",
       "data_file_directories in cassandra.yaml is not a list of directories"},
      {"data_dir_entry_not_text", "data_file_directories: [/a/b, [x]]\n",
       "data_file_directories in cassandra.yaml: entry 2 is not a directory text"},
  };
  for (const auto& c : cases) {
    auto got = Parse(c.yaml);
    ASSERT_FALSE(got) << c.name;
    // The whole message is compared: these files parse well, so the error comes from
    // ParseDataPaths and carries no "Unable to parse" prefix. Entries are counted from 1, which
    // makes [x] entry 2.
    EXPECT_EQ(got.error().message, c.error) << c.name;
  }
}

// A folder that cannot be reached must not pass for one that is absent, or the fallback would
// quietly give no data directory.
TEST_F(DataPathsTest, UnreadableFallbackIsReported) {
  host_.scratch.Mkdir("root/var/lib/cassandra/data");
  ::lumadm::testing::MakeUnreadable(host_.scratch.Path("root/var"));
  // Root is not held back by permission bits, so the check has to run as an ordinary user for the
  // stat to fail.
  std::string got = ::lumadm::testing::AsUnprivileged([&] {
    auto r = ParseDataPaths(Views{}, "");
    return r ? std::string("ok") : r.error().message;
  });
  // The message gives the fixed path as an operator knows it, then the path really tried, which
  // here lies below the scratch root.
  EXPECT_EQ(got, "Unable to read /var/lib/cassandra/data: stat " + host_.scratch.Path("root/var/lib/cassandra/data") +
                     ": Permission denied");
}

}  // namespace
}  // namespace lumadm::migrate::config
