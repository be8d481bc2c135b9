// The texts the real host tools print, built from a cluster description and
// its state. Shapes follow real outputs: a virtual-node or single-token
// "status" listing per datacenter, "gossipinfo" endpoint blocks with version
// numbers, "describecluster" with tabs, "info" with padded keys, sjk mx.
#pragma once

#include <string>

#include "sim/host/description.h"
#include "sim/host/state.h"

namespace lumadm::simhost {

std::string StatusText(const Description& d, const ClusterState& s);
// The local node's block comes first, as lumadm reads the first block as its own.
std::string GossipinfoText(const Description& d, const ClusterState& s);
std::string DescribeclusterText(const Description& d, const ClusterState& s);
std::string InfoText(const Description& d, const SimNode& node);
std::string SjkSpecVersionText(const Description& d);
std::string KeyspacesText();

}  // namespace lumadm::simhost
