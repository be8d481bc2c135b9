// Child processes for the host's own tools: run directly (no shell), standard
// input not connected, standard output collected, standard error dropped or
// inherited. The environment of lumadm is passed on unchanged.
#pragma once

#include <string>
#include <vector>

#include "util/error.h"

namespace lumadm::migrate::exec {

struct ProcessResult {
  std::string output;  // everything the child wrote to standard output
  int exit_code = 0;   // valid when signal == 0
  int signal = 0;      // non-zero when the child died of a signal
  pid_t pid = 0;

  bool ok() const { return signal == 0 && exit_code == 0; }
  // "exit status 2" or "signal: Killed": the child's own end, as text.
  std::string ExitText() const;
};

enum class Stdio {
  Capture,  // stdin from /dev/null, stdout collected, stderr dropped
  Inherit,  // all three shared with lumadm (sudo may ask for a password)
};

// Runs argv[0] (looked up in PATH when it holds no "/") with argv. An error is
// returned only when the child could not be started; a child that ran and
// failed is a ProcessResult with a non-zero exit code or signal.
Result<ProcessResult> RunProcess(const std::vector<std::string>& argv, Stdio stdio);

}  // namespace lumadm::migrate::exec
