// The migrator lock: a Lease taken with the standard Lease election, held
// only for the moment of entry and released at once.
#pragma once

#include <stop_token>
#include <string>

#include "kube/client.h"
#include "kube/settings.h"
#include "util/clock.h"
#include "util/error.h"

namespace lumadm::kube {

// The settings of the lock's own client: the same connection, the user agent
// "<default>/leader-election", and no single call longer than the election's
// renew deadline.
Settings LockSettings(const Settings& settings);

// Waits (without a time limit) until this process has held the Lease `name`
// in the client's namespace, then returns while the Lease is released in the
// background. Errors only when the lock cannot be set up. `client` should be
// made from LockSettings (see Factory::LockClient); it and `clock` are used by
// the background election, so the clock must outlive the release.
Result<void> WaitForLock(std::stop_token stop, Client client, const std::string& name, Clock& clock = SystemClock());

}  // namespace lumadm::kube
