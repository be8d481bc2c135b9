/*
 * Prepares the cluster for an import, using flags that describe the local installation and its
 * logins. Complete settles the namespace and replaces both passwords with their resolved values,
 * and Validate does the same for the installation paths. Run then connects, switches to a dry run
 * if asked, and starts the init action with those values. Errors are returned without being
 * printed here, since the command does not silence them.
 */
#include "cmd/import/init/init.h"

#include <iostream>

#include "cmd/common/import_client.h"
#include "cmd/common/leaf.h"
#include "cmd/import/init/secret_sources.h"
#include "console/spinner.h"
#include "migrate/action/init.h"
#include "migrate/config/detect.h"

namespace lumadm::cmd {

void InitOptions::AddFlags(cli::FlagSet& flags) {
  flags.String("nodetool-path", 'p', &nodetool_path, "", "path to override nodetool executable path");
  flags.String("cassandra-home", 0, &cassandra_home, "", "path to cassandra/KELVA installation directory");
  flags.String("cass-config-dir", 0, &cass_config_dir, "", "override cassandra.yaml configuration directory");
  flags.String("kelva-config-dir", 0, &kelva_config_dir, "", "override kelva.yaml configuration directory");
  flags.String("username", 0, &username, "", "KELVA admin account name");
  flags.String("password", 0, &password, "", "KELVA admin password");
  flags.String("jmxusername", 0, &jmx_user, "", "override local JMX auth username");
  flags.String("jmxpassword", 0, &jmx_password, "", "override local JMX auth password");
  flags.String("password-file", 0, &password_file, "",
               "read the KELVA admin password from the first line of this file (- for standard input); "
               "or set LUMADM_PASSWORD");
  flags.String("jmxpassword-file", 0, &jmx_password_file, "",
               "read the JMX auth password from the first line of this file (- for standard input); "
               "or set LUMADM_JMX_PASSWORD");
  dry.AddFlags(flags);
}

// The namespace comes first, so an unusable connection configuration ends the command before any
// password is read. Each password field is both an input, as the flag's value, and the place where
// the resolved password is stored.
Result<> InitOptions::Complete(cli::Command& cmd, const std::vector<std::string>&) {
  TRY(CompleteNamespace(*this));
  // Passwords on the command line show in the process list; the environment
  // and files are the safe forms.
  bool stdin_used = false;
  // A caller that sets no input stream gets the process's standard input. Both passwords are read
  // through this one stream.
  std::istream& in = streams.in != nullptr ? *streams.in : std::cin;
  // flag_set tells an explicit --password="" from a flag that was not given; the value alone is
  // empty in both cases.
  password = TRY(ResolveSecret({.what = "the database password",
                                .flag = "password",
                                .flag_set = cmd.Flags().Changed("password"),
                                .flag_value = password,
                                .env = "LUMADM_PASSWORD",
                                .file_flag = "password-file",
                                .file = password_file},
                               in, stdin_used));
  // Gets the same stdin_used as the call above, because the two passwords share one standard
  // input: with "-" for both files, the first call would already have read from it.
  jmx_password = TRY(ResolveSecret({.what = "the JMX password",
                                    .flag = "jmxpassword",
                                    .flag_set = cmd.Flags().Changed("jmxpassword"),
                                    .flag_value = jmx_password,
                                    .env = "LUMADM_JMX_PASSWORD",
                                    .file_flag = "jmxpassword-file",
                                    .file = jmx_password_file},
                                   in, stdin_used));
  return {};
}

Result<> InitOptions::Validate() {
  // The flags are checked before the search for the installation, so a wrong --output is refused
  // without touching the host.
  TRY(dry.Validate());
  auto found = TRY(migrate::config::DetectInstallation(cassandra_home, nodetool_path));
  // Run passes these two fields to the action, so they must hold the detected paths by then. The
  // two configuration directories are not changed here and go on as typed.
  cassandra_home = found.home;
  nodetool_path = found.nodetool;
  return {};
}

// Expects the fields as Complete and Validate left them. Status lines are routed before the
// spinner starts, so that with --output its first text already goes to standard error.
Result<> InitOptions::Run() {
  // The spinner stays on the last line until the process ends.
  dry.RouteStatusLines();
  console::Spinner spinner = console::Spinner::Start("Gathering information for KELVA migration...");
  // No extra kinds are passed; the record's kinds, which the connection adds itself, are enough
  // here.
  auto cfg = OpenImportConfiguration(*this, &spinner);
  if (!cfg) return Fail(cfg.error());
  std::shared_ptr<kube::DryRunLog> plan;
  // Comes before the action is built from the configuration, so that its writes are logged as a
  // plan and not carried out.
  if (dry.dry_run) plan = migrate::action::StartDryRun(*cfg);
  // The JMX pair only counts together with the database user name.
  migrate::exec::ToolCredentials creds;
  // With --jmxusername=ops and no --username, creds stays empty and the JMX pair is dropped as
  // well. With --username=admin all four values are passed, including those that are empty.
  if (!username.empty()) creds = {username, password, jmx_user, jmx_password};
  // An error from the action returns here, so a dry run that fails prints no partial plan.
  TRY(migrate::action::Init(*cfg, {.nodetool_path = nodetool_path,
                                    .kelva_config_dir = kelva_config_dir,
                                    .cass_config_dir = cass_config_dir,
                                    .cassandra_home = cassandra_home,
                                    .credentials = creds})
          .Run(spinner));
  // A null plan means a real run, which has nothing left to print.
  if (!plan) return {};
  spinner.Stop();
  // No host actions are given, so the text form lists only Kubernetes writes, or says that there
  // are none. streams.out has to be set for a dry run.
  return PrintPlan(*streams.out, dry, *plan);
}

// Neither silence setting is turned on, unlike in import add, where the command prints its own
// refusals.
std::unique_ptr<cli::Command> NewInitCmd(const Streams& streams) {
  return NewLeaf(LeafSpec{.use = "init [flags]",
                          .short_desc = "initialize importing Cassandra installation to Kubernetes",
                          .example = "\n\t# initialize Kubernetes for Cassandra migration\n\tlumadm import init "
                                     "[<args>]\n\n\t# Use nodetool from outside $PATH\n\tlumadm import init "
                                     "--cassandra-home=$CASSANDRA_HOME\n\n\t# check everything and show what would be created, changing "
                                     "nothing\n\tlumadm import init --dry-run [-o yaml]\n\n\t"},
                 std::make_shared<InitOptions>(), streams);
}

}  // namespace lumadm::cmd
