/*
 * Puts together the import command: a group that holds the connection flags and has no run step,
 * with the subcommands attached below it. The same streams go to each subcommand, and the caller
 * becomes the owner of the whole tree.
 */
#include "cmd/import/import.h"

#include "cmd/common/leaf.h"
#include "cmd/import/add/add.h"
#include "cmd/import/commit/commit.h"
#include "cmd/import/init/init.h"
#include "cmd/import/rollback/rollback.h"
#include "cmd/import/start/start.h"
#include "cmd/import/status/status.h"

namespace lumadm::cmd {

std::unique_ptr<cli::Command> NewImportCmd(const Streams& streams) {
  auto group = NewGroup("import [subcommand] [flags]");
  // Subcommands, in this order: init, add, commit, start, status, rollback.
  group->Add(NewInitCmd(streams));
  group->Add(NewAddCmd(streams));
  group->Add(NewCommitCmd(streams));
  group->Add(NewStartCmd(streams));
  group->Add(NewStatusCmd(streams));
  group->Add(NewRollbackCmd(streams));
  return group;
}

}  // namespace lumadm::cmd
