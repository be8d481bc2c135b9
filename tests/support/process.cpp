/*
 * Runs child programs for tests in two ways. RunProcess, RunProgram and RunShell go through Run,
 * which blocks until util::RunProcess returns and copies its outcome into a ProcessResult.
 * BackgroundProcess forks by itself, sends the child's output to two files and reads them back
 * whole on each look, polling every 20 ms while it waits. Its state hangs on pid_: once Reap has
 * collected the program it is -1, status_ holds the result and signalling does nothing.
 */
#include "tests/support/process.h"

#include <fcntl.h>
#include <sys/prctl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <thread>

#include "tests/support/temp_dir.h"
#include "util/process.h"

namespace lumadm::testing {

namespace {

ProcessResult Run(const std::vector<std::string>& argv, const std::vector<std::string>& env, util::EnvMode mode,
                  std::chrono::seconds timeout) {
  util::ProcessSpec spec{.argv = argv, .env = env, .env_mode = mode};
  spec.err = util::Stream::Capture;
  // Tests read everything a child printed.
  spec.stdout_limit = 256u << 20;
  spec.stderr_limit = 256u << 20;
  spec.timeout = timeout;
  ProcessResult result;
  auto run = util::RunProcess(spec);
  // A run that gives no outcome shows up as status -1 with the reason in err, not as a separate
  // error.
  if (!run) {
    result.err = run.error().message;
    return result;
  }
  result.out = std::move(run->out);
  result.err = std::move(run->err);
  result.timed_out = run->timed_out;
  if (run->signal == 0 && !run->timed_out) result.status = run->exit_code;
  return result;
}

}  // namespace

ProcessResult RunProcess(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                         std::chrono::seconds timeout) {
  return Run(argv, env, util::EnvMode::Inherit, timeout);
}

ProcessResult RunProgram(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                         std::chrono::seconds timeout) {
  return Run(argv, env, util::EnvMode::Replace, timeout);
}

ProcessResult RunShell(const std::string& command, std::chrono::seconds timeout) {
  return Run({"/bin/sh", "-c", command}, {}, util::EnvMode::Inherit, timeout);
}

BackgroundProcess::BackgroundProcess(std::vector<std::string> argv, const std::string& tag,
                                     const std::string& stdin_path) {
  static int seq = 0;
  // The process id keeps the files of test processes running side by side apart, the counter those
  // of programs started by one test.
  std::string base = std::filesystem::temp_directory_path().string() + "/" + tag + "-" + std::to_string(::getpid()) +
                     "-" + std::to_string(seq++);
  out_path_ = base + ".out";
  err_path_ = base + ".err";
  // Everything the child needs is prepared before fork: it may only make
  // plain system calls until exec.
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  const pid_t parent = ::getpid();
  pid_ = ::fork();
  if (pid_ == 0) {
    ::setpgid(0, 0);
    // A test that crashes or is killed by its time limit runs no
    // destructor: its programs (a control plane, real databases) must not
    // outlive it.
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    // The death signal covers only a parent that dies after the prctl call. If it died between the
    // fork and that call, the child already has another parent and leaves by itself.
    if (::getppid() != parent) ::_exit(127);
    int in = ::open(stdin_path.c_str(), O_RDONLY);
    int out = ::open(out_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    int err = ::open(err_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ::dup2(in, 0);
    ::dup2(out, 1);
    ::dup2(err, 2);
    ::execvp(args[0], args.data());
    ::_exit(127);
  }
  ::setpgid(pid_, pid_);
}

BackgroundProcess::~BackgroundProcess() {
  Kill();
  std::error_code ec;
  std::filesystem::remove(out_path_, ec);
  std::filesystem::remove(err_path_, ec);
}

int BackgroundProcess::Wait(std::chrono::seconds limit) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (Reap(false)) return status_;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  Kill();
  return -1;
}

void BackgroundProcess::Signal(int signal) {
  if (pid_ > 0) ::kill(pid_, signal);
}

void BackgroundProcess::Kill() {
  // Without this check a call after the reap would pass -(-1), that is process 1, to kill.
  if (pid_ <= 0) return;
  ::kill(-pid_, SIGKILL);
  Reap(true);
}

std::string BackgroundProcess::Out() const { return ReadFile(out_path_); }
std::string BackgroundProcess::Err() const { return ReadFile(err_path_); }

bool BackgroundProcess::WaitUntil(const std::function<bool()>& seen, std::chrono::seconds limit) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (seen()) return true;
    // The program may have written its last output between the look above and its exit, so one
    // more look decides.
    if (!Running()) return seen();
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

bool BackgroundProcess::WaitForOutput(const std::string& text, std::chrono::seconds limit) {
  return WaitUntil([&] { return Out().find(text) != std::string::npos || Err().find(text) != std::string::npos; },
                   limit);
}

std::string BackgroundProcess::FirstLine(std::chrono::seconds limit) {
  std::string out;
  // The predicate keeps what it read in out, so the line is cut from the very read that held the
  // newline.
  if (!WaitUntil([&] { return (out = Out()).find('\n') != std::string::npos; }, limit)) return "";
  return out.substr(0, out.find('\n'));
}

bool BackgroundProcess::Reap(bool block) {
  if (pid_ <= 0) return true;
  int st = 0;
  pid_t r = ::waitpid(pid_, &st, block ? 0 : WNOHANG);
  if (r == 0) return false;
  // An exit with 3 gives 3; an end by SIGKILL (9) gives 137.
  status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
  ::kill(-pid_, SIGKILL);  // whatever it left behind in its group
  // The system may reuse the id once the program is reaped, so it must not be signalled again.
  pid_ = -1;
  return true;
}

std::string BinaryPath(const std::string& relative) { return std::string(LUMADM_BINARY_DIR) + "/" + relative; }

}  // namespace lumadm::testing
