// `import rollback`: moves this host's node from its pod back to the host,
// before the commit.
#pragma once

#include "migrate/action/configuration.h"
#include "migrate/action/host_options.h"

namespace lumadm::migrate::action {

class Rollback : public HostAction {
 public:
  using HostAction::HostAction;

  // Makes every check first, changing nothing; then, holding the migrator
  // lock, moves the node back. In a dry run (see StartDryRun): the checks,
  // the deletes and the record's update sent as server-side dry runs, no
  // lock, nothing on the host; Planned() tells the rest.
  Result<void> Run(console::Spinner& spinner);
};

}  // namespace lumadm::migrate::action
