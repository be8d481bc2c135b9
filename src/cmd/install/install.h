// `lumadm install`, `lumadm list` and `lumadm uninstall`: the management
// tools (cert-manager, k8ssandra-operator) as Helm releases.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "cli/command.h"
#include "cmd/common/options.h"
#include "util/error.h"

namespace lumadm::cmd {

struct InstallOptions : CommonOptions {
  Result<> Complete(cli::Command& cmd, const std::vector<std::string>& args);
  // Refuses settings helm cannot work with before anything is written.
  Result<> Validate();
  Result<> Run();
};

struct UninstallOptions : CommonOptions {
  Result<> Complete(cli::Command& cmd, const std::vector<std::string>& args);
  Result<> Validate();
  Result<> Run();
};

struct ListOptions : CommonOptions {
  // The namespace the listing is limited to; empty lists every namespace.
  std::string list_namespace;

  Result<> Complete(cli::Command& cmd, const std::vector<std::string>& args);
  Result<> Run();
};

std::unique_ptr<cli::Command> NewInstallCmd(const Streams& streams);
std::unique_ptr<cli::Command> NewListCmd(const Streams& streams);
std::unique_ptr<cli::Command> NewUninstallCmd(const Streams& streams);

}  // namespace lumadm::cmd
