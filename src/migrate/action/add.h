// `import add`: moves this host's node into a pod on the same host.
#pragma once

#include <string>
#include <vector>

#include "migrate/action/configuration.h"

namespace lumadm::migrate::action {

struct AddOptions {
  std::string nodetool_path;
  std::string cassandra_home;
  std::string kelva_config_dir;
  std::string cass_config_dir;
  // The JMX login for nodetool (info, status, drain, stopdaemon); an empty
  // user runs it without one.
  std::string jmx_username;
  std::string jmx_password;
  // The host's own start-up of the database, switched off once the node runs
  // in its pod.
  std::string host_service = "kelva";
};

class Add {
 public:
  Add(Configuration& cfg, AddOptions options) : cfg_(cfg), options_(std::move(options)) {}

  // Takes the migrator lock, moves the node, then disables the host service.
  // In a dry run (see StartDryRun): every read and check, the objects sent
  // as server-side dry runs, nothing changed; Planned() tells the rest.
  Result<void> Run(console::Spinner& spinner);

  // After a dry run: what the real run would do on the host, one line each.
  const std::vector<std::string>& Planned() const { return planned_; }

 private:
  std::vector<std::string> planned_;
  Configuration& cfg_;
  AddOptions options_;
};

}  // namespace lumadm::migrate::action
