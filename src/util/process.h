// Child processes: the one way lumadm runs another program (credential
// plugins, the database host's tools, helm). The program is started directly
// with its argument vector, never through a shell, so no argument is ever
// interpreted. Output is captured up to a size bound, and a time limit kills a
// child that does not end.
//
//   util::ProcessSpec spec{.argv = {"nodetool", "status"}};
//   auto run = TRY(util::RunProcess(spec));
//   if (!run.ok()) return Fail(run.ExitText());   // "exit status 1"
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "util/error.h"

namespace lumadm::util {

enum class EnvMode {
  Inherit,  // lumadm's environment, then `env` on top (same name: `env` wins)
  Replace,  // only `env`
};

enum class Stream {
  Capture,  // collected into ProcessResult (standard input: `stdin_data`)
  Inherit,  // shared with lumadm (a terminal prompt reaches the user)
  Null,     // /dev/null
};

struct ProcessSpec {
  // argv[0] is the program: a path, or a bare name looked up in PATH.
  std::vector<std::string> argv;
  std::vector<std::string> env;  // "NAME=value"
  EnvMode env_mode = EnvMode::Inherit;

  Stream in = Stream::Null;  // Capture: the child reads `stdin_data`, then end of file
  std::string stdin_data;
  Stream out = Stream::Capture;
  Stream err = Stream::Null;

  // What is kept of each captured stream: the first `stdout_limit` bytes of
  // standard output and the last `stderr_limit` bytes of standard error (the
  // end of a diagnostic says what went wrong). Beyond that the child's output
  // is read and dropped, so a chatty child never blocks.
  size_t stdout_limit = 8u << 20;
  size_t stderr_limit = 64u << 10;

  // Zero: no limit. On expiry the child is killed (SIGKILL) and the result
  // says `timed_out`.
  std::chrono::milliseconds timeout{0};

  // The child leads a process group of its own, so the time limit kills its
  // children with it. While it runs, a SIGINT, SIGTERM or SIGHUP that ends
  // lumadm is passed on to that group first, as the terminal would have done.
  bool own_group = false;
};

struct ProcessResult {
  std::string out;  // captured standard output (see stdout_limit)
  std::string err;  // captured standard error (its tail, see stderr_limit)
  bool out_truncated = false;
  bool err_truncated = false;
  int exit_code = 0;  // valid when signal == 0
  int signal = 0;     // non-zero when the child died of a signal
  bool timed_out = false;
  std::chrono::milliseconds time_limit{0};  // the limit that ran out, when timed_out
  pid_t pid = 0;

  bool ok() const { return signal == 0 && exit_code == 0; }
  // How the child ended: "exit status 2", "signal: Killed", or
  // "timed out after 30s: signal: Killed".
  std::string ExitText() const;
};

// Starts the program, feeds and drains its streams, and waits for it to end
// (or for the time limit). An error is returned only when the child could not
// be run at all ("unable to run PROGRAM: ..."); a child that ran and failed is
// a ProcessResult that is not ok(). Output written by the child's own children
// after it ended is not waited for.
Result<ProcessResult> RunProcess(const ProcessSpec& spec);

// The start failed because the program does not exist (not in PATH, or no
// such file).
bool IsProgramNotFound(const Error& e);

}  // namespace lumadm::util
