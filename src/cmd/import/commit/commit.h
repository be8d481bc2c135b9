// `lumadm import commit`: the last step of an import. Checks that every node
// runs as a pod, puts one StatefulSet per rack over the pods, declares the
// cluster to the platform and waits until its datacenter is ready.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "cli/command.h"
#include "cli/flags.h"
#include "cmd/common/dry_run.h"
#include "cmd/common/options.h"
#include "util/error.h"

namespace lumadm::cmd {

struct CommitOptions : CommonOptions {
  DryRunFlags dry;

  void AddFlags(cli::FlagSet& flags) { dry.AddFlags(flags); }
  Result<> Validate() { return dry.Validate(); }
  Result<> Complete(cli::Command& cmd, const std::vector<std::string>& args);
  Result<> Run();
};

std::unique_ptr<cli::Command> NewCommitCmd(const Streams& streams);

}  // namespace lumadm::cmd
