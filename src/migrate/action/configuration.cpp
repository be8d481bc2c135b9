/*
 * Turns a configuration into a dry run and takes the migrator lock. StartDryRun has to come before
 * TakeLock, which skips the lock only when dry_run is set; HoldLock does not look at it, so its
 * caller must.
 */
#include "migrate/action/configuration.h"

#include <stop_token>

#include "console/status.h"
#include "kube/lock.h"

namespace lumadm::migrate::action {

std::shared_ptr<kube::DryRunLog> StartDryRun(Configuration& cfg) {
  cfg.dry_run = std::make_shared<kube::DryRunLog>();
  cfg.client = cfg.client.WithDryRun(cfg.dry_run);
  return cfg.dry_run;
}

Result<void> TakeLock(Configuration& cfg, console::Spinner* spinner) {
  if (cfg.dry_run) {
    console::Info("Dry run: the migrator lock is not taken");
    return {};
  }
  // The returned HeldLock is not kept, so the lock is released right here.
  TRY(HoldLock(cfg, spinner));
  return {};
}

Result<kube::HeldLock> HoldLock(Configuration& cfg, console::Spinner* spinner) {
  if (spinner != nullptr) spinner->UpdateText("Waiting for migrator lock");
  kube::HeldLock held = TRY(kube::AcquireLock(std::stop_token(), cfg.lock_client, kImportLockName, *cfg.clock));
  if (spinner != nullptr) console::Success("Acquired node migrator lock");
  return held;
}

}  // namespace lumadm::migrate::action
