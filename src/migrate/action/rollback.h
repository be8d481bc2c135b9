// `import rollback`: moves this host's node from its pod back to the host,
// before the commit.
#pragma once

#include <string>
#include <vector>

#include "migrate/action/configuration.h"

namespace lumadm::migrate::action {

struct RollbackOptions {
  std::string nodetool_path;
  std::string cassandra_home;
  std::string kelva_config_dir;
  std::string cass_config_dir;
  // The JMX login for nodetool (info, status); an empty user runs it
  // without one.
  std::string jmx_username;
  std::string jmx_password;
  // The host's own start-up of the database, which import add disabled.
  std::string host_service = "kelva";
};

class Rollback {
 public:
  Rollback(Configuration& cfg, RollbackOptions options) : cfg_(cfg), options_(std::move(options)) {}

  // Makes every check first, changing nothing; then, holding the migrator
  // lock, moves the node back. In a dry run (see StartDryRun): the checks,
  // the deletes and the record's update sent as server-side dry runs, no
  // lock, nothing on the host; Planned() tells the rest.
  Result<void> Run(console::Spinner& spinner);

  const std::vector<std::string>& Planned() const { return planned_; }

 private:
  std::vector<std::string> planned_;
  Configuration& cfg_;
  RollbackOptions options_;
};

}  // namespace lumadm::migrate::action
