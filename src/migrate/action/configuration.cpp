#include "migrate/action/configuration.h"

#include <stop_token>

#include "console/status.h"
#include "kube/lock.h"

namespace lumadm::migrate::action {

Result<void> TakeLock(Configuration& cfg, console::Spinner* spinner) {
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
