// `import commit`: hands the datacenter to the operators.
#pragma once

#include "migrate/action/configuration.h"

namespace lumadm::migrate::action {

class Commit {
 public:
  explicit Commit(Configuration& cfg) : cfg_(cfg) {}

  // Puts a StatefulSet over each rack's pods, declares the LumidorCluster and
  // waits until the datacenter is ready. In a dry run (see StartDryRun) it
  // reads and validates as a real run, then sends the StatefulSets and the
  // LumidorCluster as server-side dry runs and waits for nothing.
  Result<void> Run(console::Spinner& spinner);

 private:
  Configuration& cfg_;
};

}  // namespace lumadm::migrate::action
