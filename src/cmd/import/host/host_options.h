// The flags and the run that the commands run on a database host (import
// add, import rollback) share: the installation, the configuration folders,
// the JMX login and --dry-run, then the connection, the action and the plan.
#pragma once

#include <functional>
#include <initializer_list>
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

struct HostCommandOptions : CommonOptions {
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

 protected:
  // One host action run from these flags: returns the host actions a dry
  // run planned.
  using HostRun = std::function<Result<std::vector<std::string>>(
      migrate::action::Configuration&, const migrate::action::HostOptions&, console::Spinner&)>;
  // The spinner's first text, the connection (taught `kinds`), the dry run
  // when asked for, the action, then the plan printed.
  Result<> runOnHost(const char* first, std::initializer_list<kube::Kind> kinds, const HostRun& run);

 private:
  Result<> completeJmxLogin();
};

}  // namespace lumadm::cmd
