/*
 * Switches a configuration to a dry run and wraps the migrator lock in a scope whose empty held_
 * turns fencing and releasing into no-ops.
 */
#include "migrate/action/configuration.h"

#include <stop_token>

#include "console/status.h"
#include "kube/lock.h"

namespace lumadm::migrate::action {

std::shared_ptr<kube::DryRunLog> StartDryRun(Configuration& cfg) {
  // The log has to exist first, since the dry-run client is handed it; lock_client stays as it
  // was.
  cfg.dry_run = std::make_shared<kube::DryRunLog>();
  cfg.client = cfg.client.WithDryRun(cfg.dry_run);
  return cfg.dry_run;
}

Result<LockScope> LockScope::Enter(Configuration& cfg, console::Spinner* spinner) {
  LockScope scope;
  if (cfg.dry_run) {
    console::Info("Dry run: the migrator lock is not taken");
    return scope;
  }
  if (spinner != nullptr) spinner->UpdateText("Waiting for migrator lock");
  scope.held_ = TRY(kube::AcquireLock(std::stop_token(), cfg.lock_client, kImportLockName, *cfg.clock));
  if (spinner != nullptr) console::Success("Acquired node migrator lock");
  return scope;
}

Result<void> LockScope::Fence(std::string_view step) {
  if (!held_) return {};
  return held_->Fence(step);
}

std::function<Result<void>(std::string_view)> LockScope::Fencer() {
  // Captures this, so take it from the scope's final place: moving the scope afterwards leaves the
  // pointer behind.
  return [this](std::string_view step) { return Fence(step); };
}

void LockScope::Release() {
  if (held_) held_->Release();
  held_.reset();
}

}  // namespace lumadm::migrate::action
