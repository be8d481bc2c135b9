// lumadm: builds the command tree and runs it with the process arguments.
#include <iostream>
#include <string>
#include <vector>

#include "cli/execute.h"
#include "cmd/root.h"

int main(int argc, char** argv) {
  lumadm::cmd::Streams streams{&std::cin, &std::cout, &std::cerr};
  auto root = lumadm::cmd::NewRootCmd(streams);
  std::vector<std::string> args(argv + 1, argv + argc);
  return lumadm::cli::Execute(*root, args, std::cout, std::cerr);
}
