// `lumadm import add`: run on a database host after `import init`, moves the
// host's node into a pod on the same host and switches off the host's own
// start-up of the database.
#pragma once

#include <functional>
#include <initializer_list>
#include <memory>
#include <string>
#include <vector>

#include "cli/command.h"
#include "cli/flags.h"
#include "cmd/common/dry_run.h"
#include "cmd/common/options.h"
#include "console/spinner.h"
#include "kube/kinds.h"
#include "migrate/action/host_options.h"
#include "util/error.h"

namespace lumadm::cmd {

struct AddOptions : CommonOptions {
  std::string nodetool_path;
  std::string cassandra_home;
  std::string kelva_config_dir;
  std::string cass_config_dir;
  std::string jmx_user;
  std::string jmx_password_file;
  std::string jmx_password;  // from $LUMADM_JMX_PASSWORD or the file, never a flag
  bool debug = false;
  DryRunFlags dry;

  void AddFlags(cli::FlagSet& flags);
  Result<> Complete(cli::Command& cmd, const std::vector<std::string>& args);
  Result<> Validate();
  Result<> Run();

 protected:
  // One host action (import add, import rollback) run from these flags:
  // returns the host actions a dry run planned.
  using HostRun = std::function<Result<std::vector<std::string>>(
      migrate::action::Configuration&, const migrate::action::HostOptions&, console::Spinner&)>;
  // The spinner's first text, the connection (taught `kinds`), the dry run
  // when asked for, the action, then the plan printed.
  Result<> runOnHost(const char* first, std::initializer_list<kube::Kind> kinds, const HostRun& run);

 private:
  Result<> completeJmxLogin();
};

std::unique_ptr<cli::Command> NewAddCmd(const Streams& streams);

}  // namespace lumadm::cmd
