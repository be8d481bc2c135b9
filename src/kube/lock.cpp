#include "kube/lock.h"

#include "util/json.h"

#include <openssl/crypto.h>
#include <uuid/uuid.h>
#include <unistd.h>

#include <climits>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>

#include "kube/election.h"

#include <fmt/format.h>

namespace lumadm::kube {

namespace {

// Background elections still releasing their Lease. At exit the process
// waits briefly for them, so a release in flight is not cut off.
class Releases {
 public:
  static Releases& Get() {
    static Releases* r = [] {
      auto* p = new Releases;
      std::atexit([] { Releases::Get().WaitAll(std::chrono::seconds(5)); });
      return p;
    }();
    return *r;
  }
  void Started() {
    std::lock_guard l(mu_);
    ++running_;
  }
  void Finished() {
    std::lock_guard l(mu_);
    --running_;
    cv_.notify_all();
  }
  void WaitAll(std::chrono::milliseconds limit) {
    std::unique_lock l(mu_);
    cv_.wait_for(l, limit, [&] { return running_ == 0; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int running_ = 0;
};

Result<std::string> HolderIdentity() {
  char host[HOST_NAME_MAX + 1] = {0};
  if (gethostname(host, sizeof host - 1) != 0) return Failf("unable to read the host name: {}", std::strerror(errno));
  uuid_t id;
  // A time-based (version 1) UUID.
  if (uuid_generate_time_safe(id) != 0 && uuid_is_null(id)) return Fail("unable to make a time-based UUID");
  char text[37];
  uuid_unparse_lower(id, text);
  return std::string(host) + "_" + text;
}

}  // namespace

void WaitForReleases(std::chrono::milliseconds limit) { Releases::Get().WaitAll(limit); }

Settings LockSettings(const Settings& settings) {
  Settings election = settings;
  election.user_agent = DefaultUserAgent() + "/leader-election";
  election.deadline = ElectionConfig{}.renew_deadline;  // no single call may outlast the renew deadline
  return election;
}

struct HeldLock::State {
  std::mutex mu;
  std::condition_variable cv;
  bool leading = false;
  bool ended = false;
  std::stop_source cancel;
  std::stop_source lost;
  // The background election, while it runs (guarded by mu; the election
  // clears it under mu before it goes).
  LeaderElector* elector = nullptr;
};

void HeldLock::Release() {
  // Ends the election, which releases the Lease in the background.
  if (state_) state_->cancel.request_stop();
  state_.reset();
}

std::stop_token HeldLock::Lost() const {
  static const std::stop_source never;  // a released holder has nothing left to lose
  return state_ ? state_->lost.get_token() : never.get_token();
}

namespace {
Error LostError(std::string_view cause, std::string_view step) {
  return Error{fmt::format("the migrator lock was lost ({}); {} not started", cause, step)};
}
}  // namespace

Result<void> HeldLock::Holding(std::string_view step) const {
  if (!state_) return Fail(LostError("it was released", step));
  if (state_->lost.stop_requested())
    return Fail(LostError("its renewals failed for longer than the renew deadline", step));
  return {};
}

Result<void> HeldLock::Fence(std::string_view step) {
  TRY(Holding(step));
  std::unique_lock l(state_->mu);
  if (state_->elector == nullptr || state_->ended) {
    state_->lost.request_stop();
    return Fail(LostError("the election has ended", step));
  }
  // Under mu the election cannot go away; its own lock orders this write
  // with the background renewals.
  if (auto fenced = state_->elector->Fence(); !fenced) {
    state_->lost.request_stop();
    return Fail(LostError(fenced.error().message, step));
  }
  return {};
}

HeldLock& HeldLock::operator=(HeldLock&& other) noexcept {
  if (this != &other) {
    Release();
    state_ = std::move(other.state_);
  }
  return *this;
}

Result<HeldLock> AcquireLock(std::stop_token stop, Client client, const std::string& name, Clock& clock) {
  return AcquireLock(stop, std::move(client), name, clock, ElectionConfig{});
}

Result<HeldLock> AcquireLock(std::stop_token stop, Client client, const std::string& name, Clock& clock,
                             const ElectionConfig& config) {
  std::string identity = TRY(HolderIdentity());
  TRY(ValidateElectionConfig(config));

  auto shared = std::make_shared<HeldLock::State>();
  Releases::Get().Started();
  std::thread([shared, client = std::move(client), name, identity, config, &clock]() mutable {
    {
      LeaderElector elector(
          LeaseLock(std::move(client), name, identity), config, clock,
          [&shared] {
            std::lock_guard l(shared->mu);
            shared->leading = true;
            shared->cv.notify_all();
          },
          [&shared] {
            // Leading stopped without a release asked for: the holder must know.
            if (!shared->cancel.stop_requested()) shared->lost.request_stop();
          });
      {
        std::lock_guard l(shared->mu);
        shared->elector = &elector;
      }
      elector.Run(shared->cancel.get_token());
      std::lock_guard l(shared->mu);
      shared->elector = nullptr;
    }
    {
      std::lock_guard l(shared->mu);
      shared->ended = true;
      shared->cv.notify_all();
    }
    shared.reset();
    OPENSSL_thread_stop();  // free this task's TLS state before the process may exit
    Releases::Get().Finished();
  }).detach();

  // The caller's cancellation ends the wait too (rather than waiting forever).
  std::stop_callback on_stop(stop, [shared] {
    shared->cancel.request_stop();
    std::lock_guard l(shared->mu);
    shared->cv.notify_all();
  });
  std::unique_lock l(shared->mu);
  shared->cv.wait(l, [&] { return shared->leading || shared->ended || stop.stop_requested(); });
  bool leading = shared->leading && !shared->ended;
  l.unlock();
  if (!leading) {
    shared->cancel.request_stop();
    return Fail("the wait for the migrator lock was cancelled");
  }
  return HeldLock(std::move(shared));
}

Result<void> WaitForLock(std::stop_token stop, Client client, const std::string& name, Clock& clock) {
  // Leading ends at once: the holder's end releases the Lease in the background.
  TRY(AcquireLock(stop, std::move(client), name, clock));
  return {};
}

}  // namespace lumadm::kube
