/*
 * Drives Poll on a fake clock and counts both its checks and the time that passed on that clock.
 * One table fixes when Poll stops and with what result; the second test makes sure a caller can
 * tell running out of time from an error of the condition.
 */
#include "util/poll.h"

#include <gtest/gtest.h>

namespace lumadm {
namespace {

using std::chrono::seconds;

// With 5s and 12s the checks fall at 0, 5 and 10; the next would be at 15, so Poll stops at 10
// without sleeping out the limit.
TEST(Poll, ChecksAtOnceThenEveryIntervalWithinTheLimit) {
  struct Case {
    const char* name;
    seconds interval, timeout;
    int done_at;      // the check (1-based) that reports done; 0: never
    int fail_at;      // the check that returns an error; 0: never
    int want_checks;
    const char* want_error;  // empty: success
    seconds want_elapsed;
  } cases[] = {
      {"done at once", seconds(5), seconds(600), 1, 0, 1, "", seconds(0)},
      {"done on the third check", seconds(5), seconds(600), 3, 0, 3, "", seconds(10)},
      {"times out after the last check in the limit", seconds(5), seconds(12), 0, 0, 3, kWaitTimeoutMessage, seconds(10)},
      {"a check at the limit itself", seconds(10), seconds(300), 0, 0, 31, kWaitTimeoutMessage, seconds(300)},
      {"condition error ends it unchanged", seconds(5), seconds(600), 0, 2, 2, "pod vanished", seconds(5)},
      {"zero limit still checks once", seconds(5), seconds(0), 0, 0, 1, kWaitTimeoutMessage, seconds(0)},
  };
  for (const auto& c : cases) {
    FakeClock clock;
    auto start = clock.Now();
    int checks = 0;
    auto r = Poll(c.interval, c.timeout, [&]() -> Result<bool> {
      ++checks;
      if (checks == c.fail_at) return Fail(Error{"pod vanished", 404, "NotFound"});
      // Counting starts at 1, so a done_at of 0 never matches.
      return checks == c.done_at;
    }, clock);
    EXPECT_EQ(checks, c.want_checks) << c.name;
    EXPECT_EQ(clock.Now() - start, c.want_elapsed) << c.name;
    if (std::string(c.want_error).empty()) {
      EXPECT_TRUE(r.has_value()) << c.name;
    } else {
      ASSERT_FALSE(r.has_value()) << c.name;
      EXPECT_EQ(r.error().message, c.want_error) << c.name;
    }
  }
}

TEST(Poll, TimeoutAndConditionErrorsAreToldApart) {
  FakeClock clock;
  auto timeout = Poll(seconds(1), seconds(2), [] { return Result<bool>(false); }, clock);
  ASSERT_FALSE(timeout.has_value());
  EXPECT_TRUE(IsWaitTimeout(timeout.error()));
  auto failed = Poll(seconds(1), seconds(2), [] { return Result<bool>(Fail(Error{"gone", 404, "NotFound"})); }, clock);
  ASSERT_FALSE(failed.has_value());
  // The condition's own reason survives, so its error is not mistaken for the time limit.
  EXPECT_FALSE(IsWaitTimeout(failed.error()));
  EXPECT_TRUE(IsNotFound(failed.error()));
}

}  // namespace
}  // namespace lumadm
