#include "cmd/ports/ports.h"

#include "cmd/common/leaf.h"

namespace lumadm::cmd {

std::unique_ptr<cli::Command> NewPortsCmd(const Streams& streams) {
  (void)streams;
  auto group = NewGroup("ports [subcommand] [flags]");
  // Subcommands, in this order: server, client.
  return group;
}

}  // namespace lumadm::cmd
