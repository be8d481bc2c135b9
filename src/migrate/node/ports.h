// The host ports a node's database listens on, and waiting until nothing
// holds them: a database stopped by `nodetool stopdaemon` (or a deleted
// pod's) keeps them a moment after it answered, and the next one to start
// on the host fails while it does.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "console/spinner.h"
#include "migrate/config/host_config.h"
#include "util/clock.h"
#include "util/error.h"

namespace lumadm::migrate {

inline constexpr std::chrono::seconds kPortsPollInterval{1};
inline constexpr std::chrono::minutes kPortsTimeout{5};

// The ports a node's database holds: the native and storage ports of
// cassandra.yaml (defaults 9042 and 7000) on `address` and JMX on the
// loopback; with `management`, the pod's management API on `address` too.
std::vector<std::pair<std::string, int>> DatabasePorts(const config::Views& views, const std::string& address,
                                                       bool management);

// Polls until none of `ports` takes a connection. On the time-out it says
// "Something still listens on <address:port>: <blocked>" and fails with
// "something still listens on <address:port> 5 minutes <after>".
Result<void> WaitPortsFree(const std::vector<std::pair<std::string, int>>& ports, std::string_view after,
                           std::string_view blocked, console::Spinner& spinner, Clock& clock);

}  // namespace lumadm::migrate
