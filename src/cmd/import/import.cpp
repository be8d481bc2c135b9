#include "cmd/import/import.h"

#include "cmd/common/leaf.h"

namespace lumadm::cmd {

std::unique_ptr<cli::Command> NewImportCmd(const Streams& streams) {
  (void)streams;
  auto group = NewGroup("import [subcommand] [flags]");
  // Subcommands, in this order: init, add, commit, start.
  return group;
}

}  // namespace lumadm::cmd
