// This host's own addresses, for finding its node in the record when no
// database answers on the host (its database was stopped by an earlier run).
#pragma once

#include <chrono>
#include <set>
#include <string>

#include "util/error.h"

namespace lumadm::migrate::exec {

// The variable that replaces the interface lookup: blank- or comma-separated
// addresses. Simulated hosts share one network, so each says which
// addresses are its own; on a real host it stays unset.
inline constexpr const char* kHostAddressesEnv = "LUMADM_HOST_ADDRESSES";

// The addresses of this host's network interfaces (IPv4 and IPv6, loopback
// included), or those of kHostAddressesEnv when it is set.
Result<std::set<std::string>> HostAddresses();

// An IP address in the form HostAddresses gives ("::1", not "0:0:0:0:0:0:0:1");
// other text unchanged.
std::string CanonicalAddress(const std::string& address);

// Whether something accepts TCP connections on address:port. A refused
// connection is false; any other failure to connect (no route, no answer
// within `limit`) is an error, as it says nothing about the port.
Result<bool> Listening(const std::string& address, int port, std::chrono::milliseconds limit);

}  // namespace lumadm::migrate::exec
