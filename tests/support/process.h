// Runs a program (usually one this build made) as a child process and
// collects what it printed, or keeps one running in the background.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

namespace lumadm::testing {

struct ProcessResult {
  int status = -1;  // exit status; -1 when killed (time-out or signal)
  std::string out;
  std::string err;
  bool timed_out = false;
};

// Runs argv[0] with the test's environment plus `env` ("KEY=value", later
// entries win). The child is killed after `timeout`.
ProcessResult RunProcess(const std::vector<std::string>& argv, const std::vector<std::string>& env = {},
                         std::chrono::seconds timeout = std::chrono::seconds(120));

// The same with exactly `env` as the child's environment.
ProcessResult RunProgram(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                         std::chrono::seconds timeout = std::chrono::seconds(120));

// A command line run by /bin/sh (pipes, redirections, quoted arguments), with
// the test's environment.
ProcessResult RunShell(const std::string& command, std::chrono::seconds timeout = std::chrono::seconds(120));

// A program running while the test talks to it: started in a process group of
// its own, its output captured in files, always killed and reaped at the end.
class BackgroundProcess {
 public:
  // argv[0] is looked up on PATH; standard input comes from `stdin_path`.
  BackgroundProcess(std::vector<std::string> argv, const std::string& tag, const std::string& stdin_path = "/dev/null");
  ~BackgroundProcess();
  BackgroundProcess(const BackgroundProcess&) = delete;
  BackgroundProcess& operator=(const BackgroundProcess&) = delete;

  // Waits up to the limit for the exit; returns the exit status (128 + the
  // signal for a signalled end), or -1 when it had to be killed (a hang).
  int Wait(std::chrono::seconds limit = std::chrono::seconds(60));
  bool Running() { return pid_ > 0 && !Reap(false); }
  pid_t Pid() const { return pid_; }
  // Sends the signal to the program alone, as a service manager would.
  void Signal(int signal);
  // Kills the whole group and reaps the program.
  void Kill();
  std::string Out() const;
  std::string Err() const;
  // Waits until the standard output or error holds the text; false when the
  // program ended or the limit passed first.
  bool WaitForOutput(const std::string& text, std::chrono::seconds limit = std::chrono::seconds(20));
  // Waits for the first line of standard output and returns it (without its
  // end); empty when the program ended or the limit passed first.
  std::string FirstLine(std::chrono::seconds limit = std::chrono::seconds(20));

 private:
  bool Reap(bool block);
  bool WaitUntil(const std::function<bool()>& seen, std::chrono::seconds limit);
  pid_t pid_ = -1;
  int status_ = -1;
  std::string out_path_, err_path_;
};

// A file this build made, by its path below the build folder ("lumadm",
// "sim/host/simhost").
std::string BinaryPath(const std::string& relative);

}  // namespace lumadm::testing
