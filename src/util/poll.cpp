/*
 * Checks before it looks at the time, and gives up instead of starting a sleep that would end past
 * the deadline; landing exactly on it is allowed.
 */
#include "util/poll.h"

namespace lumadm {

Result<> Poll(std::chrono::milliseconds interval, std::chrono::milliseconds timeout,
              const std::function<Result<bool>()>& condition, Clock& clock) {
  const auto deadline = clock.Now() + timeout;
  while (true) {
    bool done = TRY(condition());
    if (done) return {};
    if (clock.Now() + interval > deadline) return Fail(Error{kWaitTimeoutMessage, 0, kWaitTimeoutReason});
    clock.Sleep(interval);
  }
}

}  // namespace lumadm
