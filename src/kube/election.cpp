#include "kube/election.h"

#include <utility>

#include <fmt/chrono.h>

#include "kube/log.h"
#include "util/json.h"

namespace lumadm::kube {

nlohmann::json LeaderElectionRecord::ToSpec() const {
  nlohmann::json spec = {{"holderIdentity", holder_identity},
                         {"leaseDurationSeconds", lease_duration_seconds},
                         {"leaseTransitions", leader_transitions}};
  if (!acquire_time.empty()) spec["acquireTime"] = acquire_time;
  if (!renew_time.empty()) spec["renewTime"] = renew_time;
  return spec;
}

Result<LeaderElectionRecord> LeaderElectionRecord::FromSpec(const nlohmann::json& spec, std::string_view where) {
  LeaderElectionRecord r;
  // A holder read as empty would free a lock another run holds: a wrongly
  // typed member is refused, never read as absent.
  auto seconds = [&](const char* key) -> Result<int> {
    int64_t n = TRY(json::OptionalInt(spec, key, where));
    // The range test comes before the cast: 4294967296 fits int64_t but would wrap to 0 as an int.
    if (!std::in_range<int>(n)) return Failf("{}: \"{}\" is out of range: {}", where, key, n);
    return static_cast<int>(n);
  };
  r.holder_identity = TRY(json::OptionalString(spec, "holderIdentity", where));
  r.lease_duration_seconds = TRY(seconds("leaseDurationSeconds"));
  r.acquire_time = TRY(json::OptionalString(spec, "acquireTime", where));
  r.renew_time = TRY(json::OptionalString(spec, "renewTime", where));
  r.leader_transitions = TRY(seconds("leaseTransitions"));
  return r;
}

std::string MicroTimeNow() {
  auto now = std::chrono::system_clock::now();
  // The remainder keeps the part below one second and the format pads it: 42 microseconds past the
  // second gives ".000042".
  auto us = std::chrono::duration_cast<std::chrono::microseconds>(now.time_since_epoch()).count() % 1000000;
  return fmt::format("{:%Y-%m-%dT%H:%M:%S}.{:06d}Z", std::chrono::floor<std::chrono::seconds>(now), us);
}

LeaseLock::LeaseLock(Client client, std::string name, std::string identity)
    : client_(std::move(client)), name_(std::move(name)), identity_(std::move(identity)) {}

std::string LeaseLock::Describe() const { return client_.Namespace() + "/" + name_; }

Result<std::pair<LeaderElectionRecord, std::string>> LeaseLock::Get() {
  lease_ = TRY(client_.Get(kinds::Lease, name_));
  const std::string where = fmt::format("Lease {}", Describe());
  const auto spec = TRY(json::OptionalObject(lease_, "spec", where));
  auto record = TRY(LeaderElectionRecord::FromSpec(spec, where + " spec"));
  // The text is rebuilt from the parsed record, so a change to metadata, or to spec members the
  // record does not carry, is not taken for a renewal.
  return std::pair{record, record.ToSpec().dump()};
}

Result<void> LeaseLock::Create(const LeaderElectionRecord& record) {
  nlohmann::json lease = NewObject(kinds::Lease, name_);
  lease["spec"] = record.ToSpec();
  lease_ = TRY(client_.Create(lease));
  return {};
}

Result<void> LeaseLock::Update(const LeaderElectionRecord& record) {
  if (lease_.is_null()) return Fail("lease not initialized, call get or create first");
  // Starting from the last object sends its metadata, resourceVersion included, back to the
  // server; the spec is replaced whole. When the write fails lease_ stays as it was, so after a
  // conflict a new Get is needed first.
  nlohmann::json lease = lease_;
  lease["spec"] = record.ToSpec();
  lease_ = TRY(client_.Update(lease));
  return {};
}

Result<void> ValidateElectionConfig(const ElectionConfig& c) {
  if (c.lease_duration <= c.renew_deadline) return Fail("leaseDuration must be greater than renewDeadline");
  // With the defaults, 5000 ms passes against 2000 * 1.2 = 2400 ms.
  if (c.renew_deadline.count() <= c.retry_period.count() * 1.2)
    return Fail("renewDeadline must be greater than retryPeriod*JitterFactor");
  if (c.lease_duration.count() < 1 || c.renew_deadline.count() < 1 || c.retry_period.count() < 1)
    return Fail("leaseDuration, renewDeadline and retryPeriod must be greater than zero");
  return {};
}

LeaderElector::LeaderElector(LeaseLock lock, ElectionConfig config, Clock& clock,
                             std::function<void()> on_started_leading, std::function<void()> on_stopped_leading)
    : lock_(std::move(lock)),
      config_(config),
      clock_(clock),
      on_started_(std::move(on_started_leading)),
      on_stopped_(std::move(on_stopped_leading)) {}

// Tells what was last observed, with no request and no expiry check, so it can stay true after the
// lease has run out.
bool LeaderElector::IsLeader() const { return observed_.holder_identity == lock_.Identity(); }

bool LeaderElector::TryAcquireOrRenew() {
  std::lock_guard l(mu_);
  return tryAcquireOrRenew();
}

Result<void> LeaderElector::Fence() {
  std::lock_guard l(mu_);
  if (stopped_) return Fail("the election has ended");
  if (!IsLeader()) return Failf("the Lease {} is held by {}", lock_.Describe(), observed_.holder_identity);
  std::string wall = MicroTimeNow();
  LeaderElectionRecord desired = observed_;
  desired.renew_time = wall;
  // Never the slow path: a read before the write would accept a Lease that
  // another holder took and gave up meanwhile.
  if (auto updated = lock_.Update(desired); !updated) return Fail(updated.error());
  observed_ = desired;
  observed_raw_ = desired.ToSpec().dump();
  observed_time_ = clock_.Now();
  return {};
}

bool LeaderElector::tryAcquireOrRenew() {
  auto now = clock_.Now();
  std::string wall = MicroTimeNow();
  LeaderElectionRecord desired{lock_.Identity(),
                               int(std::chrono::duration_cast<std::chrono::seconds>(config_.lease_duration).count()),
                               wall, wall, 0};

  // Still ours by our own clock: renew without reading first.
  if (IsLeader() && observed_time_ + std::chrono::seconds(observed_.lease_duration_seconds) > now) {
    desired.acquire_time = observed_.acquire_time;
    desired.leader_transitions = observed_.leader_transitions;
    auto updated = lock_.Update(desired);
    if (updated) {
      observed_ = desired;
      observed_raw_ = desired.ToSpec().dump();
      observed_time_ = now;
      return true;
    }
    LogError(fmt::format("Failed to update lock optimitically: {}, falling back to slow path", updated.error().message));
  }

  auto got = lock_.Get();
  if (!got) {
    if (!IsNotFound(got.error())) {
      LogError(fmt::format("error retrieving resource lock {}: {}", lock_.Describe(), got.error().message));
      return false;
    }
    if (auto created = lock_.Create(desired); !created) {
      LogError(fmt::format("error initially creating leader election record: {}", created.error().message));
      return false;
    }
    observed_ = desired;
    observed_raw_ = desired.ToSpec().dump();
    observed_time_ = now;
    return true;
  }
  auto& [old, raw] = *got;
  // Expiry is measured on this host's clock from when the record last changed.
  if (raw != observed_raw_) {
    observed_ = old;
    observed_raw_ = raw;
    observed_time_ = now;
  }
  if (!old.holder_identity.empty() && observed_time_ + std::chrono::seconds(old.lease_duration_seconds) > now &&
      !IsLeader())
    return false;  // held by another and not yet expired

  if (IsLeader()) {
    desired.acquire_time = old.acquire_time;
    desired.leader_transitions = old.leader_transitions;
  } else {
    desired.leader_transitions = old.leader_transitions + 1;
  }
  if (auto updated = lock_.Update(desired); !updated) {
    LogError(fmt::format("Failed to update lock: {}", updated.error().message));
    return false;
  }
  observed_ = desired;
  observed_raw_ = desired.ToSpec().dump();
  observed_time_ = now;
  return true;
}

bool LeaderElector::Release() {
  std::lock_guard l(mu_);
  if (!IsLeader()) return true;
  std::string wall = MicroTimeNow();
  LeaderElectionRecord record{"", 1, wall, wall, observed_.leader_transitions};
  if (auto updated = lock_.Update(record); !updated) {
    LogError(fmt::format("Failed to release lock: {}", updated.error().message));
    return false;
  }
  observed_ = record;
  observed_raw_ = record.ToSpec().dump();
  observed_time_ = clock_.Now();
  return true;
}

void LeaderElector::SleepFor(std::chrono::milliseconds d, std::stop_token stop) {
  // In small steps, so a cancellation is seen within moments.
  auto end = clock_.Now() + d;
  while (!stop.stop_requested()) {
    auto left = end - clock_.Now();
    if (left <= Clock::duration::zero()) return;
    // A wait of 120 ms is slept as 50, 50 and 20.
    clock_.Sleep(std::min<Clock::duration>(left, std::chrono::milliseconds(50)));
  }
}

bool LeaderElector::Acquire(std::stop_token stop) {
  LogInfo(fmt::format("attempting to acquire leader lease {}...", lock_.Describe()));
  std::uniform_real_distribution<double> jitter(0.0, 1.0);
  while (!stop.stop_requested()) {
    if (TryAcquireOrRenew()) {
      LogInfo(fmt::format("successfully acquired lease {}", lock_.Describe()));
      return true;
    }
    // Retry period plus up to 1.2 times as much again, after the attempt.
    auto wait = config_.retry_period +
                std::chrono::milliseconds(long(jitter(rng_) * 1.2 * double(config_.retry_period.count())));
    SleepFor(wait, stop);
  }
  return false;
}

void LeaderElector::Renew(std::stop_token stop) {
  while (!stop.stop_requested()) {
    SleepFor(config_.retry_period, stop);
    if (stop.stop_requested()) break;
    // Retry until the renew deadline; past it, leadership is lost.
    auto deadline = clock_.Now() + config_.renew_deadline;
    bool renewed = false;
    // With the defaults and instant requests, tries come at 0, 2 and 4 s; the next wait ends at 6
    // s, past the 5 s deadline, and the loop gives up.
    while (!stop.stop_requested() && clock_.Now() < deadline) {
      if ((renewed = TryAcquireOrRenew())) break;
      SleepFor(config_.retry_period, stop);
    }
    if (!renewed && !stop.stop_requested()) {
      LogError(fmt::format("failed to renew lease {}: timed out waiting for the condition", lock_.Describe()));
      break;
    }
  }
}

void LeaderElector::Run(std::stop_token stop) {
  if (Acquire(stop)) {
    if (on_started_) on_started_();
    Renew(stop);
  }
  {
    std::lock_guard l(mu_);
    stopped_ = true;
  }
  if (config_.release_on_cancel) Release();
  if (on_stopped_) on_stopped_();
}

}  // namespace lumadm::kube
