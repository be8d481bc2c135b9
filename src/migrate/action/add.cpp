#include "migrate/action/add.h"

#include <fmt/format.h>

#include "console/status.h"
#include "migrate/action/rights.h"
#include "migrate/node/node_migrator.h"

namespace lumadm::migrate::action {

Result<void> Add::Run(console::Spinner& spinner) {
  // Every right the move needs, before the lock: none may be found missing
  // with the database stopped.
  const std::vector<kube::Access> rights = AddRights();
  TRY(RequireRights(cfg_.client, rights, "import add"));
  // Held until this node's pod is ready (or the run fails): a second run
  // waits here and makes its checks only once this node is back, so two
  // databases of the ring are never stopped at once. Every check is made
  // under it, and the drain and the pod's creation are fenced by it.
  LockScope lock = TRY(LockScope::Enter(cfg_, &spinner));
  HostNodeOptions node_options = NodeOptionsOf(cfg_, options_);
  node_options.fence = lock.Fencer();
  node_options.rights = rights;
  NodeMigrator migrator(cfg_.client, node_options);
  auto migrated = migrator.MigrateNode(spinner);
  lock.Release();  // the node runs again
  if (!migrated) {
    console::Errorf("Failed to migrate local Cassandra node to Kubernetes: {}", migrated.error().message);
    return migrated;
  }
  if (cfg_.dry_run) {
    planned_ = migrator.Planned();
    return {};
  }
  spinner.Success("Cassandra node has been successfully migrated to Kubernetes");
  return {};
}

}  // namespace lumadm::migrate::action
