// lumadm: builds the command tree and runs it with the process arguments.
#include <iostream>
#include <string>
#include <vector>

#include "cli/execute.h"
#include "cmd/root.h"
#include "console/output.h"
#include "console/spinner.h"
#include "http/name_services.h"
#include "util/secret_env.h"

int main(int argc, char** argv) {
  // Before anything runs: no child of lumadm inherits its passwords.
  lumadm::util::HoldSecretVariables();
  lumadm::http::UseBuiltInNameServices();
  lumadm::cmd::Streams streams{&std::cin, &std::cout};
  auto root = lumadm::cmd::NewRootCmd(streams);
  std::vector<std::string> args(argv + 1, argv + argc);
  int status = lumadm::cli::Execute(*root, args, std::cout, std::cerr, lumadm::console::FinishSpinnerLine);
  // A spinner still running keeps its last frame; the prompt goes below it.
  lumadm::console::FinishSpinnerLine();
  lumadm::console::StopSpinners();
  return status;
}
