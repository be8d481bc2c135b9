// Runs a program (usually one this build made) as a child process and
// collects what it printed.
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

// Runs argv[0] with the test's environment plus `env` ("KEY=value", later
// entries win). The child is killed after `timeout`.
ProcessResult RunProcess(const std::vector<std::string>& argv, const std::vector<std::string>& env = {},
                         std::chrono::seconds timeout = std::chrono::seconds(120));

// The same with exactly `env` as the child's environment.
ProcessResult RunProgram(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                         std::chrono::seconds timeout = std::chrono::seconds(120));

// A file this build made, by its path below the build folder ("lumadm",
// "sim/host/simhost").
std::string BinaryPath(const std::string& relative);

}  // namespace lumadm::testing
