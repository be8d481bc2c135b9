// `lumadm import rollback`: run on a database host before `import commit`,
// moves the host's node from its pod back to the host's own installation.
#pragma once

#include <memory>

#include "cli/command.h"
#include "cmd/import/add/add.h"

namespace lumadm::cmd {

// The host-side flags of import add (installation, configuration folders,
// JMX login, --dry-run); only the run differs.
struct RollbackOptions : AddOptions {
  Result<> Run();
};

std::unique_ptr<cli::Command> NewRollbackCmd(const Streams& streams);

}  // namespace lumadm::cmd
