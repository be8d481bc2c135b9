#include "tests/support/process.h"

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

std::string BinaryPath(const std::string& relative) { return std::string(LUMADM_BINARY_DIR) + "/" + relative; }

}  // namespace lumadm::testing
