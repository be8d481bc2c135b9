/*
 * Checks ParseRfc3339 on accepted texts, on dates beyond the clock's range and on texts it must
 * refuse, comparing the UTC second and the fraction digits separately.
 */
#include "util/rfc3339.h"

#include <gtest/gtest.h>

namespace lumadm {
namespace {

TEST(Rfc3339, ZonesFractionsAndRefusals) {
  using std::chrono::system_clock;
  const auto at = [](time_t secs) { return system_clock::from_time_t(secs); };
  // The four accepted 2024 texts name the same second, 1704164645: 08:34:05 at +05:30 and 23:04:05
  // the evening before at -04:00 are both 03:04:05 UTC.
  struct Case {
    const char* in;
    time_t want;
    const char* fraction;
  } cases[] = {
      {"1970-01-01T00:00:00Z", 0, ""},
      {"2024-01-02T03:04:05z", 1704164645, ""},
      {"2024-01-02T03:04:05.120Z", 1704164645, "120"},
      {"2024-01-02T08:34:05+05:30", 1704164645, ""},
      {"2024-01-01T23:04:05.000000001-04:00", 1704164645, "000000001"},
  };
  for (const auto& c : cases) {
    auto t = ParseRfc3339(c.in);
    // Stops the test at a refused text, since the next lines dereference the optional.
    ASSERT_TRUE(t) << c.in;
    EXPECT_EQ(t->seconds, at(c.want)) << c.in;
    EXPECT_EQ(t->fraction, c.fraction) << c.in;
  }
  // Beyond what the clock holds: held at its ends, no overflow.
  EXPECT_EQ(ParseRfc3339("9999-12-31T23:59:59Z")->seconds, system_clock::time_point::max());
  EXPECT_EQ(ParseRfc3339("2853-01-01T00:00:00-14:00")->seconds, system_clock::time_point::max());
  EXPECT_EQ(ParseRfc3339("0001-01-01T00:00:00Z")->seconds, system_clock::time_point::min());
  // Among these, +0530 lacks the colon in the zone, and .Z has a point without digits.
  for (const char* bad : {"", "yesterday", "2024-05-06 07:08:09Z", "2024-05-06T07:08:09", "2024-05-06T07:08:09.Z",
                          "2024-13-06T07:08:09Z", "2024-05-06T24:08:09Z", "2024-05-06T07:08:09+0530",
                          "2024-05-06T07:08:09Z trailing"})
    EXPECT_FALSE(ParseRfc3339(bad)) << bad;
}

}  // namespace
}  // namespace lumadm
