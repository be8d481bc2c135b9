// `import add`: moves this host's node into a pod on the same host.
#pragma once

#include <string>
#include <vector>

#include "migrate/action/configuration.h"
#include "migrate/action/host_options.h"

namespace lumadm::migrate::action {

class Add {
 public:
  Add(Configuration& cfg, HostOptions options) : cfg_(cfg), options_(std::move(options)) {}

  // Takes the migrator lock, moves the node, then disables the host service.
  // In a dry run (see StartDryRun): every read and check, the objects sent
  // as server-side dry runs, nothing changed; Planned() tells the rest.
  Result<void> Run(console::Spinner& spinner);

  // After a dry run: what the real run would do on the host, one line each.
  const std::vector<std::string>& Planned() const { return planned_; }

 private:
  std::vector<std::string> planned_;
  Configuration& cfg_;
  HostOptions options_;
};

}  // namespace lumadm::migrate::action
