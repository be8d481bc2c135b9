#pragma once

#include <memory>

#include "cli/command.h"
#include "cmd/common/options.h"

namespace lumadm::cmd {

// The whole command tree of lumadm.
std::unique_ptr<cli::Command> NewRootCmd(const Streams& streams);

}  // namespace lumadm::cmd
