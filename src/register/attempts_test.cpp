/*
 * Drives RunAttempts with scripted outcomes and a clock that records its pauses, then checks the
 * result, the number of calls and the captured log. A Script turns a string of letters into one
 * AttemptResult per call and puts the call number into each failure text, so an expected "failure
 * 30" also shows which attempt it came from. Capture, clock and script all gather state, so they
 * are built anew for every case.
 */
#include "register/attempts.h"

#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "console/testing.h"

namespace lumadm::registration {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// Remembers every pause instead of taking it.
class RecordingClock : public FakeClock {
 public:
  void Sleep(duration d) override {
    waits.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(d));
    FakeClock::Sleep(d);
  }
  std::vector<std::chrono::milliseconds> waits;
};

// 'o' ok, 'r' retry, 'p' token pending, 'f' fatal; the last letter repeats.
struct Script {
  std::string steps;
  int calls = 0;
  AttemptResult operator()() {
    // The index stops at the last letter: "rf" gives 'r', then 'f' for every later call. The steps
    // must not be empty, as size() - 1 would wrap around and lift that cap.
    char c = steps[std::min<size_t>(calls, steps.size() - 1)];
    ++calls;
    std::string msg = "failure " + std::to_string(calls);
    switch (c) {
      case 'o': return {};
      case 'p': return std::unexpected(AttemptFailure{Error{msg}, FailureKind::TokenPending});
      case 'f': return std::unexpected(AttemptFailure{Error{msg}, FailureKind::Fatal});
      default: return std::unexpected(AttemptFailure{Error{msg}, FailureKind::Retry});
    }
  }
};

int count(const std::string& text, const std::string& what) {
  int n = 0;
  for (size_t pos = text.find(what); pos != std::string::npos; pos = text.find(what, pos + 1)) ++n;
  return n;
}

TEST(RunAttempts, Outcomes) {
  struct Case {
    const char* name;
    std::string steps;
    int calls;
    std::string error;  // empty: success
    std::string last_log;
  };
  const Case cases[] = {
      {"at once", "o", 1, "", "INFO Registration completed successfully\n"},
      {"after retries", "rrpo", 4, "", "INFO Registration completed successfully\n"},
      {"fatal ends at once", "rf", 2, "failure 2", "ERRO Registration failed: failure 2\n"},
      {"attempts used up", "r", 30, "registration did not complete in 30 attempts: failure 30",
       "ERRO Registration failed - retries exceeded\n"},
      {"attempts used up while pending", "p", 30, "registration did not complete in 30 attempts: failure 30",
       "ERRO Registration failed - retries exceeded\n"},
  };
  for (const Case& c : cases) {
    console::ScopedCapture capture;
    RecordingClock clock;
    Script script{c.steps};
    // std::function copies what it is given; std::ref makes it call this very script, without
    // which script.calls would stay 0.
    Result<> r = RunAttempts(std::ref(script), clock);
    EXPECT_EQ(script.calls, c.calls) << c.name;
    if (c.error.empty()) {
      EXPECT_TRUE(r) << c.name << ": " << r.error().message;
    } else {
      ASSERT_FALSE(r) << c.name;
      EXPECT_EQ(r.error().message, c.error) << c.name;
    }
    std::string log = capture.Err();
    EXPECT_TRUE(log.ends_with(c.last_log)) << c.name << ":\n" << log;
    // Every failure that is tried again is logged with its text.
    int retried = c.calls - 1 + (c.error.empty() || c.steps.back() == 'f' ? 0 : 1);
    // "rrpo" makes 4 calls and logs 3 failures; "rf" makes 2 and logs 1, as the fatal one gets its
    // own line; "r" logs all 30, the last one included.
    EXPECT_EQ(count(log, "INFO Registration still in progress msg=\"failure "), retried) << c.name << ":\n" << log;
    EXPECT_EQ(capture.Out(), "") << c.name;
  }
}

TEST(RunAttempts, OnlyAPendingTokenWaitsAndTheWaitsStayShort) {
  console::ScopedCapture capture;
  RecordingClock clock;
  // Calls 1 and 2 are plain retries, 3 to 11 are pending, and from call 12 on the final 'r'
  // repeats up to the default limit of 30.
  Script script{"rrpppppppppr"};
  EXPECT_FALSE(RunAttempts(std::ref(script), clock));
  EXPECT_EQ(script.calls, 30);
  // Nine pending failures, nine pauses; ordinary failures are retried at once.
  ASSERT_EQ(clock.waits.size(), 9u);
  for (size_t i = 0; i < clock.waits.size(); ++i) {
    EXPECT_GT(clock.waits[i].count(), 0);
    EXPECT_LT(clock.waits[i], std::chrono::seconds(1));
    // Neighbours may be equal, because the pause stops growing once it reaches the cap.
    if (i > 0) {
      EXPECT_GE(clock.waits[i], clock.waits[i - 1]);
    }
  }
  EXPECT_GT(clock.waits.back(), clock.waits.front()) << "waits should grow";
  EXPECT_THAT(capture.Err(), Not(HasSubstr("DEBU")));
}

}  // namespace
}  // namespace lumadm::registration
