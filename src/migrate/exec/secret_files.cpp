/*
 * Keeps credentials on disk while a tool run needs them, and builds the text of two kinds of
 * credential file. Creating a SecretDir clears folders of dead runs, installs signal handlers and
 * makes a folder named for this process; Write adds files to it, and the destructor removes it.
 * Paths are also recorded in a global table of fixed size, from which the signal handler deletes
 * them, since a fatal signal runs no destructors. JmxPasswordFile and CqlshrcFile touch no disk:
 * they return text that a caller can pass to Write.
 */
#include "migrate/exec/secret_files.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <vector>

namespace lumadm::migrate::exec {

namespace {

// The secret files that exist right now, for the signal handler: fixed
// buffers it can read without allocating. A slot is in use while its path
// is not empty.
constexpr size_t kSlots = 16;
constexpr size_t kPathMax = 4096;
struct Slot {
  std::atomic<bool> used{false};
  char path[kPathMax];
  bool is_dir = false;
};
Slot g_slots[kSlots];
std::mutex g_slots_mu;

// Copies the path into the first free slot and returns its index, or -1 when the path does not fit
// or no slot is free.
int track(const std::string& path, bool is_dir) {
  std::lock_guard lock(g_slots_mu);
  if (path.size() >= kPathMax) return -1;
  for (size_t i = 0; i < kSlots; ++i) {
    if (g_slots[i].used.load()) continue;
    std::memcpy(g_slots[i].path, path.c_str(), path.size() + 1);
    g_slots[i].is_dir = is_dir;
    // Set last, so a handler that interrupts the copy sees a free slot and not half a path.
    g_slots[i].used.store(true);
    return static_cast<int>(i);
  }
  return -1;
}

// Forgets the folder and every file in it.
void untrack(const std::string& dir) {
  std::lock_guard lock(g_slots_mu);
  // The slash keeps siblings out: for "/tmp/a", "/tmp/a/x" matches but "/tmp/ab/x" does not.
  std::string inside = dir + "/";
  for (auto& slot : g_slots) {
    if (slot.used.load() && (dir == slot.path || std::string_view(slot.path).starts_with(inside))) {
      slot.used.store(false);
    }
  }
}

// Removes the files first, then their folders; then the signal does what it
// would have done, so the exit status is the usual one.
void removeSecretsAndDie(int sig) {
  // Takes no lock, since the interrupted thread may hold it and could then never release it.
  // Folders wait for the second pass because rmdir refuses one that still has files.
  for (int pass = 0; pass < 2; ++pass) {
    for (auto& slot : g_slots) {
      if (!slot.used.load() || slot.is_dir != (pass == 1)) continue;
      if (slot.is_dir) {
        ::rmdir(slot.path);
      } else {
        ::unlink(slot.path);
      }
    }
  }
  ::signal(sig, SIG_DFL);
  ::raise(sig);
}

void installHandlers() {
  static std::once_flag once;
  std::call_once(once, [] {
    for (int sig : {SIGINT, SIGTERM, SIGHUP}) {
      struct sigaction old {};
      ::sigaction(sig, nullptr, &old);
      if (old.sa_handler == SIG_IGN) continue;  // e.g. started with nohup: keep ignoring
      struct sigaction sa {};
      sa.sa_handler = removeSecretsAndDie;
      sigemptyset(&sa.sa_mask);
      // All three are blocked while the handler runs, so a second one cannot cut the removal
      // short, and the signal raised at its end takes effect once it returns.
      for (int s : {SIGINT, SIGTERM, SIGHUP}) sigaddset(&sa.sa_mask, s);
      ::sigaction(sig, &sa, nullptr);
    }
  });
}

constexpr std::string_view kPrefix = "lumadm-";

// A folder "lumadm-<pid>-XXXXXX" of ours whose run no longer exists was left
// by a run that was killed outright: its credentials are removed now.
void removeLeftovers(const std::string& base) {
  DIR* d = ::opendir(base.c_str());
  if (d == nullptr) return;
  // Collected first and deleted after closedir, so the listing does not change while it is being
  // read.
  std::vector<std::string> stale;
  while (dirent* e = ::readdir(d)) {
    std::string_view n = e->d_name;
    if (!n.starts_with(kPrefix)) continue;
    std::string_view rest = n.substr(kPrefix.size());
    size_t dash = rest.find('-');
    if (dash == std::string_view::npos || dash == 0) continue;
    // For "lumadm-4321-Ab12Cd", rest is "4321-Ab12Cd", dash is 4 and the pid text is "4321".
    std::string pid_text(rest.substr(0, dash));
    // Nine digits at most, so the conversion cannot overflow.
    if (pid_text.find_first_not_of("0123456789") != std::string::npos || pid_text.size() > 9) continue;
    pid_t pid = static_cast<pid_t>(std::stol(pid_text));
    // Signal 0 only tests for the process. ESRCH alone means it is gone; EPERM means it runs under
    // another user, so the folder stays.
    if (pid == ::getpid() || ::kill(pid, 0) == 0 || errno != ESRCH) continue;
    std::string path = base + "/" + std::string(n);
    struct stat st {};
    // lstat does not follow links, so a symbolic link with a matching name is passed over.
    if (::lstat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid()) continue;
    stale.push_back(path);
  }
  ::closedir(d);
  for (const auto& path : stale) {
    if (DIR* sd = ::opendir(path.c_str())) {
      while (dirent* e = ::readdir(sd)) {
        std::string_view n = e->d_name;
        if (n != "." && n != "..") ::unlink((path + "/" + std::string(n)).c_str());
      }
      ::closedir(sd);
    }
    ::rmdir(path.c_str());
  }
}

}  // namespace

void RemoveStaleSecretDirs() { removeLeftovers(util::TempDir::Base()); }

Result<SecretDir> SecretDir::Create() {
  removeLeftovers(util::TempDir::Base());
  installHandlers();
  util::TempDir dir = TRY(util::TempDir::Make(fmt::format("{}{}-", kPrefix, ::getpid())));
  track(dir.path(), true);
  return SecretDir(std::move(dir));
}

SecretDir::~SecretDir() {
  if (dir_.path().empty()) return;  // moved from
  // Copied because untrack needs the path after Remove. Untracking comes last, so a signal during
  // the removal still finds the entries.
  const std::string path = dir_.path();
  dir_.Remove();
  untrack(path);
}

Result<std::string> SecretDir::Write(std::string_view name, std::string_view content) {
  std::string file = path() + "/" + std::string(name);
  // Tracked before it exists, so a signal in between cannot leave it behind.
  track(file, false);
  // O_EXCL makes a second Write of the same name fail instead of overwriting, and O_CLOEXEC keeps
  // the descriptor out of programs this process executes.
  int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return Failf("unable to create {}: {}", file, strerror(errno));
  size_t done = 0;
  while (done < content.size()) {
    // One call may take only part of the content: if 60 of 100 bytes are written, done becomes 60
    // and the next call offers the other 40.
    ssize_t n = ::write(fd, content.data() + done, content.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      int err = errno;
      ::close(fd);
      return Failf("unable to write {}: {}", file, strerror(err));
    }
    done += static_cast<size_t>(n);
  }
  if (::close(fd) != 0) return Failf("unable to write {}: {}", file, strerror(errno));
  return file;
}

namespace {
bool HasSpace(std::string_view s) {
  for (char c : s) {
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f') return true;
  }
  return false;
}
bool HasLineBreak(std::string_view s) { return s.find_first_of("\r\n") != std::string_view::npos; }
bool HasOuterBlank(std::string_view s) {
  auto blank = [](char c) { return c == ' ' || c == '\t'; };
  return !s.empty() && (blank(s.front()) || blank(s.back()));
}
}  // namespace

Result<std::string> JmxPasswordFile(std::string_view user, std::string_view password) {
  // The messages here and in CqlshrcFile name the broken rule but not the value, so no password
  // ends up in an error text.
  if (HasSpace(user)) return Fail("the JMX user name contains white space, which nodetool's password file cannot hold");
  if (password.empty()) return Fail("the JMX password is empty, which nodetool's password file cannot hold");
  if (HasSpace(password)) return Fail("the JMX password contains white space, which nodetool's password file cannot hold");
  return fmt::format("{} {}\n", user, password);
}

Result<std::string> CqlshrcFile(std::string_view user, std::string_view password, std::string_view user_settings) {
  if (HasLineBreak(user) || HasOuterBlank(user)) {
    return Fail("the database user name contains a line break or leading or trailing blanks, which a cqlshrc file cannot hold");
  }
  if (HasLineBreak(password) || HasOuterBlank(password)) {
    return Fail("the database password contains a line break or leading or trailing blanks, which a cqlshrc file cannot hold");
  }
  const std::string login = fmt::format("username = {}\npassword = {}\n", user, password);
  if (user_settings.empty()) return "[authentication]\n" + login;

  // The INI reader of cqlsh: "[section]" headers, "key = value" or
  // "key: value" (keys without case), comment lines starting with "#" or ";",
  // and indented lines continuing the value above.
  auto trim = [](std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
    return s;
  };
  auto lower = [](std::string_view s) {
    std::string out(s);
    for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
  };
  std::string out;
  // in_auth follows the section being read, auth_seen records that the login has been written, and
  // dropping marks that the last key was removed, so its indented lines go too.
  bool in_auth = false, auth_seen = false, dropping = false;
  size_t start = 0;
  while (start < user_settings.size()) {
    size_t nl = user_settings.find('\n', start);
    std::string_view line = user_settings.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
    start = nl == std::string_view::npos ? user_settings.size() : nl + 1;
    std::string_view t = trim(line);
    const bool continuation = !line.empty() && (line.front() == ' ' || line.front() == '\t') && !t.empty();
    if (continuation && dropping) continue;
    dropping = false;
    if (!continuation && t.starts_with("[") && t.ends_with("]")) {
      in_auth = t == "[authentication]";
      out.append(line).append("\n");
      // One section of that name only: the reader refuses a second one.
      if (in_auth && !auth_seen) out += login;
      auth_seen = auth_seen || in_auth;
      continue;
    }
    if (in_auth && !continuation && !t.empty() && t.front() != '#' && t.front() != ';') {
      // "Password : x" gives the key "password"; a line with neither sign is taken whole.
      std::string key = lower(trim(t.substr(0, t.find_first_of("=:"))));
      if (key == "username" || key == "password") {
        dropping = true;
        continue;
      }
    }
    // The line is copied untrimmed, because its indentation decides whether it continues the value
    // above.
    out.append(line).append("\n");
  }
  if (!auth_seen) out += "\n[authentication]\n" + login;
  return out;
}

}  // namespace lumadm::migrate::exec
