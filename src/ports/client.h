// The client side of the firewall check: one short exchange per port.
#pragma once

#include <chrono>
#include <span>
#include <string_view>

#include "ports/ports.h"
#include "util/error.h"

namespace lumadm::ports {

// Every wait of the client is bounded, so an unresponsive peer or a silently
// dropping firewall turns into a failed port, never a hang.
struct ClientTimeouts {
  std::chrono::milliseconds connect{2000};
  std::chrono::milliseconds reply{2000};
};

// Sends "ping\n" to address:port over TCP and waits for one reply.
Result<> checkTCPPort(std::string_view address, int port, Reporter& log, const ClientTimeouts& t = {});

// Sends the datagram "ping" to address:port and waits for one reply.
Result<> checkUDPPort(std::string_view address, int port, Reporter& log, const ClientTimeouts& t = {});

// Checks every TCP port, then every UDP port, in list order. A failing port
// does not stop the run; the result is the last failure, if any.
Result<> CheckPorts(std::string_view address, std::span<const int> tcp, std::span<const int> udp,
                    Reporter& log, const ClientTimeouts& t = {});

}  // namespace lumadm::ports
