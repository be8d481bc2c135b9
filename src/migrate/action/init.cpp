#include "migrate/action/init.h"

#include "console/status.h"
#include "migrate/action/rights.h"
#include "migrate/cluster/namespace.h"

namespace lumadm::migrate::action {

Result<void> Init::Run(console::Spinner& spinner) {
  TRY(RequireRights(cfg_.client, InitRights(), "import init"));
  TRY(CreateNamespaceIfNotExists(cfg_.client, cfg_.client.Namespace()));
  ClusterMigrator migrator(cfg_.client, options_);
  // Held for the whole survey and store: no host command reads or changes
  // the record meanwhile.
  LockScope lock = TRY(LockScope::Enter(cfg_, &spinner));
  if (auto r = migrator.InitCluster(spinner); !r) {
    console::Errorf("Failed to connect to local Cassandra node to fetch required information: {}", r.error().message);
    return r;
  }
  return {};
}

}  // namespace lumadm::migrate::action
