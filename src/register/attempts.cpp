/*
 * Repeats the supplied attempt until it succeeds, fails for good or uses up the policy's count,
 * keeping the latest error so that the final one can say why.
 */
#include "register/attempts.h"

#include <algorithm>

#include "console/log.h"

namespace lumadm::registration {

namespace diag = console::diag;

Result<> RunAttempts(const std::function<AttemptResult()>& attempt, Clock& clock, const AttemptPolicy& policy) {
  std::chrono::milliseconds wait = policy.first_wait;
  Error last{"no attempt was made"};
  for (int i = 1; i <= policy.attempts; ++i) {
    AttemptResult r = attempt();
    if (r) {
      diag::Info("Registration completed successfully");
      return {};
    }
    AttemptFailure& f = r.error();
    if (f.kind == FailureKind::Fatal) {
      diag::Errorf("Registration failed: {}", f.error);
      return Fail(std::move(f.error));
    }
    diag::Info("Registration still in progress", {{"msg", f.error.message}});
    // The message is moved out only after the log line has read it; f.kind is still read below.
    last = std::move(f.error);
    if (f.kind == FailureKind::TokenPending && i < policy.attempts) {
      clock.Sleep(wait);
      // With the default policy the pauses run 50, 100, 200, then 400 ms each.
      wait = std::min(wait * 2, policy.max_wait);
    }
  }
  diag::Error("Registration failed - retries exceeded");
  return FailWrap(fmt::format("registration did not complete in {} attempts", policy.attempts), last);
}

}  // namespace lumadm::registration
