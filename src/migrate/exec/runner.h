// The runner for the database host's own tools: nodetool (JMX administration),
// cqlsh (CQL shell) and sudo systemctl. Every call runs the tool directly, with
// the environment of lumadm; credentials go through 0600 files in a private
// folder that is removed after the run, never through the command line.
// Each run is announced by a debug record of the diagnostic logger, with
// password values masked.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "util/error.h"

namespace lumadm::migrate::exec {

// Passed by value to every tool call. An empty user name (or JMX user name)
// runs the tool without that credential. The database pair only reaches
// cqlsh and the JMX pair only nodetool.
struct ToolCredentials {
  std::string username;
  std::string password;
  std::string jmx_username;
  std::string jmx_password;
};

// Runs nodetool: [-u USER -pwf FILE] COMMAND -Dcom.sun.jndi.rmiURLParsing=legacy ARGS...
// Returns its standard output. Exit status 1 is wrapped as
// "unable to execute nodetool: <output>: exit status 1", where <output> is the
// standard output or, when that is blank, StderrSummary of standard error;
// other failures are returned unchanged. When nothing listened on the JMX
// port (a refused connection) the error carries kNoDatabaseReason.
Result<std::string> ExecNodetool(const std::string& nodetool_path, const std::string& command,
                                 const std::vector<std::string>& args, ToolCredentials creds);

// nodetool found no database on this host: its JMX connection was refused.
// A refused login or any other failure is not this: those say a database
// answered, or nothing at all.
inline constexpr const char* kNoDatabaseReason = "NodetoolConnectionRefused";
inline bool IsNoDatabase(const Error& e) { return e.reason == kNoDatabaseReason; }
// A database still starting: its JMX answered, and the call said "Server is
// not initialized yet" (with a stack trace), on either exit status.
inline constexpr const char* kStartingReason = "NodetoolServerNotInitialized";
inline bool IsStarting(const Error& e) { return e.reason == kStartingReason; }

// Whether a failed nodetool's standard error says its JMX connection was
// refused ("ConnectException" ... "Connection refused").
bool SaysConnectionRefused(std::string_view err);
// Runs cqlsh (found beside nodetool): HOST [--cqlshrc FILE] ARGS...
// A private cqlshrc replaces the user's own (cqlsh reads one file only), so
// it carries every setting of $HOME/.cassandra/cqlshrc and only the login
// is lumadm's.
// Any non-zero exit status is wrapped as "unable to execute cqlsh: exit status N".
Result<std::string> ExecCQLSH(const std::string& nodetool_path, const std::string& host,
                              const std::vector<std::string>& args, ToolCredentials creds);

// The cqlsh beside nodetool: the nodetool path up to its last "/", then "cqlsh".
std::string cqlShLocation(std::string_view nodetool_path);

// The user's own cqlshrc ($HOME/.cassandra/cqlshrc): its text, or empty when
// there is none. A file that is not a regular file or is larger than 1 MiB is
// an error naming it.
Result<std::string> UserCqlshrc();

// sudo systemctl disable SERVICE, sharing lumadm's terminal so sudo can ask for
// a password. Exit status 1 is wrapped as "unable to disable KELVA systemd service".
Result<void> DisableService(const std::string& service);

// systemctl is-enabled SERVICE (no sudo: anyone may ask): true for
// "enabled", false for "disabled"; any other answer (no such unit, no
// systemd) is an error with systemctl's own words.
Result<bool> ServiceEnabled(const std::string& service);

// sudo systemctl enable --now SERVICE (enables it and starts it; both are
// no-ops when already so), sharing lumadm's terminal as DisableService does.
Result<void> EnableService(const std::string& service);

// Argument vectors as they are built, without running anything. The credential
// files are named by path; building them is the caller's part.
std::vector<std::string> NodetoolArgs(const std::string& command, const std::vector<std::string>& args,
                                      const std::string& jmx_user, const std::string& password_file);
std::vector<std::string> CqlshArgs(const std::string& host, const std::vector<std::string>& args,
                                   const std::string& cqlshrc_file);

// The end of a tool's standard error as one line: its last few non-blank
// lines (before a Java stack trace) joined by "; ", at most about 1000
// bytes, every secret masked and control characters replaced.
std::string StderrSummary(std::string_view err, const std::vector<std::string>& secrets);

// "[a b c]" with the value after "-pw" or "--password" masked.
std::string MaskedArgs(const std::vector<std::string>& args);

}  // namespace lumadm::migrate::exec
