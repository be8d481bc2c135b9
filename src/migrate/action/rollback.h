// `import rollback`: moves this host's node from its pod back to the host,
// before the commit.
#pragma once

#include <string>
#include <vector>

#include "migrate/action/configuration.h"
#include "migrate/action/host_options.h"

namespace lumadm::migrate::action {

class Rollback {
 public:
  Rollback(Configuration& cfg, HostOptions options) : cfg_(cfg), options_(std::move(options)) {}

  // Makes every check first, changing nothing; then, holding the migrator
  // lock, moves the node back. In a dry run (see StartDryRun): the checks,
  // the deletes and the record's update sent as server-side dry runs, no
  // lock, nothing on the host; Planned() tells the rest.
  Result<void> Run(console::Spinner& spinner);

  const std::vector<std::string>& Planned() const { return planned_; }

 private:
  std::vector<std::string> planned_;
  Configuration& cfg_;
  HostOptions options_;
};

}  // namespace lumadm::migrate::action
