/*
 * Runs the searches for the installation and for the configuration folders against a host laid out
 * in a scratch folder. The fixture redirects the fixed locations to "host" inside that folder and
 * keeps the process-wide state, namely the path root, KELVA_HOME and the working directory, from
 * leaking between tests. Two table tests rebuild the files for each case and compare either the
 * folders found or the exact error text. The remaining tests cover relative lookup and permission
 * failures, which need a changed working directory or an unprivileged user.
 */
#include "migrate/config/detect.h"

#include <cstdlib>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "migrate/config/fs.h"
#include "migrate/config/host_config.h"
#include "tests/support/temp_dir.h"
#include "tests/support/unprivileged.h"

namespace lumadm::migrate::config {
namespace {

using ::testing::HasSubstr;
using Scratch = ::lumadm::testing::TempDir;

// Fixed host locations and KELVA_HOME are set per case and restored after.
class HostEnv : public ::testing::Test {
 protected:
  // KELVA_HOME is cleared after it is saved, so a value from the developer's shell cannot decide a
  // result.
  void SetUp() override {
    SetFixedPathRoot(scratch_.Path("host"));
    if (const char* v = std::getenv("KELVA_HOME")) saved_home_ = v;
    ::unsetenv("KELVA_HOME");
    saved_cwd_ = std::filesystem::current_path().string();
  }
  // Undoes all three process-wide changes. This runs before the fixture's members are destroyed,
  // so the process has left the scratch folder by the time scratch_ goes.
  void TearDown() override {
    SetFixedPathRoot("");
    if (saved_home_) ::setenv("KELVA_HOME", saved_home_->c_str(), 1);
    else ::unsetenv("KELVA_HOME");
    std::filesystem::current_path(saved_cwd_);
  }
  Scratch scratch_;
  // Empty when the variable was not set at all, which TearDown restores by unsetting it. A
  // variable set to "" is kept apart and put back as "".
  std::optional<std::string> saved_home_;
  std::string saved_cwd_;
};

// Two homes with different layouts show which candidate was taken: "kelva" has nodetool under
// resources/cassandra/bin, "other" under bin. The expected path therefore also tells which home
// was used.
TEST_F(HostEnv, DetectInstallation) {
  const std::string home = scratch_.Mkdir("kelva");
  scratch_.Write("kelva/resources/cassandra/bin/nodetool", "");
  const std::string other = scratch_.Mkdir("other");
  scratch_.Write("other/bin/nodetool", "");
  const std::string missing = scratch_.Path("missing");

  // A non-empty error means the case must fail with exactly that message, and the want fields are
  // then not looked at.
  struct Case {
    std::string name;
    std::string home_option, nodetool_option, env;
    bool usr_bin = false;
    std::string want_home, want_nodetool, error;
  } cases[] = {
      {"home_option_wins_over_env", home, "", other, false, home, home + "/resources/cassandra/bin/nodetool", ""},
      {"missing_home_option_even_with_valid_env", missing, "", home, false, "", "", "cassandra-home is invalid"},
      {"env_home", "", "", home, false, home, home + "/resources/cassandra/bin/nodetool", ""},
      {"env_home_with_bin_layout", "", "", other, false, other, other + "/bin/nodetool", ""},
      {"missing_env_home", "", "", missing, false, "", "", "KELVA_HOME env variable is invalid"},
      {"usr_bin_first", home, "", "", true, home, scratch_.Path("host/usr/bin/nodetool"), ""},
      {"no_home_usr_bin", "", "", "", true, "", scratch_.Path("host/usr/bin/nodetool"), ""},
      {"explicit_nodetool_unchecked", "", "/nowhere/nodetool", "", false, "", "/nowhere/nodetool", ""},
      {"nothing_found", "", "", "", false, "", "", "unable to detect correct location of nodetool"},
  };
  for (const auto& c : cases) {
    // The cases share one scratch folder, so a nodetool written for a usr_bin case would otherwise
    // be found by later ones such as nothing_found. The two homes lie outside "host" and survive.
    std::filesystem::remove_all(scratch_.Path("host"));
    if (c.usr_bin) scratch_.Write("host/usr/bin/nodetool", "");
    // An empty env stands for an unset variable, so the set-but-empty case is not exercised here.
    if (c.env.empty()) ::unsetenv("KELVA_HOME");
    else ::setenv("KELVA_HOME", c.env.c_str(), 1);
    auto got = DetectInstallation(c.home_option, c.nodetool_option);
    if (!c.error.empty()) {
      ASSERT_FALSE(got) << c.name;
      EXPECT_EQ(got.error().message, c.error) << c.name;
      continue;
    }
    // Stops the test on failure, since the lines below dereference the result.
    ASSERT_TRUE(got) << c.name << ": " << got.error().message;
    EXPECT_EQ(got->home, c.want_home) << c.name;
    EXPECT_EQ(got->nodetool, c.want_nodetool) << c.name;
  }
}

// With no home known, the last candidate is plain "bin/nodetool", which stat resolves against the
// working directory. The result keeps that relative spelling and an empty home.
TEST_F(HostEnv, DetectInstallationFindsRelativeBinWithoutHome) {
  scratch_.Write("work/bin/nodetool", "");
  std::filesystem::current_path(scratch_.Path("work"));
  auto got = DetectInstallation("", "");
  ASSERT_TRUE(got) << got.error().message;
  EXPECT_EQ(got->home, "");
  EXPECT_EQ(got->nodetool, "bin/nodetool");
}

// A home that cannot be queried must be reported as such, not as "cassandra-home is invalid",
// which is kept for a path that is not there.
TEST_F(HostEnv, DetectInstallationReportsAnUnreadableHome) {
  scratch_.Write("locked/kelva/bin/nodetool", "");
  ::lumadm::testing::MakeUnreadable(scratch_.Path("locked"));
  std::string home = scratch_.Path("locked/kelva");
  // Root passes folder permission checks, so the call has to run as another user for stat to fail.
  // The lambda reduces the result to a text, with "ok" for an unexpected success.
  std::string got = ::lumadm::testing::AsUnprivileged([&] {
    auto r = DetectInstallation(home, "");
    return r ? std::string("ok") : r.error().message;
  });
  EXPECT_EQ(got, "stat " + home + ": Permission denied");
}

// Covers the order of the candidate pairs and the effect of overrides. In
// lone_kelva_override_without_home the pair under /etc is complete, yet the search fails: a known
// kelva.yaml folder keeps the fixed pairs from being tried, and no cassandra.yaml folder is ever
// set.
TEST_F(HostEnv, FindConfigDirectories) {
  const std::string home = scratch_.Path("kelva");
  struct Case {
    std::string name;
    // These are the only files present during the case, so a pair with one file left out tests
    // that half a pair is not accepted.
    std::vector<std::string> files;  // relative to the scratch folder
    std::string cass_option, kelva_option, home;
    std::string want_cass, want_kelva, error;
  } cases[] = {
      {"home_pair",
       {"kelva/resources/cassandra/conf/cassandra.yaml", "kelva/resources/kelva/conf/kelva.yaml"},
       "", "", home,
       home + "/resources/cassandra/conf", home + "/resources/kelva/conf", ""},
      {"both_overrides_used_unchanged",
       {"a/cassandra.yaml", "b/kelva.yaml", "kelva/resources/cassandra/conf/cassandra.yaml",
        "kelva/resources/kelva/conf/kelva.yaml"},
       scratch_.Path("a") + "/", scratch_.Path("b"), home,
       scratch_.Path("a") + "/", scratch_.Path("b"), ""},
      {"both_overrides_file_missing",
       {"a/cassandra.yaml"},
       scratch_.Path("a"), scratch_.Path("b"), "",
       "", "",
       "unable to find configuration files: " + scratch_.Path("a/cassandra.yaml") + ", " +
           scratch_.Path("b/kelva.yaml")},
      {"home_without_cassandra_yaml_falls_to_etc",
       {"kelva/resources/kelva/conf/kelva.yaml", "host/etc/kelva/cassandra/cassandra.yaml", "host/etc/kelva/kelva.yaml"},
       "", "", home,
       scratch_.Path("host/etc/kelva/cassandra/"), scratch_.Path("host/etc/kelva/"), ""},
      {"usr_share_when_etc_lacks_kelva_yaml",
       {"host/etc/kelva/cassandra/cassandra.yaml", "host/usr/share/kelva/resources/cassandra/conf/cassandra.yaml",
        "host/usr/share/kelva/resources/kelva/conf/kelva.yaml"},
       "", "", "",
       scratch_.Path("host/usr/share/kelva/resources/cassandra/conf"),
       scratch_.Path("host/usr/share/kelva/resources/kelva/conf"), ""},
      {"lone_kelva_override_without_home",
       {"b/kelva.yaml", "host/etc/kelva/cassandra/cassandra.yaml", "host/etc/kelva/kelva.yaml"},
       "", scratch_.Path("b"), "",
       "", "", "unable to find kelva.yaml and cassandra.yaml, please use config path overrides"},
      {"lone_cass_override_is_replaced",
       {"a/cassandra.yaml", "host/etc/kelva/cassandra/cassandra.yaml", "host/etc/kelva/kelva.yaml"},
       scratch_.Path("a"), "", "",
       scratch_.Path("host/etc/kelva/cassandra/"), scratch_.Path("host/etc/kelva/"), ""},
      {"nothing_anywhere", {}, "", "", "", "", "",
       "unable to find kelva.yaml and cassandra.yaml, please use config path overrides"},
  };
  for (const auto& c : cases) {
    // Covers each top folder the cases write to, so no file of an earlier case can complete a pair
    // in a later one.
    for (const char* d : {"a", "b", "kelva", "host"}) std::filesystem::remove_all(scratch_.Path(d));
    // The content is arbitrary, as the search tests only whether the files exist.
    for (const auto& f : c.files) scratch_.Write(f, "x: 1\n");
    auto got = FindConfigDirectories(c.cass_option, c.kelva_option, c.home);
    if (!c.error.empty()) {
      ASSERT_FALSE(got) << c.name;
      EXPECT_EQ(got.error().message, c.error) << c.name;
      continue;
    }
    ASSERT_TRUE(got) << c.name << ": " << got.error().message;
    EXPECT_EQ(got->cass_config_home, c.want_cass) << c.name;
    EXPECT_EQ(got->kelva_config_home, c.want_kelva) << c.name;
  }
}

// The pair under /usr/share is complete and would be taken if the unreadable kelva.yaml counted as
// absent. The test expects the search to stop at /etc instead.
TEST_F(HostEnv, FindConfigDirectoriesStopsAtAPermissionFailure) {
  scratch_.Write("host/etc/kelva/cassandra/cassandra.yaml", "");
  scratch_.Write("host/usr/share/kelva/resources/cassandra/conf/cassandra.yaml", "");
  scratch_.Write("host/usr/share/kelva/resources/kelva/conf/kelva.yaml", "");
  // kelva.yaml lies behind a folder the user cannot enter; cassandra.yaml is readable.
  scratch_.Write("locked/kelva.yaml", "");
  ::lumadm::testing::MakeUnreadable(scratch_.Path("locked"));
  // stat follows the link and fails in the locked folder, so the refusal shows up at the /etc
  // location while "host" itself stays open.
  std::filesystem::create_symlink(scratch_.Path("locked/kelva.yaml"), scratch_.Path("host/etc/kelva/kelva.yaml"));
  // Opens the folders on the way to the link whatever the umask, leaving "locked" as the intended
  // obstacle.
  for (const char* d : {"host", "host/etc", "host/etc/kelva", "host/etc/kelva/cassandra"}) {
    std::filesystem::permissions(scratch_.Path(d), std::filesystem::perms(0755));
  }
  std::string got = ::lumadm::testing::AsUnprivileged([&] {
    auto r = FindConfigDirectories("", "", "");
    return r ? "ok: " + r->cass_config_home : r.error().message;
  });
  // The path is the link's, as that is the name handed to stat, and the prefix tells which file of
  // the pair failed.
  EXPECT_EQ(got, "Unable to read kelva.yaml: stat " + scratch_.Path("host/etc/kelva/kelva.yaml") +
                     ": Permission denied");
}

}  // namespace
}  // namespace lumadm::migrate::config
