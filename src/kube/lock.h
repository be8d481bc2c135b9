// The migrator lock: a Lease taken with the standard Lease election, either
// held only for the moment of entry (WaitForLock) or for as long as a step
// must run alone (AcquireLock: renewed in the background until released).
#pragma once

#include <memory>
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

// A held Lease: renewed in the background until the holder is destroyed,
// which releases it (also when the run fails half-way). Move-only.
class HeldLock {
 public:
  struct State;
  explicit HeldLock(std::shared_ptr<State> state) : state_(std::move(state)) {}
  HeldLock(HeldLock&&) noexcept = default;
  HeldLock& operator=(HeldLock&& other) noexcept;
  ~HeldLock() { Release(); }

  // Gives the Lease up now (in the background); nothing when already done.
  void Release();

 private:
  std::shared_ptr<State> state_;
};

// Waits (without a time limit) until this process holds the Lease `name`,
// and keeps it until the returned holder goes. The same client and clock
// rules as WaitForLock.
Result<HeldLock> AcquireLock(std::stop_token stop, Client client, const std::string& name, Clock& clock = SystemClock());

}  // namespace lumadm::kube
