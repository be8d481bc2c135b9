// `import init`: records the running cluster for the import.
#pragma once

#include "migrate/action/configuration.h"
#include "migrate/cluster/cluster_migrator.h"

namespace lumadm::migrate::action {

using InitOptions = ClusterMigratorOptions;

class Init {
 public:
  Init(Configuration& cfg, InitOptions options) : cfg_(cfg), options_(std::move(options)) {}

  // Marks the namespace, takes the migrator lock, then surveys the cluster
  // and records it with its configuration and seed services.
  Result<void> Run(console::Spinner& spinner);

 private:
  Configuration& cfg_;
  InitOptions options_;
};

}  // namespace lumadm::migrate::action
