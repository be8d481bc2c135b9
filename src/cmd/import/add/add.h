// `lumadm import add`: run on a database host after `import init`, moves the
// host's node into a pod on the same host and switches off the host's own
// start-up of the database.
#pragma once

#include <memory>

#include "cli/command.h"
#include "cmd/import/host/host_options.h"

namespace lumadm::cmd {

struct AddOptions : HostCommandOptions {
  Result<> Run();
};

std::unique_ptr<cli::Command> NewAddCmd(const Streams& streams);

}  // namespace lumadm::cmd
