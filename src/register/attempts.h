// The attempt loop of a registration: the procedure is repeated until every
// object is in place, it fails for good, or the attempts are used up.
#pragma once

#include <chrono>
#include <expected>
#include <functional>

#include "util/clock.h"
#include "util/error.h"

namespace lumadm::registration {

enum class FailureKind {
  Retry,         // try again at once
  TokenPending,  // Kubernetes has not filled the token yet: wait a little first
  Fatal,         // retrying cannot help
};

struct AttemptFailure {
  Error error;
  FailureKind kind = FailureKind::Retry;
};

using AttemptResult = std::expected<void, AttemptFailure>;

struct AttemptPolicy {
  int attempts = 30;
  // Waits after a pending token grow from the first to the cap, staying well
  // under a second: the token usually appears within a moment.
  std::chrono::milliseconds first_wait{50};
  std::chrono::milliseconds max_wait{400};
};

// Logs each outcome on the diagnostic logger. Returns the fatal error, or an
// error naming the last failure when the attempts are used up.
Result<> RunAttempts(const std::function<AttemptResult()>& attempt, Clock& clock, const AttemptPolicy& policy = {});

}  // namespace lumadm::registration
