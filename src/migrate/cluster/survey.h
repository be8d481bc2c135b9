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
  // Where clients reach the node: NATIVE_TRANSPORT_ADDRESS, else the address
  // of NATIVE_ADDRESS_AND_PORT, else RPC_ADDRESS (releases differ in which
  // they gossip); empty when the block has none of them.
  std::string native_transport_address;
};

// The gossip keys a node's client address is read from, in that order.
inline constexpr std::string_view kNativeAddressKeys = "NATIVE_TRANSPORT_ADDRESS, NATIVE_ADDRESS_AND_PORT or RPC_ADDRESS";

// Reads the local node's block of `nodetool gossipinfo`: the one whose
// HOST_ID is `host_id` (from `nodetool info`), as the tool sorts the blocks
// by address and need not print the local one first. No such block, or a
// KELVA state whose JSON is unreadable or lacks "kelva_version", is an error.
Result<GossipInfo> ParseGossipInfo(std::string_view output, std::string_view host_id);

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
