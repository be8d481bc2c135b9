#pragma once

#include <memory>
#include <string_view>

#include "cli/command.h"
#include "cmd/common/options.h"

namespace lumadm::cmd {

struct clientOptions : CommonOptions {
  // Checks every port against the server; the error names the last failure.
  Result<> Run(std::string_view address);
};

// "ports client <server address>": is each port open towards the server?
std::unique_ptr<cli::Command> NewClientCmd(const Streams& streams);

}  // namespace lumadm::cmd
