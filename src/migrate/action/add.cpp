#include "migrate/action/add.h"

#include <fmt/format.h>

#include "console/status.h"
#include "migrate/exec/runner.h"
#include "migrate/node/node_migrator.h"

namespace lumadm::migrate::action {

Result<void> Add::Run(console::Spinner& spinner) {
  // Held until this node's pod is ready (or the run fails): a second run
  // waits here and makes its checks only once this node is back, so two
  // databases of the ring are never stopped at once.
  // A dry run changes nothing, so it takes no lock.
  kube::HeldLock held(nullptr);
  if (!cfg_.dry_run) held = TRY(HoldLock(cfg_, &spinner));

  NodeMigrator migrator(cfg_.client, NodeOptionsOf(cfg_, options_));
  auto migrated = migrator.MigrateNode(spinner);
  held.Release();  // the node runs again
  if (!migrated) {
    console::Errorf("Failed to migrate local Cassandra node to Kubernetes: {}", migrated.error().message);
    return migrated;
  }
  if (cfg_.dry_run) {
    planned_ = migrator.Planned();
    planned_.push_back(fmt::format("disable the host's service {} (sudo systemctl disable {})", options_.host_service,
                                   options_.host_service));
    return {};
  }

  if (!exec::DisableService(options_.host_service)) {
    console::Info(fmt::format("Remember to disable the existing KELVA startup process. For systemd, the command is: "
                              "sudo systemctl disable {}",
                              options_.host_service));
  }
  spinner.Success("Cassandra node has been successfully migrated to Kubernetes");
  return {};
}

}  // namespace lumadm::migrate::action
