#include "cmd/import/commit/commit.h"

#include "cmd/common/import_client.h"
#include "cmd/common/leaf.h"
#include "console/spinner.h"
#include "migrate/action/commit.h"
#include "migrate/finish/finisher.h"

namespace lumadm::cmd {

// The datacenter argument is accepted and not used: the record names it.
Result<> CommitOptions::Complete(cli::Command&, const std::vector<std::string>&) { return CompleteNamespace(*this); }

Result<> CommitOptions::Run() {
  console::Spinner spinner = console::Spinner::Start("Gathering information for node migration...");
  auto cfg = OpenImportConfiguration(*this, &spinner, {migrate::kLumidorClusterKind});
  if (!cfg) return Fail(cfg.error());
  return migrate::action::Commit(*cfg).Run(spinner);
}

std::unique_ptr<cli::Command> NewCommitCmd(const Streams& streams) {
  return NewLeaf(LeafSpec{.use = "commit <datacenter> [flags]",
                          .short_desc = "finish importing Cassandra installation to Kubernetes",
                          .example = "\n\t# finish Cassandra to Lumidor migration\n\tlumadm import commit [<args>]\n\n\t",
                          .silence_usage = true},
                 std::make_shared<CommitOptions>(), streams);
}

}  // namespace lumadm::cmd
