// The migrator lock: a Lease taken with the standard Lease election, either
// held only for the moment of entry (WaitForLock) or for as long as a step
// must run alone (AcquireLock: renewed in the background until released).
#pragma once

#include <chrono>
#include <memory>
#include <stop_token>
#include <string>
#include <string_view>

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
//
// Holding is not the same as still holding: renewals may fail past the renew
// deadline (the API server refuses them, or the process was suspended), and
// then another run may take the Lease. Lost() tells when the background
// election gave up; Fence() proves, right before a step that cannot be taken
// back, that nobody else has written the Lease since this holder last did.
class HeldLock {
 public:
  struct State;
  explicit HeldLock(std::shared_ptr<State> state) : state_(std::move(state)) {}
  HeldLock(HeldLock&&) noexcept = default;
  HeldLock& operator=(HeldLock&& other) noexcept;
  ~HeldLock() { Release(); }

  // Gives the Lease up now (in the background); nothing when already done.
  void Release();

  // Requested once leading has stopped other than by Release (renewals
  // failed past the renew deadline, or a fence failed).
  std::stop_token Lost() const;
  // One renewal written at the Lease's last resource version. On failure the
  // lock counts as lost and the error reads "the migrator lock was lost
  // (<cause>); <step> not started".
  Result<void> Fence(std::string_view step);
  // Fails as Fence does, without writing, when Lost() has been requested.
  Result<void> Holding(std::string_view step) const;

 private:
  std::shared_ptr<State> state_;
};

// Waits (without a time limit) until this process holds the Lease `name`,
// and keeps it until the returned holder goes. The same client and clock
// rules as WaitForLock.
Result<HeldLock> AcquireLock(std::stop_token stop, Client client, const std::string& name, Clock& clock = SystemClock());
struct ElectionConfig;
// Waits up to `limit` until every background election of this process has
// ended (its release written or given up); the process does this at exit.
void WaitForReleases(std::chrono::milliseconds limit);
// The same with other election durations (tests).
Result<HeldLock> AcquireLock(std::stop_token stop, Client client, const std::string& name, Clock& clock,
                             const ElectionConfig& config);

}  // namespace lumadm::kube
