/*
 * Builds the client command and runs the port check against one server. The command is assembled
 * by hand because it needs a positional address, which its run callback checks before passing it
 * to clientOptions::Run. Progress goes to the console through ConsoleReporter.
 */
#include "cmd/ports/client.h"

#include "cmd/common/connection_flags.h"
#include "cmd/ports/reporter.h"
#include "ports/client.h"

namespace lumadm::cmd {

Result<> clientOptions::Run(std::string_view address) {
  ConsoleReporter log;
  if (auto r = ports::CheckPorts(address, ports::kTCPPorts, ports::kUDPPorts, log); !r) {
    return FailWrap("At least one port couldn't be checked successfully", r.error());
  }
  console::diag::Info("All ports checked successfully");
  return {};
}

std::unique_ptr<cli::Command> NewClientCmd(const Streams& streams) {
  auto options = std::make_shared<clientOptions>();
  options->streams = streams;
  auto cmd = std::make_unique<cli::Command>("client <server address> [flags]",
                                            "test that ports are open between the client and server");
  cmd->example = "\n\t# check the status of the ports against the port server\n\tlumadm ports client <server address>\n\n\t";
  cmd->silence_usage = true;
  // Accepted like everywhere else; the check needs no cluster.
  AddConnectionFlags(cmd->Flags(), &options->conn);
  // The callback holds a plain pointer, taken before options is moved away. Keep hands the
  // ownership to the command, so the options live as long as the callback that uses them.
  cmd->run = [o = options.get()](cli::Command&, const std::vector<std::string>& args) -> Result<> {
    if (args.size() != 1) return Fail("expected exactly one argument, the server to check ports against");
    return o->Run(args[0]);
  };
  cmd->Keep(std::move(options));
  return cmd;
}

}  // namespace lumadm::cmd
