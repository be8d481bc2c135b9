// The standard Lease-based leader election (coordination.k8s.io/v1 Lease),
// reading time through the clock seam so tests need not wait.
#pragma once

#include <chrono>
#include <functional>
#include <mutex>
#include <random>
#include <stop_token>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "kube/client.h"
#include "util/clock.h"
#include "util/error.h"

namespace lumadm::kube {

struct LeaderElectionRecord {
  std::string holder_identity;
  int lease_duration_seconds = 0;
  std::string acquire_time;  // MicroTime text
  std::string renew_time;
  int leader_transitions = 0;

  nlohmann::json ToSpec() const;
  // The record a Lease holds; `where` names that part of the Lease in errors.
  static Result<LeaderElectionRecord> FromSpec(const nlohmann::json& spec, std::string_view where);
};

// Wall-clock MicroTime: RFC 3339, UTC, six fractional digits.
std::string MicroTimeNow();

// The Lease as a lock: read, create, and update with the resourceVersion that
// was last read (so of two writers only one wins).
class LeaseLock {
 public:
  LeaseLock(Client client, std::string name, std::string identity);

  // The record and its canonical text (to notice changes).
  Result<std::pair<LeaderElectionRecord, std::string>> Get();
  Result<void> Create(const LeaderElectionRecord& record);
  Result<void> Update(const LeaderElectionRecord& record);

  std::string Describe() const;  // namespace/name
  const std::string& Identity() const { return identity_; }

 private:
  Client client_;
  std::string name_;
  std::string identity_;
  nlohmann::json lease_;  // the last object read or written
};

struct ElectionConfig {
  std::chrono::milliseconds lease_duration{10000};
  std::chrono::milliseconds renew_deadline{5000};
  std::chrono::milliseconds retry_period{2000};
  bool release_on_cancel = true;
};

// Checks the durations as client-go does (lease > renew > retry * 1.2 > 0).
Result<void> ValidateElectionConfig(const ElectionConfig& config);

class LeaderElector {
 public:
  LeaderElector(LeaseLock lock, ElectionConfig config, Clock& clock, std::function<void()> on_started_leading,
                std::function<void()> on_stopped_leading = {});

  // Acquires, signals, renews until `stop` or until renewing fails for the
  // renew deadline, then releases (when so configured).
  void Run(std::stop_token stop);

  // One attempt; true when this identity holds the Lease afterwards.
  bool TryAcquireOrRenew();
  // Confirms that this identity still holds the Lease: one renewal written
  // with the resourceVersion last read or written, so it succeeds only when
  // nobody else has written the Lease since. Fails once leading has ended.
  // Safe to call from another thread while Run renews.
  Result<void> Fence();
  // Gives the Lease up if this identity holds it.
  bool Release();
  bool IsLeader() const;

 private:
  bool tryAcquireOrRenew();
  bool Acquire(std::stop_token stop);
  void Renew(std::stop_token stop);
  void SleepFor(std::chrono::milliseconds d, std::stop_token stop);

  // Held by each attempt and by Fence: Run's renewals and a fence from the
  // command's thread take turns on the lock's last-read state.
  mutable std::mutex mu_;
  bool stopped_ = false;  // leading has ended: no fence may renew again
  LeaseLock lock_;
  ElectionConfig config_;
  Clock& clock_;
  std::function<void()> on_started_, on_stopped_;
  LeaderElectionRecord observed_;
  std::string observed_raw_;
  Clock::time_point observed_time_{};
  std::mt19937_64 rng_{std::random_device{}()};
};

}  // namespace lumadm::kube
