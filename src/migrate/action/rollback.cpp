#include "migrate/action/rollback.h"

#include "console/status.h"
#include "migrate/node/rollback.h"

namespace lumadm::migrate::action {

Result<void> Rollback::Run(console::Spinner& spinner) {
  NodeRollback rollback(cfg_.client, NodeOptionsOf(cfg_, options_));
  auto fail = [](const Error& e) -> Result<void> {
    console::Errorf("Failed to move the node back to its host: {}", e.message);
    return Fail(e);
  };
  if (auto r = rollback.Check(spinner); !r) return fail(r.error());

  // Held until the host's database runs again: no other run stops a
  // database meanwhile. A dry run changes nothing, so it takes no lock.
  kube::HeldLock held(nullptr);
  if (!cfg_.dry_run) held = TRY(HoldLock(cfg_, &spinner));
  auto moved = rollback.Run(spinner);
  held.Release();
  if (!moved) return fail(moved.error());
  if (cfg_.dry_run) {
    planned_ = rollback.Planned();
    return {};
  }
  spinner.Success("Cassandra node has been moved back to its host");
  return {};
}

}  // namespace lumadm::migrate::action
