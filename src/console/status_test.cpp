/*
 * Pins the exact bytes of status lines and tables. Rendering is compared directly as strings, with
 * colour chosen per case, while the formatted variants write into a ScopedCapture that takes the
 * place of the real sinks. A changed prefix, colour code or padding in these cases shows up as a
 * mismatch.
 */
#include "console/status.h"

#include <gtest/gtest.h>

#include "console/testing.h"

namespace lumadm::console {
namespace {

// One rendering and its expected text; name is printed when the comparison fails.
struct StatusCase {
  const char* name;
  Level level;
  std::string message;
  bool styled;
  std::string want;
};

TEST(StatusLine, RendersPlainAndStyledForms) {
  const std::string reset = "\x1b[0m";
  // Expected widths follow from the prefixes: " ERROR " has its own blanks, so its block takes 9
  // characters and a plain continuation line starts with 9 + 1 = 10 blanks.
  std::vector<StatusCase> cases = {
      {"info plain", Level::Info, "Connected", false, " INFO  Connected\n"},
      {"success plain", Level::Success, "Done", false, " SUCCESS  Done\n"},
      {"error plain", Level::Error, "Failed", false, "  ERROR   Failed\n"},
      {"trailing breaks dropped", Level::Info, "x\n\n", false, " INFO  x\n"},
      {"continuation indented under the message", Level::Error, "nodetool failed:\nline one\nline two", false,
       "  ERROR   nodetool failed:\n          line one\n          line two\n"},
      {"empty message", Level::Info, "", false, " INFO  \n"},
      {"escapes from a host tool shown, not acted on", Level::Error, "nodetool: \x1b]0;pwned\x07\rok\xff", false,
       "  ERROR   nodetool: \\x1b]0;pwned\\x07\\rok\\xff\n"},
      {"info styled", Level::Info, "Connected", true,
       "\x1b[30;46m INFO " + reset + " \x1b[96mConnected" + reset + "\n"},
      {"success styled", Level::Success, "Done", true,
       "\x1b[30;42m SUCCESS " + reset + " \x1b[32mDone" + reset + "\n"},
      {"error styled multi-line", Level::Error, "a\nb", true,
       "\x1b[30;101m  ERROR  " + reset + " \x1b[91ma" + reset + "\n\x1b[30;101m         " + reset +
           " \x1b[91mb" + reset + "\n"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(RenderStatus(c.level, c.message, c.styled), c.want) << c.name;
  }
}

TEST(StatusLine, FormattedVariantsTakeValuesAndErrors) {
  // Captures without colour by default, so the expected text holds no escape sequences.
  ScopedCapture cap;
  Infof("Found {} nodes in {}", 3, "dc1");
  Errorf("Failed to connect to Kubernetes node: {}", lumadm::Error{"connection refused"});
  Success("50% done {}");  // a plain text is not a format
  EXPECT_EQ(cap.Out(),
            " INFO  Found 3 nodes in dc1\n"
            "  ERROR   Failed to connect to Kubernetes node: connection refused\n"
            " SUCCESS  50% done {}\n");
}

TEST(Table, AlignsColumnsUnderTheHeader) {
  std::string got = RenderTable({"Application", "Namespace"}, {{"cert-manager", "cm"}, {"k8ssandra-operator", "k8ssandra"}});
  // The last column ends without padding, so "cm" is followed directly by the line break.
  EXPECT_EQ(got,
            "Application        | Namespace\n"
            "------------------------------\n"
            "cert-manager       | cm\n"
            "k8ssandra-operator | k8ssandra\n");
}

}  // namespace
}  // namespace lumadm::console
