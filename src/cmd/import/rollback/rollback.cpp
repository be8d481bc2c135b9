/*
 * Supplies the rollback action and its command, leaving flags, login, detection, connection and
 * plan printing to HostCommandOptions. Run wraps the action in a callback for runOnHost, which
 * calls it once the connection is open and any dry run has started.
 */
#include "cmd/import/rollback/rollback.h"

#include "cmd/common/leaf.h"
#include "migrate/action/rollback.h"

namespace lumadm::cmd {

Result<> RollbackOptions::Run() {
  // The kinds list is empty, so this command asks for no extra kinds on the connection.
  return runOnHost("Gathering information to move the node back...", {},
                   [](migrate::action::Configuration& cfg, const migrate::action::HostOptions& host,
                      console::Spinner& spinner) -> Result<std::vector<std::string>> {
                     migrate::action::Rollback rollback(cfg, host);
                     TRY(rollback.Run(spinner));
                     // Read only after Run has succeeded, from the same object that did the work;
                     // runOnHost prints the list in a dry run and drops it otherwise.
                     return rollback.Planned();
                   });
}

std::unique_ptr<cli::Command> NewRollbackCmd(const Streams& streams) {
  // Errors are silenced because the inherited Complete and Validate already print their refusals
  // as status lines.
  return NewLeaf(LeafSpec{.use = "rollback [flags]",
                          .short_desc = "move this host's node from its pod back to the host, before the commit",
                          .example = "\n\t# move the node that import add moved on this host back to the host\n\t"
                                     "lumadm import rollback -n <namespace>\n\n\t# Show what it would do, changing "
                                     "nothing\n\tlumadm import rollback --dry-run [-o yaml]\n\t",
                          .long_desc = "Moves the node of this host from its pod back to the host's own installation: "
                                       "drains the pod's database, deletes the pod, its claims and its volumes (never "
                                       "a file), enables and starts the host's service again and marks the node not "
                                       "migrated. Refused once \"lumadm import commit\" has begun: the commit is the "
                                       "point of no return.",
                          .silence_errors = true,
                          .silence_usage = true},
                 std::make_shared<RollbackOptions>(), streams);
}

}  // namespace lumadm::cmd
