// The server side of the firewall check: a TCP line echo and a UDP datagram
// echo on each port, served by one event loop so that many connections, idle
// or hostile, cost memory in proportion to what they send and never a thread.
#pragma once

#include <cstddef>
#include <memory>
#include <vector>

#include "ports/ports.h"

namespace lumadm::ports {

struct ServerLimits {
  // Longest line, line feed included; a longer one closes its connection.
  size_t max_line = 64 * 1024;
  // Open TCP connections; at the limit the least recently active one is
  // closed to make room, so idle clients cannot lock out a new one. Also
  // kept below the process's file limit.
  size_t max_connections = 10000;
  // Bytes held for all connections together (partial lines, unsent replies);
  // a connection that grows the total beyond it is closed.
  size_t buffer_budget = 64 * 1024 * 1024;
};

class Server {
 public:
  explicit Server(Reporter& log, ServerLimits limits = {});
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Open a listener on every local address. A port that cannot be opened is
  // logged and stays unserved; the others are not affected. Port 0 picks a
  // free port (tests).
  void startTCPServer(int port);
  void startUDPServer(int port);

  // Serves the opened ports until Stop is called (from any thread).
  void Serve();
  void Stop();

  // The ports actually being served, in the order they were opened.
  std::vector<int> TCPPorts() const;
  std::vector<int> UDPPorts() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace lumadm::ports
