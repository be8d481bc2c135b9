/*
 * Checks ResolveSecret against real files, a real environment variable and string streams standing
 * in for standard input. The first test runs a table in which each row describes the sources and
 * the expected value or the exact error text. The second makes two calls that share one
 * stdin_used, which the table cannot express because it resets the flag for each row.
 */
#include "cmd/import/init/secret_sources.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

namespace lumadm::cmd {
namespace {

TEST(ResolveSecret, TakesTheOneSourceGiven) {
  namespace fs = std::filesystem;
  // The process id keeps test processes running at the same time out of each other's files.
  fs::path dir = fs::temp_directory_path() / ("secret-sources-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  // The carriage return before the line feed must be dropped too, and the second line must not be
  // read into the value.
  std::ofstream(dir / "pw") << "s3cret\r\nsecond line\n";
  std::ofstream(dir / "empty");
  struct Case {
    const char* name;
    bool flag_set;
    std::string flag_value;
    const char* env;  // nullptr: unset
    std::string file;
    std::string in;
    // A non-empty error means the call must fail, and want is then ignored.
    std::string want, error;
  } cases[] = {
      {"none", false, "", nullptr, "", "", "", ""},
      {"flag", true, "from-flag", nullptr, "", "", "from-flag", ""},
      {"empty flag counts as given", true, "", "from-env", "", "", "",
       "the database password is given twice: by --password and by $LUMADM_TEST_PW"},
      {"environment", false, "", "from-env", "", "", "from-env", ""},
      {"file: first line without its break", false, "", nullptr, (dir / "pw").string(), "", "s3cret", ""},
      {"empty file", false, "", nullptr, (dir / "empty").string(), "", "", ""},
      {"standard input", false, "", nullptr, "-", "piped\nrest", "piped", ""},
      {"flag and file", true, "x", nullptr, "-", "", "",
       "the database password is given twice: by --password and by --password-file"},
      {"environment and file", false, "", "e", (dir / "pw").string(), "", "",
       "the database password is given twice: by $LUMADM_TEST_PW and by --password-file"},
      {"missing file", false, "", nullptr, (dir / "nope").string(), "", "",
       "--password-file: open " + (dir / "nope").string() + ": No such file or directory"},
      {"line too long", false, "", nullptr, "-", std::string(70000, 'p'), "",
       "standard input: the first line is longer than 64 KiB"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The environment outlives a row, so it is set or cleared each time. Otherwise the "e" of the
    // environment and file row would turn the missing file row into a conflict.
    if (c.env != nullptr) {
      ::setenv("LUMADM_TEST_PW", c.env, 1);
    } else {
      ::unsetenv("LUMADM_TEST_PW");
    }
    std::istringstream in(c.in);
    bool stdin_used = false;
    auto got = ResolveSecret({.what = "the database password",
                              .flag = "password",
                              .flag_set = c.flag_set,
                              .flag_value = c.flag_value,
                              .env = "LUMADM_TEST_PW",
                              .file_flag = "password-file",
                              .file = c.file},
                             in, stdin_used);
    if (c.error.empty()) {
      ASSERT_TRUE(got) << got.error().message;
      EXPECT_EQ(*got, c.want);
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().message, c.error);
    }
  }
  ::unsetenv("LUMADM_TEST_PW");
  fs::remove_all(dir);
}

TEST(ResolveSecret, StandardInputIsReadOnce) {
  std::istringstream in("one\ntwo\n");
  bool stdin_used = false;
  SecretSources first{.what = "the database password", .flag = "password", .env = "LUMADM_TEST_NONE_1",
                      .file_flag = "password-file", .file = "-"};
  SecretSources second{.what = "the JMX password", .flag = "jmxpassword", .env = "LUMADM_TEST_NONE_2",
                       .file_flag = "jmxpassword-file", .file = "-"};
  EXPECT_EQ(*ResolveSecret(first, in, stdin_used), "one");
  // The stream still holds "two", so the refusal comes from stdin_used and not from the input
  // having run out.
  auto again = ResolveSecret(second, in, stdin_used);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message, "--jmxpassword-file -: standard input was already read for another value");
}

}  // namespace
}  // namespace lumadm::cmd
