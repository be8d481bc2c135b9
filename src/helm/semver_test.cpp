/*
 * Checks the version order and the parser's refusals through the public functions.
 */
#include "helm/semver.h"

#include <gtest/gtest.h>

namespace lumadm::helm {
namespace {

TEST(Semver, OrdersAsChartRepositoriesDo) {
  // The rows cover numeric rather than textual order ("1.9.0" before "1.10.0"), pre-release rules
  // and missing parts.
  struct Case {
    const char *older, *newer;
  } cases[] = {
      {"1.2.3", "1.2.4"},         {"1.9.0", "1.10.0"},          {"v1.14.4", "v1.15.0"},
      {"1.0.0-rc.1", "1.0.0"},    {"1.0.0-alpha", "1.0.0-alpha.1"}, {"1.0.0-alpha.2", "1.0.0-alpha.10"},
      {"1.0.0-2", "1.0.0-alpha"}, {"1.2", "1.2.1"},             {"0.9.9", "1"},
  };
  for (const auto& c : cases) {
    auto a = ParseVersion(c.older), b = ParseVersion(c.newer);
    ASSERT_TRUE(a && b) << c.older << " " << c.newer;
    EXPECT_LT(Compare(*a, *b), 0) << c.older << " < " << c.newer;
    // Comparing the other way round as well catches an order that is not symmetric.
    EXPECT_GT(Compare(*b, *a), 0) << c.newer << " > " << c.older;
  }
  EXPECT_EQ(Compare(*ParseVersion("1.2.3+build.5"), *ParseVersion("v1.2.3")), 0);
}

TEST(Semver, TellsPreReleasesAndRefusesNonVersions) {
  EXPECT_TRUE(ParseVersion("1.16.0-beta.0")->IsPrerelease());
  EXPECT_FALSE(ParseVersion("1.16.0+meta")->IsPrerelease());
  // The empty pieces in "1..2" and "1.2.3-a..b" must count as errors, not be skipped.
  for (const char* bad : {"", "latest", "1.2.3.4", "1..2", "1.2.x", "1.2.3-", "1.2.3-a..b", "01.2.3", "-1.2.3"})
    EXPECT_FALSE(ParseVersion(bad)) << bad;
}

}  // namespace
}  // namespace lumadm::helm
