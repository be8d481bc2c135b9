// The stand-ins for nodetool, cqlsh, sudo and systemctl: same arguments, same
// output forms, same failures (message on standard error, non-zero status).
#include <arpa/inet.h>
#include <fcntl.h>
#include <signal.h>
#include <netinet/in.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <sstream>

#include "sim/host/formats.h"
#include "sim/host/host.h"
#include "sim/host/state.h"

// posix_spawn takes the environment as an argument, and POSIX leaves the declaration of environ to
// the program.
extern char** environ;

namespace lumadm::simhost {

namespace {

std::vector<std::string> OwnCommandLine() {
  // Arguments in this file end with a NUL byte, so the loop closes one at each NUL and keeps empty
  // arguments: a, NUL, NUL, b, NUL gives a, an empty string and b.
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  std::vector<std::string> out;
  std::string cur;
  for (char c : ss.str()) {
    if (c == '\0') {
      out.push_back(cur);
      cur.clear();
    } else {
      cur += c;
    }
  }
  return out;
}

// Each run is logged with the process's own command line, so tests can see
// exactly what any user of the host could have seen.
// A nodetool run also says which database it reached.
void LogCall(const HostContext& h, const std::string& tool, const std::vector<std::string>& args,
             const std::string& reached = "") {
  const auto at_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                         std::chrono::system_clock::now().time_since_epoch())
                         .count();
  nlohmann::json line = {{"tool", tool}, {"args", args}, {"cmdline", OwnCommandLine()}, {"atMs", at_ms}};
  if (!reached.empty()) line["reached"] = reached;
  std::ofstream out(h.paths.calls_log, std::ios::app);
  out << line.dump() << "\n";
}

// Returns the status it is given so that a tool can print and finish in one return statement. Both
// streams are flushed here, so the text is out before the process ends.
int Emit(const std::string& out, const std::string& err, int status) {
  std::cout << out << std::flush;
  std::cerr << err << std::flush;
  return status;
}

// Keys are compared whole: nodetool and systemctl look up the tool with its command, as in
// "nodetool status", while cqlsh and sudo use the bare tool name. The pointer refers into the
// host's description and is valid only as long as that lives.
const Fault* FaultFor(const HostContext& h, const std::string& key) {
  auto it = h.description.faults.find(key);
  return it == h.description.faults.end() ? nullptr : &it->second;
}

// Whether the database of an imported pod answers on this address: its
// management API (port 8080, the host network) says the database is up. The
// host's nodetool reaches that database as it reached the host's own.
bool PodDatabaseUp(const std::string& address) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(8080);
  // An address that is not IPv4 counts as no database.
  if (::inet_pton(AF_INET, address.c_str(), &sa.sin_addr) != 1) return false;
  // Two seconds per wait keep a silent peer from hanging the tool. On Linux the send timeout
  // bounds connect as well, so it must be set before the call.
  timeval tv{2, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) return false;
  const std::string req = "GET /api/v0/metadata/versions/features HTTP/1.1\r\nHost: " + address +
                          "\r\nConnection: close\r\n\r\n";
  // Without MSG_NOSIGNAL a peer that closes early could end the process with SIGPIPE instead of an
  // error from send.
  if (::send(fd, req.data(), req.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(req.size())) return false;
  char buf[64] = {};
  size_t got = 0;
  // Twelve bytes are the length of "HTTP/1.1 200", which is all that is compared. recv may deliver
  // them in pieces, so the loop gathers them; a closed connection or a timeout before that counts
  // as down.
  while (got < 12) {
    ssize_t n = ::recv(fd, buf + got, sizeof buf - 1 - got, 0);
    if (n <= 0) return false;
    got += static_cast<size_t>(n);
  }
  return std::string_view(buf, got).starts_with("HTTP/1.1 200") || std::string_view(buf, got).starts_with("HTTP/1.0 200");
}

// The cluster as a nodetool sees it: a node that left its host for a pod
// runs again once the pod's database is up.
Result<ClusterState> EffectiveState(const HostContext& h) {
  ClusterState s = TRY(ReadState(h.state_path, h.description));
  for (const auto& n : h.description.nodes) {
    auto& ns = s[n.address];
    // Only nodes marked as stopped are asked, so a fully running cluster costs no network wait.
    // The change is made in the returned copy; the state file still says the host's own database
    // is stopped.
    if (!ns.running && PodDatabaseUp(n.address)) ns.running = true;
  }
  return s;
}

// What this host's nodetool reaches: "host" (the host's own database),
// "pod" (the database of this node's pod, over the host network) or "none".
std::string Reached(const HostContext& h) {
  // A state that cannot be read counts as none. The host's own database is looked at first, so the
  // pod is asked only when the host's node is not running.
  auto s = ReadState(h.state_path, h.description);
  if (!s) return "none";
  auto it = s->find(h.Node().address);
  if (it != s->end() && it->second.running) return "host";
  return PodDatabaseUp(h.Node().address) ? "pod" : "none";
}

// Unlike Reached this ignores a pod's database: cqlsh answers only for the host's own.
bool Running(const HostContext& h) {
  auto s = ReadState(h.state_path, h.description);
  if (!s) return false;
  auto it = s->find(h.Node().address);
  return it != s->end() && it->second.running;
}

std::string ReadText(const std::string& path, bool& ok) {
  std::ifstream in(path);
  // ok says whether the file could be opened, which tells a missing file from an empty one, as
  // both give empty text.
  ok = static_cast<bool>(in);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The checks run in the order parsing, planted fault, connection, login, command. An earlier
// failure hides the later ones, so an unknown command on a stopped node reports a refused
// connection. reached comes from RunTool, so that the answer agrees with the logged value.
int Nodetool(const HostContext& h, const std::vector<std::string>& args, const std::string& reached) {
  std::string user, password, pwfile, command;
  bool has_password = false;
  std::vector<std::string> rest;
  for (size_t i = 0; i < args.size(); ++i) {
    const auto& a = args[i];
    // Takes the following argument and moves i past it; an option at the very end leaves its
    // variable as it was.
    auto next = [&](std::string& into) {
      if (i + 1 < args.size()) into = args[++i];
    };
    if (a.starts_with("-D")) continue;  // the launcher hands these to the JVM
    // What follows the command belongs to it, even words with a dash. For "-u admin sjk mx -b" the
    // user is admin, the command sjk, and rest holds mx and -b.
    if (!command.empty()) {
      rest.push_back(a);
    } else if (a == "-u" || a == "--username") {
      next(user);
    } else if (a == "-pw" || a == "--password") {
      next(password);
      has_password = true;
    } else if (a == "-pwf" || a == "--password-file") {
      next(pwfile);
    } else if (a == "-h" || a == "--host" || a == "-p" || a == "--port") {
      // Host and port are accepted but dropped: the tool speaks only for the host it belongs to.
      std::string ignored;
      next(ignored);
    } else if (a.starts_with("-")) {
      return Emit("", "nodetool: Found unexpected parameters: [" + a + "]\nSee 'nodetool help' or 'nodetool help <command>'.\n", 1);
    } else {
      command = a;
    }
  }
  if (command.empty()) {
    return Emit("usage: nodetool [(-u <username> | --username <username>)]\n        [(-pwf <passwordFilePath> | --password-file <passwordFilePath>)] <command> [<args>]\n", "", 1);
  }
  if (const Fault* f = FaultFor(h, "nodetool " + command)) return Emit(f->out, f->err, f->exit);

  const std::string refused =
      "nodetool: Failed to connect to '127.0.0.1:7199' - ConnectException: 'Connection refused (Connection refused)'.\n";
  if (reached == "none") return Emit("", refused, 1);

  // A password given with -pw wins, and the file is then not even opened.
  if (!pwfile.empty() && !has_password) {
    bool ok = false;
    std::string text = ReadText(pwfile, ok);
    if (!ok) {
      return Emit("", "error: " + pwfile + " (No such file or directory)\n-- StackTrace --\njava.io.FileNotFoundException: " + pwfile + " (No such file or directory)\n", 2);
    }
    std::istringstream lines(text);
    std::string line;
    while (std::getline(lines, line)) {
      std::istringstream words(line);
      std::string role, pw;
      // Each line holds a role and its password; the first line for this user is taken. Without
      // one has_password stays false, and where JMX login is on the check below refuses it like a
      // wrong password.
      if (words >> role >> pw && role == user) {
        password = pw;
        has_password = true;
        break;
      }
    }
  }
  if (!h.description.jmx_username.empty()) {
    if (user.empty()) {
      return Emit("", "nodetool: Failed to connect to '127.0.0.1:7199' - SecurityException: 'Authentication failed! Credentials required'.\n", 1);
    }
    if (user != h.description.jmx_username || !has_password || password != h.description.jmx_password) {
      return Emit("", "nodetool: Failed to connect to '127.0.0.1:7199' - SecurityException: 'Authentication failed! Invalid username or password'.\n", 1);
    }
  }

  auto state = EffectiveState(h);
  if (!state) return Emit("", "error: " + state.error().message + "\n", 2);
  const auto& d = h.description;
  if (command == "status") return Emit(StatusText(d, *state), "", 0);
  if (command == "gossipinfo") return Emit(GossipinfoText(d, *state), "", 0);
  if (command == "describecluster") return Emit(DescribeclusterText(d, *state), "", 0);
  if (command == "info") return Emit(InfoText(d, h.Node()), "", 0);
  if (command == "version") return Emit("ReleaseVersion: " + d.release_version + "\n", "", 0);
  // Reached at all, the database serves clients: a starting one is not simulated.
  if (command == "statusbinary") return Emit("running\n", "", 0);
  if (command == "sjk") {
    std::vector<std::string> want{"mx", "-b", "java.lang:type=Runtime", "-mg", "-f", "SpecVersion"};
    if (rest != want) {
      return Emit("", "error: only \"sjk mx -b java.lang:type=Runtime -mg -f SpecVersion\" is simulated\n-- StackTrace --\n", 2);
    }
    return Emit(SjkSpecVersionText(d), "", 0);
  }
  if (command == "drain" || command == "stopdaemon") {
    // Against the pod's database the call is logged only; what it does to
    // the pod is not simulated.
    if (reached == "pod") return Emit(command == "stopdaemon" ? "Cassandra has shutdown.\n" : "", "", 0);
    const std::string address = h.Node().address;
    auto r = UpdateState(h.state_path, d, [&](ClusterState& s) {
      // Draining only sets the flag and the node still answers; it takes stopdaemon to make
      // running false.
      if (command == "drain") s[address].drained = true;
      else s[address].running = false;
      return true;
    });
    if (!r) return Emit("", "error: " + r.error().message + "\n", 2);
    return Emit(command == "stopdaemon" ? "Cassandra has shutdown.\n" : "", "", 0);
  }
  return Emit("", "nodetool: Found unexpected parameters: [" + command + "]\nSee 'nodetool help' or 'nodetool help <command>'.\n", 1);
}

// [authentication] username/password of a cqlshrc file.
void ReadCqlshrc(const std::string& path, std::string& user, std::string& password, std::string& port, bool& found) {
  // user, password and port are changed only when the file names them, so the caller's values
  // survive a missing file or key. A key that occurs twice keeps its last value.
  std::string text = ReadText(path, found);
  if (!found) return;
  std::istringstream lines(text);
  std::string line, section;
  auto trim = [](std::string s) {
    // The carriage return is trimmed too, so files with Windows line ends read the same.
    auto b = s.find_first_not_of(" \t\r");
    auto e = s.find_last_not_of(" \t\r");
    return b == std::string::npos ? std::string() : s.substr(b, e - b + 1);
  };
  while (std::getline(lines, line)) {
    line = trim(line);
    if (line.starts_with("[")) {
      section = line;
      continue;
    }
    // Splits at the first = or :, so "password = a:b" gives the value a:b. A line that begins with
    // # or ; matches no key, as the mark stays part of it.
    auto eq = line.find_first_of("=:");
    if (eq == std::string::npos) continue;
    std::string key = trim(line.substr(0, eq));
    std::string value = trim(line.substr(eq + 1));
    if (section == "[connection]" && key == "port") port = value;
    if (section != "[authentication]") continue;
    if (key == "username") user = value;
    if (key == "password") password = value;
  }
}

int Cqlsh(const HostContext& h, const std::vector<std::string>& args) {
  std::string host, user, password, rc, statement, port;
  bool have_host = false, have_port = false;
  for (size_t i = 0; i < args.size(); ++i) {
    const auto& a = args[i];
    auto next = [&](std::string& into) {
      if (i + 1 < args.size()) into = args[++i];
    };
    if (a == "-u" || a == "--username" || a == "--user") next(user);
    else if (a == "-p" || a == "--password") next(password);
    else if (a == "--cqlshrc") next(rc);
    else if (a == "-e" || a == "--execute") next(statement);
    else if (a.starts_with("-")) return Emit("", "Usage: cqlsh.py [options] [host [port]]\n\ncqlsh.py: error: no such option: " + a + "\n", 2);
    else if (!have_host) host = a, have_host = true;
    else if (!have_port) port = a, have_port = true;
  }
  if (const Fault* f = FaultFor(h, "cqlsh")) return Emit(f->out, f->err, f->exit);
  std::string target = host.empty() ? "127.0.0.1" : host;
  // Only loopback and this node's own address count as this host; any other target is refused the
  // connection below.
  const bool ours = target == "127.0.0.1" || target == "localhost" || target == h.Node().address;
  std::string err;
  // cqlsh reads one settings file: the one given, else the user's own.
  if (rc.empty()) {
    const char* home = std::getenv("HOME");
    if (home != nullptr) {
      std::string own = std::string(home) + "/.cassandra/cqlshrc";
      std::string ignored_user, ignored_password, rc_port;
      bool found = false;
      // A user or password from the command line wins over the user's own file: the file's value
      // then goes into a variable that is not read again.
      ReadCqlshrc(own, user.empty() ? user : ignored_user, password.empty() ? password : ignored_password, rc_port, found);
      if (!have_port && !rc_port.empty()) port = rc_port;
    }
  }
  if (!rc.empty()) {
    bool found = false;
    std::string rc_port;
    ReadCqlshrc(rc, user, password, rc_port, found);
    if (!have_port && !rc_port.empty()) port = rc_port;
    struct stat st {};
    // Mode 0600 passes, while 0640 leaves 040 under the mask and warns. The warning only goes in
    // front of the later error text and does not change the status.
    if (found && ::stat(rc.c_str(), &st) == 0 && (st.st_mode & 077) != 0) {
      err += "\nWarning: Password is found in an insecure cqlshrc file. The file is owned or readable by other users on the system.\n";
    }
  }
  if (port.empty()) port = "9042";
  // A stopped database, another host and a wrong port all look the same to the caller, as refused
  // connections do. The port is compared as text.
  if (!ours || !Running(h) || port != std::to_string(h.description.native_port)) {
    return Emit("", err + "Connection error: ('Unable to connect to any servers', {'" + target + ":" + port +
                        "': ConnectionRefusedError(111, \"Tried connecting to [('" + target + "', " + port +
                        ")]. Last error: Connection refused\")})\n",
                1);
  }
  const auto& d = h.description;
  if (!d.username.empty()) {
    if (user.empty()) {
      return Emit("", err + "Connection error: ('Unable to connect to any servers', {'" + target +
                          ":9042': AuthenticationFailed('Remote end requires authentication')})\n",
                  1);
    }
    if (user != d.username || password != d.password) {
      return Emit("", err + "Connection error: ('Unable to connect to any servers', {'" + target +
                          ":9042': AuthenticationFailed('Failed to authenticate to " + target +
                          ":9042: Error from server: code=0100 [Bad credentials] message=\"Provided username " + user +
                          " and/or password are incorrect\"')})\n",
                  1);
    }
  }
  // Only a query on this table has an answer; any other statement succeeds without output.
  if (statement.find("system_schema.keyspaces") != std::string::npos) return Emit(KeyspacesText(), err, 0);
  return Emit("", err, 0);
}

// Gains no rights of its own: it marks the environment and replaces this process with the command,
// which keeps the caller's user id.
int Sudo(const HostContext& h, const std::vector<std::string>& args) {
  if (const Fault* f = FaultFor(h, "sudo")) return Emit(f->out, f->err, f->exit);
  size_t i = 0;
  while (i < args.size() && args[i].starts_with("-")) ++i;
  if (i == args.size()) return Emit("", "usage: sudo -h | -K | -k | -V\n", 1);
  std::vector<char*> argv;
  for (size_t k = i; k < args.size(); ++k) argv.push_back(const_cast<char*>(args[k].c_str()));
  argv.push_back(nullptr);
  ::setenv("SIMHOST_SUDO", "1", 1);
  ::execvp(argv[0], argv.data());
  // Reached only when execvp failed, as on success it does not return.
  return Emit("", "sudo: " + args[i] + ": command not found\n", 1);
}

// Whether anything accepts connections on address:port.
bool PortHeld(const std::string& address, int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(port));
  bool held = ::inet_pton(AF_INET, address.c_str(), &sa.sin_addr) == 1 &&
              ::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
  ::close(fd);
  return held;
}

// is-enabled UNIT: anyone may ask; "enabled" exits 0, "disabled" 1.
int SystemctlIsEnabled(const HostContext& h, const std::vector<std::string>& args) {
  if (args.size() != 2) return Emit("", "Too few arguments.\n", 1);
  std::string unit = args[1];
  // The suffix is 8 characters long, so kelva and kelva.service name the same unit.
  if (unit.ends_with(".service")) unit.resize(unit.size() - 8);
  if (unit != "kelva") return Emit("", "Failed to get unit file state for " + unit + ".service: No such file or directory\n", 1);
  auto state = ReadState(h.state_path, h.description);
  if (!state) return Emit("", "Failed to get unit file state: " + state.error().message + "\n", 1);
  // The list names disabled services, so a node without an entry gives an empty list and counts as
  // enabled. The operator adds the entry only to this local copy.
  const auto& list = (*state)[h.Node().address].disabled_services;
  const bool disabled = std::find(list.begin(), list.end(), unit) != list.end();
  return disabled ? Emit("disabled\n", "", 1) : Emit("enabled\n", "", 0);
}

// The unit's own start, when the host has one: ROOT/.simhost/service, a
// program started the way systemd starts a unit (a session of its own, its
// output in ROOT/.simhost/service.log, not waited for), so the host's
// database can be a real one. The unit is active while the process named by
// ROOT/.simhost/service.pid lives; a start of an active unit does nothing.
// Without the program the simulated node just runs.
Result<void> StartService(const HostContext& h) {
  const std::string program = h.paths.root + "/.simhost/service";
  if (::access(program.c_str(), X_OK) != 0) return {};
  const std::string pidfile = h.paths.root + "/.simhost/service.pid";
  std::string running;
  std::getline(std::ifstream(pidfile), running);
  // The digits are checked before stol, which throws on other text. Signal 0 sends nothing and
  // only tests whether the process exists.
  if (!running.empty() && std::all_of(running.begin(), running.end(), ::isdigit) &&
      ::kill(static_cast<pid_t>(std::stol(running)), 0) == 0)
    return {};
  const std::string log = h.paths.root + "/.simhost/service.log";
  posix_spawn_file_actions_t files;
  posix_spawn_file_actions_init(&files);
  posix_spawn_file_actions_addopen(&files, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&files, 1, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
  // Must follow the opening of the log, or standard error would become a copy of the caller's
  // standard output.
  posix_spawn_file_actions_adddup2(&files, 1, 2);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID);
  pid_t pid = 0;
  char* argv[] = {const_cast<char*>(program.c_str()), nullptr};
  const int rc = ::posix_spawn(&pid, program.c_str(), &files, &attr, argv, environ);
  posix_spawn_file_actions_destroy(&files);
  posix_spawnattr_destroy(&attr);
  // posix_spawn returns the error number itself instead of setting errno.
  if (rc != 0) return Failf("cannot start {}: {}", program, std::strerror(rc));
  std::ofstream(pidfile, std::ios::trunc) << pid << "\n";
  return {};
}

// disable UNIT; enable [--now] UNIT. Only the host's "kelva" unit exists,
// and only root may change it.
int Systemctl(const HostContext& h, const std::vector<std::string>& args) {
  if (args.empty()) return Emit("", "Too few arguments.\n", 1);
  // The fault is looked up by verb before the other checks, so it shows without root and whatever
  // the unit is.
  if (const Fault* f = FaultFor(h, "systemctl " + args[0])) return Emit(f->out, f->err, f->exit);
  const std::string verb = args[0];
  if (verb == "is-enabled") return SystemctlIsEnabled(h, args);
  std::vector<std::string> units;
  bool now = false;
  for (size_t i = 1; i < args.size(); ++i) {
    if (args[i] == "--now") now = true;
    else units.push_back(args[i]);
  }
  if ((verb != "disable" && verb != "enable") || units.size() != 1 || (now && verb != "enable")) {
    return Emit("", "Unknown command verb " + verb + ".\n", 1);
  }
  std::string unit = units[0];
  if (unit.ends_with(".service")) unit.resize(unit.size() - 8);
  if (unit != "kelva") return Emit("", "Failed to " + verb + " unit: Unit file " + unit + ".service does not exist.\n", 1);
  // Set by Sudo for the command it starts; this variable, not the user id, decides who counts as
  // root.
  const char* sudo = std::getenv("SIMHOST_SUDO");
  if (sudo == nullptr || std::string(sudo) != "1") {
    return Emit("", "Failed to " + verb + " unit: Access denied\n", 1);
  }
  const std::string address = h.Node().address;
  // The host's database cannot bind its ports while the pod's still holds them.
  if (now && PortHeld(address, 8080)) {
    (void)UpdateState(h.state_path, h.description, [&](ClusterState& s) {
      // The unit becomes enabled even though its start fails, as the link is made before the job
      // runs. running stays as it was.
      auto& list = s[address].disabled_services;
      std::erase(list, unit);
      return true;
    });
    return Emit("", "Created symlink /etc/systemd/system/multi-user.target.wants/kelva.service \u2192 "
                    "/etc/systemd/system/kelva.service.\nJob for kelva.service failed because the control process "
                    "exited with error code.\nSee \"systemctl status kelva.service\" and \"journalctl -xeu "
                    "kelva.service\" for details.\n", 1);
  }
  bool changed = false;
  auto r = UpdateState(h.state_path, h.description, [&](ClusterState& s) {
    auto& node = s[address];
    auto& list = node.disabled_services;
    const bool disabled = std::find(list.begin(), list.end(), unit) != list.end();
    if (verb == "disable") {
      // Returning false leaves the file unwritten, and changed stays false, so a repeated disable
      // prints nothing.
      if (disabled) return false;
      list.push_back(unit);
      changed = true;
      return true;
    }
    // Enabling an enabled unit is no change and stays silent, although the state is still written,
    // which --now needs.
    changed = disabled;
    std::erase(list, unit);
    // Only a stopped node is started, and a fresh start clears drained; a running node keeps its
    // flag.
    if (now && !node.running) {
      node.running = true;
      node.drained = false;
    }
    return true;
  });
  if (!r) return Emit("", "Failed to " + verb + " unit: " + r.error().message + "\n", 1);
  if (now) {
    if (auto s = StartService(h); !s) return Emit("", "Job for kelva.service failed: " + s.error().message + "\n", 1);
  }
  if (!changed) return Emit("", "", 0);
  return Emit("", verb == "disable" ? "Removed /etc/systemd/system/multi-user.target.wants/kelva.service.\n"
                                    : "Created symlink /etc/systemd/system/multi-user.target.wants/kelva.service "
                                      "\u2192 /etc/systemd/system/kelva.service.\n",
              0);
}

}  // namespace

int RunTool(const HostContext& h, const std::string& tool, const std::vector<std::string>& args) {
  if (tool == "nodetool") {
    // Asked once, before the tool runs, so the log and Nodetool agree: a stopdaemon is logged with
    // the database it reached before stopping it.
    const std::string reached = Reached(h);
    LogCall(h, tool, args, reached);
    return Nodetool(h, args, reached);
  }
  // Logged first because Sudo may replace this process and not come back.
  LogCall(h, tool, args);
  if (tool == "cqlsh") return Cqlsh(h, args);
  if (tool == "sudo") return Sudo(h, args);
  if (tool == "systemctl") return Systemctl(h, args);
  return Emit("", "simhost: unknown tool " + tool + "\n", 2);
}

// Starts the node in the shared state only: it runs no service program and leaves disabled
// services alone. An error from UpdateState is passed on by TRY.
Result<void> StartNode(const HostContext& h) {
  const std::string address = h.Node().address;
  TRY(UpdateState(h.state_path, h.description, [&](ClusterState& s) {
    s[address].running = true;
    s[address].drained = false;
    return true;
  }));
  return {};
}

}  // namespace lumadm::simhost
