#include "migrate/action/commit.h"

#include "console/status.h"
#include "migrate/action/rights.h"
#include "migrate/finish/finisher.h"

namespace lumadm::migrate::action {

Result<void> Commit::Run(console::Spinner& spinner) {
  TRY(RequireRights(cfg_.client, CommitRights(), "import commit"));
  // Held from the checks on: a rollback cannot move a node back between the
  // commit's checks and its StatefulSets (which would give that node a new,
  // empty claim), and its own check for a begun commit then holds.
  LockScope lock = TRY(LockScope::Enter(cfg_, &spinner));
  TRY(AddLumidorClusterKinds(cfg_.client));
  MigrateFinisher finisher(cfg_.client, cfg_.client.Namespace(), *cfg_.mgmt, *cfg_.clock);
  finisher.fence = lock.Fencer();
  if (cfg_.dry_run) return finisher.PlanInstallation(spinner);
  if (auto r = finisher.FinishInstallation(spinner); !r) {
    console::Errorf("Failed to finish the Lumidor installation: {}", r.error().message);
    return r;
  }
  return {};
}

}  // namespace lumadm::migrate::action
