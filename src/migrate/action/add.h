// `import add`: moves this host's node into a pod on the same host.
#pragma once

#include "migrate/action/configuration.h"
#include "migrate/action/host_options.h"

namespace lumadm::migrate::action {

class Add : public HostAction {
 public:
  using HostAction::HostAction;

  // Takes the migrator lock, moves the node, then disables the host service.
  // In a dry run (see StartDryRun): every read and check, the objects sent
  // as server-side dry runs, nothing changed; Planned() tells the rest.
  Result<void> Run(console::Spinner& spinner);
};

}  // namespace lumadm::migrate::action
