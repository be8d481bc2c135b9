/*
 * Starts a child process with posix_spawnp, optionally collects its standard output through a
 * pipe, and waits for it to end. RunProcess first prepares the argument array and redirections,
 * then starts the child, reads to end of file and only then reaps it, so a child with much output
 * cannot block on a full pipe. Fd and FileActions release their resources on every return.
 */
#include "migrate/exec/process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

extern char** environ;

namespace lumadm::migrate::exec {

std::string ProcessResult::ExitText() const {
  if (signal != 0) return fmt::format("signal: {}", strsignal(signal));
  return fmt::format("exit status {}", exit_code);
}

namespace {

// Sole owner of a descriptor; -1 means none, which makes Close harmless to repeat.
class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { Close(); }
  int get() const { return fd_; }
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

}  // namespace

Result<ProcessResult> RunProcess(const std::vector<std::string>& argv, Stdio stdio) {
  if (argv.empty() || argv[0].empty()) return Fail("no program to run");
  std::vector<char*> args;
  args.reserve(argv.size() + 1);
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  // The argument array must end in a null pointer. The others point into argv's strings, which
  // outlive the call.
  args.push_back(nullptr);

  FileActions actions;
  int pipe_fds[2] = {-1, -1};
  if (stdio == Stdio::Capture) {
    if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return Failf("unable to create a pipe: {}", strerror(errno));
    posix_spawn_file_actions_addopen(actions.get(), 0, "/dev/null", O_RDONLY, 0);
    // The copy on descriptor 1 does not inherit close-on-exec, so it stays open in the child while
    // both original pipe ends close there.
    posix_spawn_file_actions_adddup2(actions.get(), pipe_fds[1], 1);
    posix_spawn_file_actions_addopen(actions.get(), 2, "/dev/null", O_WRONLY, 0);
  }
  Fd read_end(pipe_fds[0]);
  Fd write_end(pipe_fds[1]);

  pid_t pid = 0;
  int rc = posix_spawnp(&pid, argv[0].c_str(), actions.get(), nullptr, args.data(), environ);
  // The parent's copy must go before the read loop: while it is open, read would never see end of
  // file.
  write_end.Close();
  // posix_spawnp returns the error number itself, so errno is not consulted.
  if (rc != 0) return Failf("unable to run {}: {}", argv[0], strerror(rc));

  ProcessResult result;
  result.pid = pid;
  if (stdio == Stdio::Capture) {
    char buf[65536];
    for (;;) {
      ssize_t n = ::read(read_end.get(), buf, sizeof buf);
      if (n > 0) {
        result.output.append(buf, static_cast<size_t>(n));
      } else if (n == 0) {
        break;
      } else if (errno != EINTR) {
        break;  // the child's end is what matters; waitpid below reports it
      }
    }
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return Failf("unable to wait for {}: {}", argv[0], strerror(errno));
  }
  if (WIFSIGNALED(status)) {
    result.signal = WTERMSIG(status);
  } else {
    result.exit_code = WEXITSTATUS(status);
  }
  return result;
}

}  // namespace lumadm::migrate::exec
