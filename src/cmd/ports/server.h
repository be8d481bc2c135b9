#pragma once

#include <memory>

#include "cli/command.h"
#include "cmd/common/options.h"

namespace lumadm::cmd {

struct serverOptions : CommonOptions {
  // Serves the fixed ports until the process is stopped; never returns.
  Result<> Run();
};

// "ports server": answers on the fixed ports so a client can check them.
std::unique_ptr<cli::Command> NewServerCmd(const Streams& streams);

}  // namespace lumadm::cmd
