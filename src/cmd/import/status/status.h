// `lumadm import status`: where the import of the namespace stands (the
// cluster, its stage, a row per node, the next step and every inconsistency),
// as a kubectl-style table or, with -o json|yaml, as one document. Reads only:
// no lock, no writes.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "cli/command.h"
#include "cli/flags.h"
#include "cmd/common/options.h"
#include "migrate/action/status.h"
#include "util/error.h"

namespace lumadm::cmd {

struct StatusOptions : CommonOptions {
  std::string output;  // "", "json" or "yaml"

  void AddFlags(cli::FlagSet& flags);
  Result<> Complete(cli::Command& cmd, const std::vector<std::string>& args);
  Result<> Validate();
  Result<> Run();
};

// The report as the table the command prints.
std::string FormatStatusTable(const migrate::action::StatusReport& report);

std::unique_ptr<cli::Command> NewStatusCmd(const Streams& streams);

}  // namespace lumadm::cmd
