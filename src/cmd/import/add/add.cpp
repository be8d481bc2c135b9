#include "cmd/import/add/add.h"

#include <stop_token>

#include "cmd/common/import_client.h"
#include "cmd/common/leaf.h"
#include "console/log.h"
#include "console/spinner.h"
#include "console/status.h"
#include "kube/client.h"
#include "kube/lock.h"
#include "kube/settings.h"
#include "migrate/record/record.h"
#include "migrate/config/detect.h"
#include "migrate/exec/runner.h"
#include "migrate/node/node_migrator.h"

namespace lumadm::cmd {

void AddOptions::AddFlags(cli::FlagSet& flags) {
  flags.String("nodetool-path", 'p', &nodetool_path, "", "path to override nodetool executable path");
  flags.String("cassandra-home", 0, &cassandra_home, "", "path to override cassandra/KELVA installation directory");
  flags.String("cass-config-dir", 0, &cass_config_dir, "", "override cassandra.yaml configuration directory");
  flags.String("kelva-config-dir", 0, &kelva_config_dir, "", "override kelva.yaml configuration directory");
  flags.Bool("debug", 0, &debug, false, "enable debug logging");
}

Result<> AddOptions::Complete(cli::Command&, const std::vector<std::string>&) {
  if (debug) console::diag::SetLevel(console::LogLevel::Debug);
  return CompleteNamespace(*this);
}

Result<> AddOptions::Validate() {
  auto found = TRY(migrate::config::DetectInstallation(cassandra_home, nodetool_path));
  console::diag::Debugf("DetectInstallation: Cassandra home: {}, nodetool path: {}", found.home, found.nodetool);
  cassandra_home = found.home;
  nodetool_path = found.nodetool;
  return {};
}

Result<> AddOptions::Run() {
  // On failure the spinner is left as it is, showing the step that failed.
  console::Spinner spinner = console::Spinner::Start("Gathering information for node migration...");
  auto client = OpenImportClient(*this, &spinner);
  if (!client) return Fail(client.error());

  spinner.UpdateText("Waiting for migrator lock");
  TRY(kube::WaitForLock(std::stop_token(), TRY(factory->LockClient()), kImportLockName));
  console::Success("Acquired node migrator lock");

  migrate::NodeMigrator migrator(*client, {.nodetool_path = nodetool_path,
                                           .cassandra_home = cassandra_home,
                                           .kelva_config_dir = kelva_config_dir,
                                           .cass_config_dir = cass_config_dir});
  if (auto r = migrator.MigrateNode(spinner); !r) {
    console::Errorf("Failed to migrate local Cassandra node to Kubernetes: {}", r.error().message);
    return r;
  }

  if (!migrate::exec::DisableService("kelva")) {
    console::Info(
        "Remember to disable the existing KELVA startup process. For systemd, the command is: sudo systemctl disable "
        "kelva");
  }
  spinner.Success("Cassandra node has been successfully migrated to Kubernetes");
  return {};
}

std::unique_ptr<cli::Command> NewAddCmd(const Streams& streams) {
  return NewLeaf(LeafSpec{.use = "add [flags]",
                          .short_desc = "import local Cassandra installation to Kubernetes",
                          .example = "\n\t# migrate local Cassandra node to the Kubernetes\n\tlumadm import add [<args>]"
                                     "\n\n\t# Override KELVA_HOME env variable\n\tlumadm import add "
                                     "--cassandra-home=/path/to/kelva/installation\n\n\t# Override configuration "
                                     "paths\n\tlumadm import add --cass-config-dir=/usr/local/kelva/cassandra/ "
                                     "--kelva-config-dir=/usr/local/kelva/\n\n\t# Override nodetool location\n\t"
                                     "lumadm import add --nodetool-path=/usr/bin/nodetool\n\t",
                          .silence_errors = true,
                          .silence_usage = true},
                 std::make_shared<AddOptions>(), streams);
}

}  // namespace lumadm::cmd
