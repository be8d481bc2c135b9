// `lumadm import rollback`: run on a database host before `import commit`,
// moves the host's node from its pod back to the host's own installation.
#pragma once

#include <memory>

#include "cli/command.h"
#include "cmd/import/host/host_options.h"

namespace lumadm::cmd {

// The host commands' flags (installation, configuration folders, JMX login,
// --dry-run); only the run differs from import add's.
struct RollbackOptions : HostCommandOptions {
  Result<> Run();
};

std::unique_ptr<cli::Command> NewRollbackCmd(const Streams& streams);

}  // namespace lumadm::cmd
