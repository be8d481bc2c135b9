// `lumadm import start`: starts the imported nodes whose database is down,
// all of them or the one named by --podname.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "cli/command.h"
#include "cli/flags.h"
#include "cmd/common/options.h"
#include "util/error.h"

namespace lumadm::cmd {

struct StartOptions : CommonOptions {
  std::string pod_name;

  void AddFlags(cli::FlagSet& flags);
  Result<> Complete(cli::Command& cmd, const std::vector<std::string>& args);
  Result<> Run();
};

std::unique_ptr<cli::Command> NewStartCmd(const Streams& streams);

}  // namespace lumadm::cmd
