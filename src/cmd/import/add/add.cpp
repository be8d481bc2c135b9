/*
 * Defines the add command and runs its action through runOnHost. Run passes a progress text and a
 * callback, which receives the configuration, host options and spinner and returns the action's
 * list of strings. NewAddCmd gives a fresh AddOptions to NewLeaf, and the command keeps that
 * record alive for its run handler.
 */
#include "cmd/import/add/add.h"

#include "cmd/common/leaf.h"
#include "migrate/action/add.h"

namespace lumadm::cmd {

Result<> AddOptions::Run() {
  return runOnHost("Gathering information for node migration...", {},
                   [](migrate::action::Configuration& cfg, const migrate::action::HostOptions& host,
                      console::Spinner& spinner) -> Result<std::vector<std::string>> {
                     migrate::action::Add add(cfg, host);
                     // TRY leaves the callback on an error, so Planned is read only after a
                     // successful run.
                     TRY(add.Run(spinner));
                     return add.Planned();
                   });
}

std::unique_ptr<cli::Command> NewAddCmd(const Streams& streams) {
  // With both switches set, the command layer prints neither an "Error: " line nor the usage text
  // when a run fails.
  return NewLeaf(LeafSpec{.use = "add [flags]",
                          .short_desc = "import local Cassandra installation to Kubernetes",
                          .example = "\n\t# migrate local Cassandra node to the Kubernetes\n\tlumadm import add [<args>]"
                                     "\n\n\t# Override KELVA_HOME env variable\n\tlumadm import add "
                                     "--cassandra-home=/path/to/kelva/installation\n\n\t# Override configuration "
                                     "paths\n\tlumadm import add --cass-config-dir=/usr/local/kelva/cassandra/ "
                                     "--kelva-config-dir=/usr/local/kelva/\n\n\t# Override nodetool location\n\t"
                                     "lumadm import add --nodetool-path=/usr/bin/nodetool\n\n\t# Show what it "
                                     "would do, changing nothing\n\tlumadm import add --dry-run [-o yaml]\n\t",
                          .silence_errors = true,
                          .silence_usage = true},
                 std::make_shared<AddOptions>(), streams);
}

}  // namespace lumadm::cmd
