/*
 * Builds the start command and hands its work to migrate::action::Start. Complete settles the
 * namespace, then Run opens the import configuration and passes it on with the pod name. A
 * configuration that cannot be opened ends the run before any start is tried.
 */
#include "cmd/import/start/start.h"

#include "cmd/common/import_client.h"
#include "cmd/common/leaf.h"
#include "migrate/action/start.h"

namespace lumadm::cmd {

void StartOptions::AddFlags(cli::FlagSet& flags) {
  // The empty default means no single pod was chosen, so every imported node whose database is
  // down is considered.
  flags.String("podname", 0, &pod_name, "", "start only the target pod");
}

Result<> StartOptions::Complete(cli::Command&, const std::vector<std::string>&) { return CompleteNamespace(*this); }

Result<> StartOptions::Run() {
  // start reports nothing until its own spinner runs.
  auto cfg = TRY(OpenImportConfiguration(*this, nullptr));
  return migrate::action::Start(cfg, {.pod_name = pod_name}).Run();
}

std::unique_ptr<cli::Command> NewStartCmd(const Streams& streams) {
  return NewLeaf(LeafSpec{.use = "start [flags]",
                          .short_desc = "restart instances of KELVA that have failed/shutdown",
                          .example = "\n\t# start all KELVA instances during the import phase that are not up. After "
                                     "migration has completed, this command will not work.\n\tlumadm import start "
                                     "[<args>]\n\n\t# start only a single KELVA pod\n\tlumadm import start --podname X\n\t",
                          .silence_usage = true},
                 std::make_shared<StartOptions>(), streams);
}

}  // namespace lumadm::cmd
