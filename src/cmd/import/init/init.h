// `lumadm import init`: run once on one host of the running cluster, before
// any node moves. Connects, creates and marks the namespace, waits for the
// migrator lock and runs the cluster survey.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "cli/command.h"
#include "cli/flags.h"
#include "cmd/common/dry_run.h"
#include "cmd/common/options.h"
#include "util/error.h"

namespace lumadm::cmd {

struct InitOptions : CommonOptions {
  std::string nodetool_path;
  std::string cassandra_home;
  std::string kelva_config_dir;
  std::string cass_config_dir;
  std::string username;
  std::string password;
  std::string jmx_user;
  std::string jmx_password;
  std::string password_file;
  std::string jmx_password_file;
  DryRunFlags dry;

  void AddFlags(cli::FlagSet& flags);
  Result<> Complete(cli::Command& cmd, const std::vector<std::string>& args);
  Result<> Validate();
  Result<> Run();
};

std::unique_ptr<cli::Command> NewInitCmd(const Streams& streams);

}  // namespace lumadm::cmd
