// What the simulated cluster remembers between tool runs: which nodes run,
// which were drained, which services were disabled on which host. One JSON
// file per cluster, shared by all its hosts, changed under an exclusive lock.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "sim/host/description.h"
#include "util/error.h"

namespace lumadm::simhost {

struct NodeState {
  bool running = true;
  bool drained = false;
  std::vector<std::string> disabled_services;
};

using ClusterState = std::map<std::string, NodeState>;  // by node address

// The state as the description starts it: nodes whose state begins with "D" are down.
ClusterState InitialState(const Description& d);

// Reads the state file (or the initial state when it is absent), lets change
// edit it, and writes it back when change returns true. Holds the lock all along.
Result<ClusterState> UpdateState(const std::string& path, const Description& d,
                                 const std::function<bool(ClusterState&)>& change);

inline Result<ClusterState> ReadState(const std::string& path, const Description& d) {
  return UpdateState(path, d, [](ClusterState&) { return false; });
}

}  // namespace lumadm::simhost
