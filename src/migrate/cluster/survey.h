// Reading the running cluster's own tool output, and the checks that decide
// whether it can be imported. Pure functions: the driver runs the tools.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "apis/cluster_config.h"
#include "util/error.h"

namespace lumadm::migrate {

struct GossipInfo {
  std::string datacenter;
  std::string server_type;     // "kelva" or "cassandra"; empty when gossip told neither
  std::string server_version;
  std::string native_transport_address;
};

// Reads the local node's block of `nodetool gossipinfo`. A KELVA state whose
// JSON is unreadable or lacks "kelva_version" is an error.
Result<GossipInfo> ParseGossipInfo(std::string_view output);

// The cluster name from `nodetool describecluster`: everything after "Name: "
// on the second line, colons included.
Result<std::string> ParseClusterName(std::string_view output);

// The major Java version from `nodetool sjk mx ... -f SpecVersion`: 8 for
// "1.8", the number itself from 2 on, -1 (no error) for other 1.x versions.
Result<int> ParseJavaSpecVersion(std::string_view output);

// Only KELVA 6.8.25 and later 6.8 releases can be imported.
Result<void> ValidateServerVersion(std::string_view server_type, std::string_view server_version);

// Sets each node's Kubernetes node from the InternalIP address map.
void AssignKubeNodes(std::vector<apis::NodeInfo>& nodes, const std::map<std::string, std::string>& address_map);

// Every node must run on a Kubernetes node; the error lists the addresses
// without one in ring order.
Result<void> ValidateKubeNodes(const std::vector<apis::NodeInfo>& nodes);

}  // namespace lumadm::migrate
