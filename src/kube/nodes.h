// Kubernetes Nodes as the import needs them.
#pragma once

#include <map>
#include <string>

#include <nlohmann/json.hpp>

#include "kube/client.h"
#include "util/error.h"

namespace lumadm::kube {

// IP address (InternalIP) -> node name, over all Nodes.
Result<std::map<std::string, std::string>> GetAllKubernetesNodeIPAddresses(Client& client);

// The Node of that name.
Result<nlohmann::json> GetNode(Client& client, const std::string& name);

}  // namespace lumadm::kube
