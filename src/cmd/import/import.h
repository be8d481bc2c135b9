#pragma once

#include <memory>

#include "cli/command.h"
#include "cmd/common/options.h"

namespace lumadm::cmd {

// The "import" group: init, add, commit, start.
std::unique_ptr<cli::Command> NewImportCmd(const Streams& streams);

}  // namespace lumadm::cmd
