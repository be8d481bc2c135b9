#include "migrate/action/rollback.h"

#include "console/status.h"
#include "migrate/action/rights.h"
#include "migrate/node/rollback.h"

namespace lumadm::migrate::action {

Result<void> Rollback::Run(console::Spinner& spinner) {
  auto fail = [](const Error& e) -> Result<void> {
    console::Errorf("Failed to move the node back to its host: {}", e.message);
    return Fail(e);
  };
  // Held from the first check until the host's database runs again: a run
  // that waited behind an import add (or another rollback) checks the ring
  // and the pods only once that run is done, and no other run stops a
  // database meanwhile. The pod's drain and deletion are fenced by it.
  const std::vector<kube::Access> rights = RollbackRights();
  TRY(RequireRights(cfg_.client, rights, "import rollback"));
  LockScope lock = TRY(LockScope::Enter(cfg_, &spinner));
  HostNodeOptions node_options = NodeOptionsOf(cfg_, options_);
  node_options.fence = lock.Fencer();
  node_options.rights = rights;
  NodeRollback rollback(cfg_.client, node_options);
  if (auto r = rollback.Check(spinner); !r) return fail(r.error());
  auto moved = rollback.Run(spinner);
  lock.Release();
  if (!moved) return fail(moved.error());
  if (cfg_.dry_run) {
    planned_ = rollback.Planned();
    return {};
  }
  spinner.Success("Cassandra node has been moved back to its host");
  return {};
}

}  // namespace lumadm::migrate::action
