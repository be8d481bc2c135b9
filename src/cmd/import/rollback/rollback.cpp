#include "cmd/import/rollback/rollback.h"

#include "cmd/common/import_client.h"
#include "cmd/common/leaf.h"
#include "console/spinner.h"
#include "migrate/action/rollback.h"
#include "migrate/finish/finisher.h"

namespace lumadm::cmd {

Result<> RollbackOptions::Run() {
  dry.RouteStatusLines();
  // On failure the spinner is left as it is, showing the step that failed.
  console::Spinner spinner = console::Spinner::Start("Gathering information to move the node back...");
  // Taught the LumidorCluster's kind: its existence refuses the rollback.
  auto cfg = OpenImportConfiguration(*this, &spinner, {migrate::kLumidorClusterKind});
  if (!cfg) return Fail(cfg.error());
  std::shared_ptr<kube::DryRunLog> plan;
  if (dry.dry_run) plan = migrate::action::StartDryRun(*cfg);
  migrate::action::Rollback rollback(*cfg, {.nodetool_path = nodetool_path,
                                            .cassandra_home = cassandra_home,
                                            .kelva_config_dir = kelva_config_dir,
                                            .cass_config_dir = cass_config_dir,
                                            .jmx_username = jmx_user,
                                            .jmx_password = jmx_user.empty() ? "" : jmx_password});
  TRY(rollback.Run(spinner));
  if (!plan) return {};
  spinner.Stop();
  return PrintPlan(*streams.out, dry, *plan, rollback.Planned());
}

std::unique_ptr<cli::Command> NewRollbackCmd(const Streams& streams) {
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
