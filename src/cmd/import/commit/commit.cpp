/*
 * Defines the commit command, for a real run or a dry run over the same action. Complete fills the
 * namespace and factory that Run needs to open its configuration. In a dry run the log is attached
 * before the action starts and printed after it succeeds.
 */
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
  // Comes before the spinner and the connection, whose status lines must already go to the right
  // stream.
  dry.RouteStatusLines();
  console::Spinner spinner = console::Spinner::Start("Gathering information for node migration...");
  auto cfg = OpenImportConfiguration(*this, &spinner);
  if (!cfg) return Fail(cfg.error());
  std::shared_ptr<kube::DryRunLog> plan;
  // Has to precede Commit, which works on the same cfg; plan stays null in a real run.
  if (dry.dry_run) plan = migrate::action::StartDryRun(*cfg);
  TRY(migrate::action::Commit(*cfg).Run(spinner));
  if (!plan) return {};
  // The spinner ends before the plan is written, so their output does not mix.
  spinner.Stop();
  return PrintPlan(*streams.out, dry, *plan, {"wait for each rack's StatefulSet to settle, starting the pods it "
                                              "adopts, then for the CassandraDatacenter to be Ready"});
}

std::unique_ptr<cli::Command> NewCommitCmd(const Streams& streams) {
  // silence_errors stays false, so a failed run still gets its "Error: " line, without the usage
  // text.
  return NewLeaf(LeafSpec{.use = "commit <datacenter> [flags]",
                          .short_desc = "finish importing Cassandra installation to Kubernetes",
                          .example = "\n\t# finish Cassandra to Lumidor migration\n\tlumadm import commit [<args>]\n\n\t# check "
                                     "everything and show what would be created, changing nothing\n\tlumadm import "
                                     "commit --dry-run [-o yaml]\n\n\t",
                          .silence_usage = true},
                 std::make_shared<CommitOptions>(), streams);
}

}  // namespace lumadm::cmd
