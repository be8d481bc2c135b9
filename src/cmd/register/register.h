#pragma once

#include <memory>

#include "cli/command.h"
#include "cmd/common/options.h"

namespace lumadm::cmd {

// "register" with its own five flags (no connection flags).
std::unique_ptr<cli::Command> NewRegisterCmd(const Streams& streams);

}  // namespace lumadm::cmd
