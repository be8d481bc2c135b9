#pragma once

#include "cli/command.h"
#include "cmd/common/options.h"

namespace lumadm::cmd {

// Adds "register" and its own five flags (no connection flags) to the root.
void SetupRegisterClusterCmd(cli::Command& root, const Streams& streams);

}  // namespace lumadm::cmd
