// Runs a built binary as a child process and collects what it printed.
#pragma once

#include <chrono>
#include <string>
#include <vector>

namespace lumadm::testing {

struct ProcessResult {
  int status = -1;  // exit status; -1 when killed (time-out or signal)
  std::string out;
  std::string err;
  bool timed_out = false;
};

// Runs argv[0] with the process's environment plus `env` ("KEY=value", later
// entries win). The child is killed after `timeout`.
ProcessResult RunProcess(const std::vector<std::string>& argv, const std::vector<std::string>& env = {},
                         std::chrono::seconds timeout = std::chrono::seconds(120));

}  // namespace lumadm::testing
