// What the import commands run on a database host (import add, import
// rollback) are told about the host.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "migrate/action/configuration.h"
#include "migrate/node/node_migrator.h"

namespace lumadm::migrate::action {

struct HostOptions {
  std::string nodetool_path;
  std::string cassandra_home;
  std::string kelva_config_dir;
  std::string cass_config_dir;
  // The JMX login for nodetool; an empty user runs it without one.
  std::string jmx_username;
  std::string jmx_password;
  // The host's own start-up of the database: disabled by import add,
  // enabled again by import rollback.
  std::string host_service = "kelva";
};

// The node-level options of a run from the configuration and the host's.
inline HostNodeOptions NodeOptionsOf(const Configuration& cfg, const HostOptions& o) {
  return {.nodetool_path = o.nodetool_path,
          .cassandra_home = o.cassandra_home,
          .kelva_config_dir = o.kelva_config_dir,
          .cass_config_dir = o.cass_config_dir,
          .clock = cfg.clock,
          .mgmt = cfg.mgmt.get(),
          .jmx_username = o.jmx_username,
          .jmx_password = o.jmx_password,
          .host_service = o.host_service,
          .dry_run = cfg.dry_run != nullptr};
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
