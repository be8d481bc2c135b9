/*
 * Settles the shared flags of commands run on a database host and carries one host action from
 * connection to printed plan. Complete resolves the namespace and JMX login, and Validate replaces
 * the installation overrides with the detected paths. runOnHost passes those members to the
 * action, so both must have succeeded before it runs. Errors from the login, the dry-run flags and
 * the detection are printed as status lines and also returned, which stops the command.
 */
#include "cmd/import/host/host_options.h"

#include <iostream>

#include "cmd/common/import_client.h"
#include "cmd/common/leaf.h"
#include "cmd/import/init/secret_sources.h"
#include "console/log.h"
#include "console/spinner.h"
#include "console/status.h"
#include "migrate/config/detect.h"

namespace lumadm::cmd {

void HostCommandOptions::AddFlags(cli::FlagSet& flags) {
  flags.String("nodetool-path", 'p', &nodetool_path, "", "path to override nodetool executable path");
  flags.String("cassandra-home", 0, &cassandra_home, "", "path to override cassandra/KELVA installation directory");
  flags.String("cass-config-dir", 0, &cass_config_dir, "", "override cassandra.yaml configuration directory");
  flags.String("kelva-config-dir", 0, &kelva_config_dir, "", "override kelva.yaml configuration directory");
  flags.String("jmxusername", 0, &jmx_user, "", "local JMX auth username");
  flags.String("jmxpassword-file", 0, &jmx_password_file, "",
               "read the JMX auth password from the first line of this file (- for standard input); "
               "or set LUMADM_JMX_PASSWORD");
  flags.Bool("debug", 0, &debug, false, "enable debug logging");
  dry.AddFlags(flags);
}

Result<> HostCommandOptions::Complete(cli::Command&, const std::vector<std::string>&) {
  // Raised before the other steps because Debugf drops its record when the level is above Debug;
  // the detection record in Validate depends on this.
  if (debug) console::diag::SetLevel(console::LogLevel::Debug);
  TRY(CompleteNamespace(*this));
  // The command prints no "Error:" line: its refusals are status lines.
  if (auto r = completeJmxLogin(); !r) {
    console::Error(r.error().message);
    return r;
  }
  return {};
}

Result<> HostCommandOptions::completeJmxLogin() {
  // No password flag: a command line shows in every user's process list on
  // the database host.
  bool stdin_used = false;
  std::istream& in = streams.in != nullptr ? *streams.in : std::cin;
  // No flag fields are filled in, so only the variable and the file compete here, and giving both
  // is an error.
  jmx_password = TRY(ResolveSecret({.what = "the JMX password",
                                    .env = "LUMADM_JMX_PASSWORD",
                                    .file_flag = "jmxpassword-file",
                                    .file = jmx_password_file},
                                   in, stdin_used));
  // Only the file flag is checked, not the password itself: an exported LUMADM_JMX_PASSWORD
  // without a user passes here and is blanked in runOnHost. A user whose file starts with an empty
  // line fails the next check.
  if (jmx_user.empty() && !jmx_password_file.empty())
    return Fail("--jmxpassword-file is given without --jmxusername: give the JMX user too");
  if (!jmx_user.empty() && jmx_password.empty())
    return Fail("--jmxusername needs the JMX password: set LUMADM_JMX_PASSWORD or give --jmxpassword-file");
  return {};
}

Result<> HostCommandOptions::Validate() {
  if (auto r = dry.Validate(); !r) {
    console::Error(r.error().message);
    return r;
  }
  auto detected = migrate::config::DetectInstallation(cassandra_home, nodetool_path);
  if (!detected) {
    console::Error(detected.error().message);
    return Fail(detected.error());
  }
  auto found = std::move(*detected);
  console::diag::Debugf("DetectInstallation: Cassandra home: {}, nodetool path: {}", found.home, found.nodetool);
  // From here on the members hold the detected paths instead of the raw flags, which may have been
  // empty; runOnHost reads them in this form.
  cassandra_home = found.home;
  nodetool_path = found.nodetool;
  return {};
}

Result<> HostCommandOptions::runOnHost(const char* first, std::initializer_list<kube::Kind> kinds, const HostRun& run) {
  dry.RouteStatusLines();
  // On failure the spinner is left as it is, showing the step that failed.
  console::Spinner spinner = console::Spinner::Start(first);
  auto cfg = OpenImportConfiguration(*this, &spinner, kinds);
  if (!cfg) return Fail(cfg.error());
  std::shared_ptr<kube::DryRunLog> plan;
  // The plan is attached to the configuration before the action receives it. It stays null in a
  // real run, and that null is what later ends the method without printing.
  if (dry.dry_run) plan = migrate::action::StartDryRun(*cfg);
  // A failing action returns from here, so a partial plan is never printed.
  std::vector<std::string> planned = TRY(run(*cfg,
                                             {.nodetool_path = nodetool_path,
                                              .cassandra_home = cassandra_home,
                                              .kelva_config_dir = kelva_config_dir,
                                              .cass_config_dir = cass_config_dir,
                                              // Without a user the password (say, exported for
                                              // import init) is not used.
                                              .jmx_username = jmx_user,
                                              .jmx_password = jmx_user.empty() ? "" : jmx_password},
                                             spinner));
  if (!plan) return {};
  spinner.Stop();
  return PrintPlan(*streams.out, dry, *plan, planned);
}

}  // namespace lumadm::cmd
