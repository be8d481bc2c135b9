#include "cmd/ports/ports.h"

#include "cmd/common/leaf.h"
#include "cmd/ports/client.h"
#include "cmd/ports/server.h"

namespace lumadm::cmd {

std::unique_ptr<cli::Command> NewPortsCmd(const Streams& streams) {
  auto group = NewGroup("ports [subcommand] [flags]");
  // Subcommands, in this order: server, client.
  group->Add(NewServerCmd(streams));
  group->Add(NewClientCmd(streams));
  return group;
}

}  // namespace lumadm::cmd
