// Waiting for a condition: checked at once, then every interval, until it
// holds, fails, or the time limit passes.
#pragma once

#include <chrono>
#include <functional>

#include "util/clock.h"
#include "util/error.h"

namespace lumadm {

inline constexpr const char* kWaitTimeoutMessage = "timed out waiting for the condition";
inline constexpr const char* kWaitTimeoutReason = "WaitTimeout";

inline bool IsWaitTimeout(const Error& e) { return e.reason == kWaitTimeoutReason; }

// The condition returns true when done, false to go on, or an error that ends
// the poll unchanged. Running out of time gives the wait time-out error. A
// check is made at every interval that still lies within the limit.
Result<> Poll(std::chrono::milliseconds interval, std::chrono::milliseconds timeout,
              const std::function<Result<bool>()>& condition, Clock& clock = SystemClock());

}  // namespace lumadm
