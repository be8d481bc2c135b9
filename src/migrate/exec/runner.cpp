/*
 * Starts the database host's command line tools as child processes and turns the way each one ends
 * into its output or an Error worded for an administrator. For nodetool and cqlsh the login is
 * first written to a file in a private folder; the argument vector is then built around that
 * file's path, logged with masking, and run. Output is made valid UTF-8 before it is returned or
 * quoted. A failed nodetool run is also sorted by reason, so that callers can tell a starting or
 * stopped database from other failures.
 */
#include "migrate/exec/runner.h"

#include "util/strings.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <optional>

#include "console/log.h"
#include "migrate/exec/secret_files.h"
#include "util/process.h"

namespace lumadm::migrate::exec {

namespace {

constexpr std::string_view kMask = "******";
constexpr size_t kStderrKept = 16 << 10;
constexpr size_t kSummaryLines = 5;
constexpr size_t kSummaryBytes = 1000;

}  // namespace

// Secrets are masked before the length cut, since a secret cut in two would no longer match and
// its remainder would show. The cut counts bytes and can split a multi-byte character, which is
// why both callers pass the result through ToValidUTF8.
std::string StderrSummary(std::string_view err, const std::vector<std::string>& secrets) {
  // A Java tool's stack trace follows its message and tells an administrator
  // nothing more.
  if (auto trace = err.find("-- StackTrace --"); trace != std::string_view::npos) err = err.substr(0, trace);
  std::vector<std::string> lines;
  for (const auto& line : SplitLines(err)) {
    std::string_view t = TrimSpace(line);
    if (!t.empty()) lines.emplace_back(t);
  }
  // Only the last lines stay: of seven non-blank lines the first two are erased.
  if (lines.size() > kSummaryLines) lines.erase(lines.begin(), lines.end() - kSummaryLines);
  std::string out;
  for (const auto& line : lines) out += (out.empty() ? "" : "; ") + line;
  for (const auto& secret : secrets)
    if (!secret.empty()) out = ReplaceAll(out, secret, kMask);
  // Control characters (terminal escapes) are not passed on to the console.
  for (char& c : out)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = '?';
  // The mark is added on top of the limit, so 3003 bytes become "..." plus the last 1000, 1003 in
  // all.
  if (out.size() > kSummaryBytes) out = "..." + out.substr(out.size() - kSummaryBytes);
  return out;
}

// The flag is matched whole, so the path after -pwf stays readable; it names a file and is not
// itself a password.
std::string MaskedArgs(const std::vector<std::string>& args) {
  std::string out = "[";
  bool mask_next = false;
  for (size_t i = 0; i < args.size(); ++i) {
    if (i > 0) out += ' ';
    out += mask_next ? std::string(kMask) : args[i];
    mask_next = args[i] == "-pw" || args[i] == "--password";
  }
  out += ']';
  return out;
}

std::string cqlShLocation(std::string_view nodetool_path) {
  auto slash = nodetool_path.rfind('/');
  std::string_view dir = slash == std::string_view::npos ? std::string_view{} : nodetool_path.substr(0, slash + 1);
  return fmt::format("{}cqlsh", dir);
}

// The login options come before the command and the JNDI setting right after it. With an empty
// jmx_user both options are left out and password_file is ignored.
std::vector<std::string> NodetoolArgs(const std::string& command, const std::vector<std::string>& args,
                                      const std::string& jmx_user, const std::string& password_file) {
  std::vector<std::string> out;
  if (!jmx_user.empty()) out.insert(out.end(), {"-u", jmx_user, "-pwf", password_file});
  out.push_back(command);
  out.push_back("-Dcom.sun.jndi.rmiURLParsing=legacy");
  out.insert(out.end(), args.begin(), args.end());
  return out;
}

std::vector<std::string> CqlshArgs(const std::string& host, const std::vector<std::string>& args,
                                   const std::string& cqlshrc_file) {
  std::vector<std::string> out{host};
  if (!cqlshrc_file.empty()) out.insert(out.end(), {"--cqlshrc", cqlshrc_file});
  out.insert(out.end(), args.begin(), args.end());
  return out;
}

Result<std::string> ExecNodetool(const std::string& nodetool_path, const std::string& command,
                                 const std::vector<std::string>& args, ToolCredentials creds) {
  // Declared outside the block below so that the folder lasts until the function returns: nodetool
  // opens the password file by path while it runs.
  std::optional<SecretDir> dir;
  std::string pwfile;
  if (!creds.jmx_username.empty()) {
    // The content is built first, so credentials the format cannot hold end the call before a
    // folder exists.
    auto content = TRY(JmxPasswordFile(creds.jmx_username, creds.jmx_password));
    dir.emplace(TRY(SecretDir::Create()));
    pwfile = TRY(dir->Write("jmxremote.password", content));
  }
  auto params = NodetoolArgs(command, args, creds.jmx_username, pwfile);
  console::diag::Debug(fmt::format("Executing nodetool from path: {} with the following params: {}", nodetool_path,
                    MaskedArgs(params)));
  std::vector<std::string> argv{nodetool_path};
  argv.insert(argv.end(), params.begin(), params.end());
  auto run = TRY(util::RunProcess(
      {.argv = std::move(argv), .err = util::Stream::Capture, .stderr_limit = kStderrKept}));
  // What the tools print ends up in stored objects and messages: bytes that
  // are not UTF-8 (a Latin-1 cluster name) are replaced here, for every reader.
  run.out = ToValidUTF8(run.out);
  if (run.ok()) return std::move(run.out);
  Error exit_error{ToValidUTF8(run.ExitText())};
  // Checked ahead of the exit status 1 branch, because this message may come with either status
  // and would otherwise lose kStartingReason.
  if (run.signal == 0 && (run.err + run.out).find("Server is not initialized yet") != std::string::npos) {
    Error starting =
        Wrap("unable to execute nodetool: the database is still starting (Server is not initialized yet)", exit_error);
    starting.reason = kStartingReason;
    return Fail(std::move(starting));
  }
  if (run.signal == 0 && run.exit_code == 1) {
    // nodetool reports most failures (no connection, wrong JMX login) on
    // standard error only: without it the message would say nothing.
    std::string_view err = run.err;
    // With no newline in the text, npos + 1 wraps to 0 and nothing is removed.
    if (run.err_truncated) err.remove_prefix(std::min(err.size(), err.find('\n') + 1));  // a cut first line
    std::string said =
        TrimSpace(run.out).empty() ? ToValidUTF8(StderrSummary(err, {creds.jmx_password, creds.password})) : run.out;
    Error wrapped = Wrap(fmt::format("unable to execute nodetool: {}", said), exit_error);
    // Searches all the kept standard error rather than `said`, which may be standard output or
    // just the last five lines.
    if (SaysConnectionRefused(err)) wrapped.reason = kNoDatabaseReason;
    return Fail(std::move(wrapped));
  }
  return Fail(exit_error);
}

Result<std::string> ExecCQLSH(const std::string& nodetool_path, const std::string& host,
                              const std::vector<std::string>& args, ToolCredentials creds) {
  std::optional<SecretDir> dir;
  std::string rcfile;
  if (!creds.username.empty()) {
    // Settings that cannot be read end the call here: going on with empty text would run cqlsh
    // without the user's port or TLS settings.
    auto content = TRY(CqlshrcFile(creds.username, creds.password, TRY(UserCqlshrc())));
    dir.emplace(TRY(SecretDir::Create()));
    rcfile = TRY(dir->Write("cqlshrc", content));
  }
  std::string program = cqlShLocation(nodetool_path);
  auto params = CqlshArgs(host, args, rcfile);
  console::diag::Debug(fmt::format("Executing cqlsh from path: {} with the following params: {}", program, MaskedArgs(params)));
  std::vector<std::string> argv{program};
  argv.insert(argv.end(), params.begin(), params.end());
  auto run = TRY(util::RunProcess(
      {.argv = std::move(argv), .err = util::Stream::Capture, .stderr_limit = kStderrKept}));
  run.out = ToValidUTF8(run.out);
  if (run.ok()) return std::move(run.out);
  Error exit_error{ToValidUTF8(run.ExitText())};
  if (run.signal != 0) return Fail(exit_error);
  // cqlsh gives its reason ("Bad credentials", "Connection refused") on
  // standard error only.
  std::string_view err = run.err;
  if (run.err_truncated) err.remove_prefix(std::min(err.size(), err.find('\n') + 1));
  const std::string said = ToValidUTF8(StderrSummary(err, {creds.password, creds.jmx_password}));
  // A silent failure gets no empty detail part in its message.
  if (TrimSpace(said).empty()) return FailWrap("unable to execute cqlsh", exit_error);
  return FailWrap(fmt::format("unable to execute cqlsh: {}", said), exit_error);
}

bool SaysConnectionRefused(std::string_view err) {
  // Only a refused connection: "Connection refused" alone may also come from
  // a database that answered JMX but not its RMI server.
  return err.find("ConnectException") != std::string_view::npos &&
         err.find("Connection refused") != std::string_view::npos;
}

Result<std::string> UserCqlshrc() {
  const char* home = std::getenv("HOME");
  if (home == nullptr || *home == '\0') return std::string();
  const std::string path = std::string(home) + "/.cassandra/cqlshrc";
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    if (errno == ENOENT || errno == ENOTDIR) return std::string();
    return Failf("unable to read your cqlsh settings {}: {}", path, std::strerror(errno));
  }
  // Checked before opening, as opening a named pipe would wait for a writer.
  if (!S_ISREG(st.st_mode)) return Failf("unable to read your cqlsh settings {}: not a regular file", path);
  constexpr off_t kMaxCqlshrc = 1 << 20;
  if (st.st_size > kMaxCqlshrc) return Failf("unable to read your cqlsh settings {}: larger than 1 MiB", path);
  std::ifstream in(path, std::ios::binary);
  if (!in) return Failf("unable to read your cqlsh settings {}: {}", path, std::strerror(errno));
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The size is checked again because the file may have grown since the stat.
  if (in.bad() || text.size() > static_cast<size_t>(kMaxCqlshrc))
    return Failf("unable to read your cqlsh settings {}", path);
  return text;
}

namespace {

// With all three streams inherited there is no tool output to quote: it went straight to the
// terminal, and the Error holds just the exit text, after `failure` for exit status 1.
Result<void> Systemctl(const std::vector<std::string>& args, std::string_view failure) {
  std::vector<std::string> argv{"sudo", "systemctl"};
  argv.insert(argv.end(), args.begin(), args.end());
  std::string shown;
  for (const auto& a : args) shown += (shown.empty() ? "" : " ") + a;
  console::diag::Debug(fmt::format("Executing systemd with the following params: sudo systemctl {}", shown));
  auto run = TRY(util::RunProcess(
      {.argv = argv, .in = util::Stream::Inherit, .out = util::Stream::Inherit, .err = util::Stream::Inherit}));
  if (run.ok()) return {};
  Error exit_error{run.ExitText()};
  if (run.signal == 0 && run.exit_code == 1) return FailWrap(std::string(failure), exit_error);
  return Fail(exit_error);
}

}  // namespace

Result<void> DisableService(const std::string& service) {
  return Systemctl({"disable", service}, "unable to disable KELVA systemd service");
}

Result<bool> ServiceEnabled(const std::string& service) {
  auto run = TRY(util::RunProcess({.argv = {"systemctl", "is-enabled", service},
                                   .err = util::Stream::Capture,
                                   .timeout = std::chrono::seconds(30)}));
  // The printed word decides, not the exit status: systemctl also exits non-zero for a disabled
  // unit. With no newline, find gives npos and substr takes the whole text.
  std::string state = run.out.substr(0, run.out.find('\n'));
  if (state == "enabled") return true;
  if (state == "disabled") return false;
  std::string said = run.err.substr(0, run.err.find('\n'));
  // The first line of standard error is preferred, then the state word (such as "masked"), then
  // the exit text when both are empty.
  return Failf("systemctl is-enabled {}: {}", service, said.empty() ? (state.empty() ? run.ExitText() : state) : said);
}

Result<void> EnableService(const std::string& service) {
  return Systemctl({"enable", "--now", service}, "unable to enable and start KELVA systemd service");
}

}  // namespace lumadm::migrate::exec
