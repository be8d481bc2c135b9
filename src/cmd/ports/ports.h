#pragma once

#include <memory>

#include "cli/command.h"
#include "cmd/common/options.h"

namespace lumadm::cmd {

// The "ports" group: server, client.
std::unique_ptr<cli::Command> NewPortsCmd(const Streams& streams);

}  // namespace lumadm::cmd
