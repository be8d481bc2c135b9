#include "cmd/import/start/start.h"

#include <stop_token>

#include "cmd/common/import_client.h"
#include "cmd/common/leaf.h"
#include "console/spinner.h"
#include "kube/client.h"
#include "kube/lock.h"
#include "kube/settings.h"
#include "migrate/record/record.h"
#include "migrate/operations/start.h"

namespace lumadm::cmd {

void StartOptions::AddFlags(cli::FlagSet& flags) {
  flags.String("podname", 0, &pod_name, "", "start only the target pod");
}

Result<> StartOptions::Complete(cli::Command&, const std::vector<std::string>&) { return CompleteNamespace(*this); }

Result<> StartOptions::Run() {
  // start reports nothing until its own spinner runs.
  kube::Client client = TRY(OpenImportClient(*this, nullptr));
  TRY(kube::WaitForLock(std::stop_token(), TRY(factory->LockClient()), kImportLockName));
  auto filter = migrate::operations::PodNameFilter(pod_name);
  console::Spinner spinner = console::Spinner::Start("Starting down nodes...");
  return migrate::operations::StartDownNodes(client, namespace_, filter, spinner);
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
