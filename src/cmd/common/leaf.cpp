/*
 * Builds a command group whose connection flags write into a record that the command itself keeps
 * alive.
 */
#include "cmd/common/leaf.h"

namespace lumadm::cmd {

std::unique_ptr<cli::Command> NewGroup(std::string use) {
  auto cmd = std::make_unique<cli::Command>(std::move(use));
  auto flags = std::make_shared<kube::ConnectionFlags>();
  AddConnectionFlags(cmd->Flags(), flags.get());
  cmd->Keep(std::move(flags));
  return cmd;
}

}  // namespace lumadm::cmd
