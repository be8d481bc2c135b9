// What the import commands run on a database host (import add, import
// rollback) are told about the host.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "migrate/action/configuration.h"
#include "migrate/node/node_migrator.h"

namespace lumadm::migrate::action {

// What the command tells an action about the host: the node-level options
// themselves (node_migrator.h). The action fills in what the run's
// configuration decides: the clock, the management-API client, the dry run
// and the lock's fence.
using HostOptions = HostNodeOptions;

// The node-level options of a run from the configuration and the host's.
inline HostNodeOptions NodeOptionsOf(const Configuration& cfg, HostOptions o) {
  o.clock = cfg.clock;
  o.mgmt = cfg.mgmt.get();
  o.dry_run = cfg.dry_run != nullptr;
  return o;
}

// An action run on a database host: the run's configuration, the host's
// options, and after a dry run what the real run would do on the host.
class HostAction {
 public:
  HostAction(Configuration& cfg, HostOptions options) : cfg_(cfg), options_(std::move(options)) {}

  // After a dry run: what the real run would do on the host, one line each.
  const std::vector<std::string>& Planned() const { return planned_; }

 protected:
  Configuration& cfg_;
  HostOptions options_;
  std::vector<std::string> planned_;
};

}  // namespace lumadm::migrate::action
