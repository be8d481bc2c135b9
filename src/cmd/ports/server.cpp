#include "cmd/ports/server.h"

#include <csignal>

#include "cmd/common/leaf.h"
#include "cmd/ports/reporter.h"
#include "ports/log_queue.h"
#include "ports/server.h"

namespace lumadm::cmd {

namespace {
constexpr std::chrono::milliseconds kStartupFlush{2000};
}  // namespace

Result<> serverOptions::Run() {
  // A client that hangs up, or a closed output, must not end the server.
  std::signal(SIGPIPE, SIG_IGN);

  auto spinner = console::Spinner::Start("Starting ports checking server...");
  ConsoleReporter console;
  // Logging goes through a bounded queue: a log output nobody reads must not
  // stall the checks of every port.
  ports::QueuedReporter log(console);
  ports::Server server(log);

  spinner.UpdateText("Starting TCP listener...");
  for (int port : ports::kTCPPorts) server.startTCPServer(port);
  // A port that could not be opened is reported before the phase ends; a log
  // output nobody reads holds the start back for a moment at most.
  log.Flush(kStartupFlush);
  console::Success("TCP listener started");

  spinner.UpdateText("Starting UDP listener...");
  for (int port : ports::kUDPPorts) server.startUDPServer(port);
  log.Flush(kStartupFlush);
  console::Success("UDP listener started");

  console::Success("Use 'lumadm ports client <host>' on one of the worker nodes to ensure ports are accessible");
  spinner.UpdateText("Listening for connections...");
  server.Serve();  // until the process is stopped from outside
  return {};
}

std::unique_ptr<cli::Command> NewServerCmd(const Streams& streams) {
  return NewLeaf(LeafSpec{
                     .use = "server [flags]",
                     .short_desc = "Start the ports server component for testing the firewall",
                     .example = "\n\t# Start the ports server\n\tlumadm ports server [<args>]\n\t",
                     .silence_errors = true,
                     .silence_usage = true,
                 },
                 std::make_shared<serverOptions>(), streams);
}

}  // namespace lumadm::cmd
