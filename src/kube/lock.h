// The migrator lock: a Lease taken with the standard Lease election, held
// only for the moment of entry and released at once.
#pragma once

#include <map>
#include <stop_token>
#include <string>

#include <nlohmann/json.hpp>

#include "kube/client.h"
#include "kube/settings.h"
#include "util/error.h"

namespace lumadm::kube {

// Waits (without a time limit) until this process has held the Lease
// `namespace_/name`, then returns while the Lease is released in the
// background. Errors only when the lock cannot be set up. Sets the user agent
// of `settings` to the default one plus "/leader-election".
Result<void> WaitForLock(std::stop_token stop, const std::string& namespace_, const std::string& name,
                         Settings& settings);

// IP address (InternalIP) -> node name, over all Nodes.
Result<std::map<std::string, std::string>> GetAllKubernetesNodeIPAddresses(Client& client);

// The Node of that name.
Result<nlohmann::json> GetNode(Client& client, const std::string& name);

}  // namespace lumadm::kube
