// The connection flag group, registered on one command's own flag set.
#pragma once

#include <string>

#include "cli/flags.h"
#include "kube/flags.h"

namespace lumadm::cmd {

void AddConnectionFlags(cli::FlagSet& flags, kube::ConnectionFlags* target);

}  // namespace lumadm::cmd
