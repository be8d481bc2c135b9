/*
 * Pins the exact text of diagnostic, console and fatal records. The fixture fixes the time zone
 * and the clock, so timestamps can be compared as literals; the layout tests call Render directly,
 * and the level test goes through the capture to see what reaches each stream.
 */
#include "console/log.h"

#include <cstdlib>
#include <ctime>

#include <gtest/gtest.h>

#include "console/testing.h"

namespace lumadm::console {
namespace {

// 2024-05-06 07:08:09 UTC, shown in UTC.
class LogTest : public testing::Test {
 protected:
  // localtime_r uses the zone that tzset loads, so TZ has to be set before it.
  void SetUp() override {
    ::setenv("TZ", "UTC", 1);
    ::tzset();
    SetWallClock([] { return std::chrono::system_clock::from_time_t(1714979289); });
  }
  void TearDown() override {
    // The clock and the level are process-wide, so both are put back for the tests that follow.
    SetWallClock(nullptr);
    diag::SetLevel(LogLevel::Info);
  }
};

TEST_F(LogTest, DiagnosticRecordLayout) {
  struct Case {
    const char* name;
    LogLevel level;
    std::string message;
    Fields fields;
    bool styled;
    std::string want;
  } cases[] = {
      {"plain info", LogLevel::Info, "Checking TCP port 7000", {}, false, "2024/05/06 07:08:09 INFO Checking TCP port 7000\n"},
      {"labels cut to four", LogLevel::Error, "boom", {}, false, "2024/05/06 07:08:09 ERRO boom\n"},
      {"pairs, quoted when needed", LogLevel::Debug, "run", {{"cmd", "nodetool"}, {"args", "status -r"}, {"q", "a\"b"}, {"e", ""}},
       false, "2024/05/06 07:08:09 DEBU run cmd=nodetool args=\"status -r\" q=\"a\\\"b\" e=\"\"\n"},
      {"styled label", LogLevel::Warn, "w", {}, true, "2024/05/06 07:08:09 \x1b[1;38;5;192mWARN\x1b[0m w\n"},
      {"control bytes of a peer shown escaped", LogLevel::Info, "got \x1b[2J\r", {{"out", "a\x1b]0;t\x07"}}, false,
       "2024/05/06 07:08:09 INFO got \\x1b[2J\\r out=\"a\\x1b]0;t\\x07\"\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(diag::Render(c.level, c.message, c.fields, c.styled), c.want) << c.name;
}

// Covers both ways a debug record is dropped: Debug is stopped by the level check in Log, Debugf
// by its own check before formatting. The capture also shows that nothing leaks to standard
// output.
TEST_F(LogTest, DebugRecordsOnlyAfterLevelIsDebug) {
  ScopedCapture cap;
  diag::Debug("hidden");
  diag::Debugf("hidden {}", 1);
  diag::Info("shown");
  diag::SetLevel(LogLevel::Debug);
  diag::Debugf("now {}", 2);
  EXPECT_EQ(cap.Err(), "2024/05/06 07:08:09 INFO shown\n2024/05/06 07:08:09 DEBU now 2\n");
  EXPECT_EQ(cap.Out(), "");
}

// In the 80-column case the indent of 26 leaves 54 columns: the first line takes 53, and "asked"
// would bring it to 59. At 40 columns 14 are left, so "short message" with 13 fits and "here"
// moves down.
TEST_F(LogTest, ConsoleRecordLayout) {
  struct Case {
    const char* name;
    LogLevel level;
    std::string message;
    Fields fields;
    int width;
    std::string want;
  } cases[] = {
      {"one line", LogLevel::Info, "Starting Cassandra", {{"pod", "dc1-rack1-0"}}, 120,
       "2024-05-06 07:08:09 INFO  Starting Cassandra pod: dc1-rack1-0\n"},
      {"error padded", LogLevel::Error, "failed", {}, 80, "2024-05-06 07:08:09 ERROR failed\n"},
      {"wrapped at 80 even on a wide terminal", LogLevel::Info,
       "the management API did not answer in time and will be asked again", {{"pod", "dc1-r1-0"}, {"status", "503"}}, 200,
       "2024-05-06 07:08:09 INFO  the management API did not answer in time and will be\n"
       "                          asked again\n"
       "                          pod: dc1-r1-0\n"
       "                          status: 503\n"},
      {"narrow terminal", LogLevel::Info, "short message here", {{"k", "v"}}, 40,
       "2024-05-06 07:08:09 INFO  short message\n"
       "                          here\n"
       "                          k: v\n"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(conlog::Render(c.level, c.message, c.fields, false, c.width), c.want) << c.name;
  }
  // The space that pads INFO to five characters lies inside the coloured part.
  EXPECT_EQ(conlog::Render(LogLevel::Info, "m", {}, true, 80), "2024-05-06 07:08:09 \x1b[1;32mINFO \x1b[0m m\n");
}

TEST_F(LogTest, FatalLineEndsTheProcessWithStatusOne) {
  EXPECT_EQ(RenderFatal("chart not found"), "2024/05/06 07:08:09 chart not found\n");
  // EXPECT_EXIT runs the statement in a child process, so the test program survives the exit; the
  // last argument is a pattern matched against the child's standard error.
  EXPECT_EXIT(Fatal(lumadm::Error{"helm init failed"}), testing::ExitedWithCode(1), "helm init failed");
}

}  // namespace
}  // namespace lumadm::console
