/*
 * Runs the name helpers over tables of inputs and wanted results, printing the input when a row
 * fails. Rows for rewritten names compare whole strings, since the result is fully determined;
 * rows for refused names look only for a part of the message. The yes-or-no label check is probed
 * on both sides of its length limit.
 */
#include "util/names.h"

#include <gtest/gtest.h>

namespace lumadm {
namespace {

struct NameCase {
  std::string in;
  std::string want;
};

// Underscores turn into hyphens before the runs are matched, so in "rack_1" the digit continues a
// run and stays, while in "us-east.1" the dot ends the run and the lone digit is lost.
TEST(DNSSafeName, MakesObjectNameParts) {
  // One over the 63-character limit, so the text is no label and takes the rewriting path.
  const std::string long64(64, 'a');
  NameCase cases[] = {
      {"Test Cluster", "testcluster"},
      {"dc1", "dc1"},                        // already a label: unchanged
      {"a--b", "a--b"},                      // inner hyphens are fine
      {"DC1", "dc1"},
      {"my_dc", "my-dc"},
      {"rack_1", "rack-1"},
      {"1rack", "rack"},                     // a leading digit disappears
      {"-rack1-", "rack1"},                  // so do outer hyphens
      {"us-east.1", "us-east"},                // a digit cannot start a run
      {"Ärger dc", "rgerdc"},                // non-ASCII letters are dropped
      {"123", ""},
      {"", ""},
      {long64, long64},                      // too long, yet nothing is shortened
      {"Production Cluster_2024", "productioncluster-2024"},
  };
  for (const auto& c : cases) EXPECT_EQ(DNSSafeName(c.in), c.want) << c.in;
}

TEST(LabelSafeValue, MakesLabelValues) {
  NameCase cases[] = {
      {"Test Cluster", "TestCluster"},
      {"dc1", "dc1"},
      {"rack_1.a-b", "rack_1.a-b"},
      {"-_.rack1._-", "rack1"},              // no leading or trailing "-", "_", "."
      {"a/b:c", "abc"},                       // other characters disappear
      {"a", "a"},
      {"...", ""},
      {"", ""},
      {"dc 1 / east", "dc1east"},
      {"Ärger", "rger"},
  };
  for (const auto& c : cases) EXPECT_EQ(LabelSafeValue(c.in), c.want) << c.in;
}

TEST(DNSSafeName, RecognisesDNS1035Labels) {
  EXPECT_TRUE(IsDNS1035Label("a"));
  EXPECT_TRUE(IsDNS1035Label(std::string(63, 'a')));
  EXPECT_FALSE(IsDNS1035Label(std::string(64, 'a')));
  EXPECT_FALSE(IsDNS1035Label("a-"));
  EXPECT_FALSE(IsDNS1035Label("1a"));
  EXPECT_FALSE(IsDNS1035Label(""));
}

// Unlike a DNS-1035 label, this one may start with a digit: "123-abc" passes here while "1a" fails
// above.
TEST(CheckDNS1123Label, RefusesWhatTheAPIServerRefuses) {
  struct Case {
    std::string in;
    std::string error;  // part of the message; empty when accepted
  } cases[] = {
      {"prod-east", ""},
      {"123-abc", ""},
      {std::string(63, 'a'), ""},
      {std::string(64, 'a'), "must be no more than 63 characters"},
      {"", "must not be empty"},
      {"Prod", "invalid namespace \"Prod\": a lowercase RFC 1123 label"},
      {"a-", "a lowercase RFC 1123 label"},
      {"a.b", "a lowercase RFC 1123 label"},
      {"\xff", "invalid namespace \"\\xff\""},
      {"a\x1b[2J", "\"a\\x1b[2J\""},
  };
  for (const auto& c : cases) {
    auto r = CheckDNS1123Label("namespace", c.in);
    if (c.error.empty()) {
      // The message is read only on failure, as an accepted name carries no error.
      EXPECT_TRUE(r) << c.in << ": " << (r ? "" : r.error().message);
    } else {
      ASSERT_FALSE(r) << c.in;
      EXPECT_NE(r.error().message.find(c.error), std::string::npos) << r.error().message;
    }
  }
}

}  // namespace
}  // namespace lumadm
