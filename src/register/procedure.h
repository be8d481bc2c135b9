// Registration: on the source cluster a service account and its token Secret;
// on the destination a Secret holding a kubeconfig built from that token and
// a ClientConfig pointing to it. Each attempt re-reads what exists, so the
// procedure can be repeated until everything is in place.
#pragma once

#include "register/attempts.h"
#include "register/settings.h"
#include "util/clock.h"
#include "util/error.h"

namespace lumadm::registration {

// One attempt of the procedure.
AttemptResult RegisterOnce(const RegistrationSettings& settings);

// Attempts the procedure until it succeeds, fails for good, or the attempts
// are used up.
Result<> Register(const RegistrationSettings& settings, Clock& clock = SystemClock(), const AttemptPolicy& policy = {});

}  // namespace lumadm::registration
