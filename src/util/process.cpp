/*
 * Starts a child with posix_spawnp, then runs one loop that looks for its end, enforces the time
 * limit and moves bytes through the pipes. The parent's pipe ends are non-blocking, so feeding
 * input and draining output each do what they can and return to the loop, and neither holds up the
 * other. The loop ends with the child, not with end of file on the pipes; a last drain picks up
 * what is left. Children that lead their own group are also entered in a global table, which a
 * signal handler reads to pass a terminating signal on.
 */
#include "util/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>

extern char** environ;

namespace lumadm::util {

namespace {

constexpr const char* kProgramNotFound = "ProgramNotFound";

// The running children that lead a group of their own (own_group), for the
// signal handler below; a few run at once at most.
constexpr size_t kGroupSlots = 32;
// 0 marks a free slot. Atomic because the handler may read a slot while a thread claims or clears
// it.
std::atomic<pid_t> g_groups[kGroupSlots];
constexpr int kPassedOn[] = {SIGINT, SIGTERM, SIGHUP};
struct sigaction g_before[3];

// Passes the signal on to the children's groups, then lets it do what it did
// before (the default ends lumadm with the usual status).
void PassOnAndRepeat(int sig) {
  for (auto& g : g_groups)
    if (pid_t p = g.load(); p > 0) ::kill(-p, sig);
  // The signal stays blocked while its handler runs, so the raise takes effect only on return,
  // when the earlier action is back in place.
  for (size_t i = 0; i < std::size(kPassedOn); ++i)
    if (kPassedOn[i] == sig) ::sigaction(sig, &g_before[i], nullptr);
  ::raise(sig);
}

void InstallPassOn() {
  // A second round would save PassOnAndRepeat itself as the earlier action, and the raised signal
  // would then come back to it without end.
  static std::once_flag once;
  std::call_once(once, [] {
    for (size_t i = 0; i < std::size(kPassedOn); ++i) {
      ::sigaction(kPassedOn[i], nullptr, &g_before[i]);
      if (g_before[i].sa_handler == SIG_IGN) continue;  // started with nohup: keep ignoring
      struct sigaction sa {};
      sa.sa_handler = PassOnAndRepeat;
      sigemptyset(&sa.sa_mask);
      ::sigaction(kPassedOn[i], &sa, nullptr);
    }
  });
}

// Holds a slot of g_groups for one child while it runs.
class GroupSlot {
 public:
  explicit GroupSlot(pid_t pid) {
    for (auto& g : g_groups) {
      // Set afresh for each slot, since a failed exchange overwrites it with the pid found there.
      pid_t empty = 0;
      if (g.compare_exchange_strong(empty, pid)) {
        slot_ = &g;
        return;
      }
    }
  }
  ~GroupSlot() {
    if (slot_) slot_->store(0);
  }
  GroupSlot(const GroupSlot&) = delete;
  GroupSlot& operator=(const GroupSlot&) = delete;

 private:
  std::atomic<pid_t>* slot_ = nullptr;
};

// Owns one descriptor, or none when it is -1. Copying is barred because two owners would close the
// same number twice, the second time perhaps a descriptor opened since.
class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { Close(); }
  int get() const { return fd_; }
  bool open() const { return fd_ >= 0; }
  void Reset(int fd) {
    Close();
    fd_ = fd;
  }
  void Close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_;
};

class FileActions {
 public:
  FileActions() { posix_spawn_file_actions_init(&a_); }
  ~FileActions() { posix_spawn_file_actions_destroy(&a_); }
  posix_spawn_file_actions_t* get() { return &a_; }

 private:
  posix_spawn_file_actions_t a_;
};

class SpawnAttr {
 public:
  SpawnAttr() { posix_spawnattr_init(&a_); }
  ~SpawnAttr() { posix_spawnattr_destroy(&a_); }
  posix_spawnattr_t* get() { return &a_; }

 private:
  posix_spawnattr_t a_;
};

// An entry without "=" counts as a name in full.
std::string_view EnvName(std::string_view entry) { return entry.substr(0, entry.find('=')); }

// Inherited entries that spec.env names again are left out, so the child does not get both the old
// and the new value.
std::vector<std::string> BuildEnv(const ProcessSpec& spec) {
  std::vector<std::string> env;
  if (spec.env_mode == EnvMode::Inherit) {
    for (char** e = environ; *e != nullptr; ++e) {
      std::string_view entry(*e);
      bool overridden = std::any_of(spec.env.begin(), spec.env.end(),
                                    [&](const std::string& x) { return EnvName(x) == EnvName(entry); });
      if (!overridden) env.emplace_back(entry);
    }
  }
  env.insert(env.end(), spec.env.begin(), spec.env.end());
  return env;
}

// Pipe ends that lumadm keeps are non-blocking, so output left in a pipe can
// be drained after the child ended without waiting on its own children.
Result<void> MakePipe(Fd& parent, Fd& child, bool parent_reads) {
  int fds[2];
  // Close-on-exec keeps these numbers out of the child; the copy dup2 makes on 0, 1 or 2 lacks the
  // flag and survives.
  if (::pipe2(fds, O_CLOEXEC) != 0) return Failf("unable to create a pipe: {}", std::strerror(errno));
  parent.Reset(parent_reads ? fds[0] : fds[1]);
  child.Reset(parent_reads ? fds[1] : fds[0]);
  ::fcntl(parent.get(), F_SETFL, ::fcntl(parent.get(), F_GETFL) | O_NONBLOCK);
  return {};
}

// Reads what the pipe holds now; closes it at end of file.
void Drain(Fd& fd, std::string& into, size_t limit, bool keep_tail, bool& truncated) {
  char buf[65536];
  while (fd.open()) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n > 0) {
      if (keep_tail) {
        into.append(buf, size_t(n));
        // Cutting only past twice the limit plus one buffer saves moving the tail at each read.
        // With 64 KiB kept, the text may grow to 192 KiB before it falls back to 64; RunProcess
        // makes the final cut.
        if (into.size() > 2 * limit + sizeof buf) {
          into.erase(0, into.size() - limit);
          truncated = true;
        }
      } else {
        // The min keeps the subtraction from wrapping below zero. At the limit room is 0, and
        // further bytes are read but not kept.
        size_t room = limit - std::min(limit, into.size());
        into.append(buf, std::min(room, size_t(n)));
        if (size_t(n) > room) truncated = true;
      }
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
    fd.Close();  // end of file, or an error that ends the stream all the same
  }
}

// Writes the next part of the input; closes the pipe when all is written or
// the child stopped reading. SIGPIPE is held back so a child that exits
// without reading cannot kill lumadm.
void Feed(Fd& fd, std::string_view data, size_t& written) {
  sigset_t pipe_set, old_set, pending;
  sigemptyset(&pipe_set);
  sigaddset(&pipe_set, SIGPIPE);
  sigpending(&pending);
  // A SIGPIPE that was already waiting was not caused here and must not be swallowed below.
  bool was_pending = sigismember(&pending, SIGPIPE) == 1;
  pthread_sigmask(SIG_BLOCK, &pipe_set, &old_set);
  while (fd.open() && written < data.size()) {
    ssize_t n = ::write(fd.get(), data.data() + written, data.size() - written);
    if (n > 0) {
      written += size_t(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
    fd.Close();  // EPIPE: the child is done reading
  }
  if (fd.open() && written == data.size()) fd.Close();
  if (!was_pending) {
    sigpending(&pending);
    // A SIGPIPE from the writes above has to be taken out before the old mask returns, or it would
    // be delivered then. The zero time-out keeps the wait from blocking.
    if (sigismember(&pending, SIGPIPE) == 1) {
      timespec zero{};
      sigtimedwait(&pipe_set, nullptr, &zero);
    }
  }
  pthread_sigmask(SIG_SETMASK, &old_set, nullptr);
}

std::string DurationText(std::chrono::milliseconds d) {
  if (d.count() % 1000 == 0) return fmt::format("{}s", d.count() / 1000);
  return fmt::format("{}ms", d.count());
}

}  // namespace

std::string ProcessResult::ExitText() const {
  std::string end = signal != 0 ? fmt::format("signal: {}", strsignal(signal)) : fmt::format("exit status {}", exit_code);
  if (timed_out) return fmt::format("timed out after {}: {}", DurationText(time_limit), end);
  return end;
}

bool IsProgramNotFound(const Error& e) { return e.reason == kProgramNotFound; }

Result<ProcessResult> RunProcess(const ProcessSpec& spec) {
  if (spec.argv.empty() || spec.argv[0].empty()) return Fail("no program to run");
  std::vector<char*> args;
  args.reserve(spec.argv.size() + 1);
  for (const auto& a : spec.argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  std::vector<std::string> env = BuildEnv(spec);
  std::vector<char*> envp;
  envp.reserve(env.size() + 1);
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);

  FileActions actions;
  Fd in_parent, in_child, out_parent, out_child, err_parent, err_child;
  auto setup = [&](Stream mode, int target, Fd& parent, Fd& child, bool parent_reads) -> Result<void> {
    switch (mode) {
      case Stream::Capture:
        TRY(MakePipe(parent, child, parent_reads));
        posix_spawn_file_actions_adddup2(actions.get(), child.get(), target);
        break;
      case Stream::Null:
        posix_spawn_file_actions_addopen(actions.get(), target, "/dev/null", target == 0 ? O_RDONLY : O_WRONLY, 0);
        break;
      case Stream::Inherit:
        break;
    }
    return {};
  };
  TRY(setup(spec.in, 0, in_parent, in_child, false));
  TRY(setup(spec.out, 1, out_parent, out_child, true));
  TRY(setup(spec.err, 2, err_parent, err_child, true));

  // The child starts with no blocked signals and SIGPIPE at its default,
  // whatever lumadm itself does with them.
  SpawnAttr attr;
  sigset_t none, pipe_set;
  sigemptyset(&none);
  sigemptyset(&pipe_set);
  sigaddset(&pipe_set, SIGPIPE);
  posix_spawnattr_setsigmask(attr.get(), &none);
  posix_spawnattr_setsigdefault(attr.get(), &pipe_set);
  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  if (spec.own_group) {
    InstallPassOn();
    // Group 0 means the child's own pid becomes the group's number, which is why a kill of -pid
    // reaches the whole group.
    posix_spawnattr_setpgroup(attr.get(), 0);
    flags |= POSIX_SPAWN_SETPGROUP;
  }
  posix_spawnattr_setflags(attr.get(), flags);

  pid_t pid = 0;
  int rc = posix_spawnp(&pid, spec.argv[0].c_str(), actions.get(), attr.get(), args.data(), envp.data());
  // While lumadm held the child's write ends, its reads would never meet end of file; while it
  // held the read end of the input, a child that quit would not give EPIPE.
  in_child.Close();
  out_child.Close();
  err_child.Close();
  if (rc != 0) {
    Error e{fmt::format("unable to run {}: {}", spec.argv[0], std::strerror(rc))};
    if (rc == ENOENT) e.reason = kProgramNotFound;
    return Fail(std::move(e));
  }

  ProcessResult result;
  result.pid = pid;
  std::optional<GroupSlot> group;
  if (spec.own_group) group.emplace(pid);
  // Becomes readable when the child ends, which wakes poll even if no pipe stirs. Where the kernel
  // lacks the call it gives -1 and the Fd stays closed.
  Fd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
  size_t written = 0;
  if (spec.in == Stream::Capture && spec.stdin_data.empty()) in_parent.Close();
  auto deadline = std::chrono::steady_clock::now() + spec.timeout;
  int status = 0;
  bool exited = false;
  auto drain_all = [&] {
    Drain(out_parent, result.out, spec.stdout_limit, false, result.out_truncated);
    Drain(err_parent, result.err, spec.stderr_limit, true, result.err_truncated);
  };

  while (!exited) {
    pid_t w = ::waitpid(pid, &status, WNOHANG);
    if (w == pid) {
      exited = true;
      break;
    }
    if (w < 0 && errno != EINTR) return Failf("unable to wait for {}: {}", spec.argv[0], std::strerror(errno));

    int wait_ms = -1;
    if (spec.timeout.count() > 0) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) {
        ::kill(spec.own_group ? -pid : pid, SIGKILL);
        result.timed_out = true;
        result.time_limit = spec.timeout;
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        exited = true;
        break;
      }
      // The cast dropped part of a millisecond; one more makes poll wake after the deadline rather
      // than just before. The cap keeps the value within an int.
      wait_ms = static_cast<int>(std::min<long long>(left.count() + 1, 1 << 30));
    }
    // Without a process descriptor the end of the child is noticed by
    // looking again every few milliseconds.
    if (!pidfd.open()) wait_ms = wait_ms < 0 ? 20 : std::min(wait_ms, 20);

    std::vector<pollfd> fds;
    auto watch = [&](Fd& fd, short events) {
      // A pipe at end of file would be reported at once each time and the loop would spin, so
      // closed ends are left out.
      if (fd.open()) fds.push_back({fd.get(), events, 0});
    };
    watch(in_parent, POLLOUT);
    watch(out_parent, POLLIN);
    watch(err_parent, POLLIN);
    watch(pidfd, POLLIN);
    int n = ::poll(fds.data(), fds.size(), wait_ms);
    if (n < 0 && errno != EINTR) return Failf("unable to wait for {}: {}", spec.argv[0], std::strerror(errno));
    // Which descriptors are ready need not be looked at, since calls on an idle pipe return at
    // once.
    if (in_parent.open()) Feed(in_parent, spec.stdin_data, written);
    drain_all();
  }
  // Output written between the last drain and the child's end is still in the pipe.
  drain_all();
  if (result.err.size() > spec.stderr_limit) {
    result.err.erase(0, result.err.size() - spec.stderr_limit);
    result.err_truncated = true;
  }
  if (WIFSIGNALED(status)) {
    result.signal = WTERMSIG(status);
  } else {
    result.exit_code = WEXITSTATUS(status);
  }
  return result;
}

}  // namespace lumadm::util
