// Restarting imported nodes whose database is down (after a host restart or
// a pod eviction during the import, the management API keeps the database
// stopped until it is told to start it).
#pragma once

#include <functional>
#include <string>

#include <nlohmann/json.hpp>

#include "console/spinner.h"
#include "kube/client.h"
#include "util/clock.h"
#include "util/error.h"

namespace lumadm::migrate::operations {

using PodFilter = std::function<bool(const nlohmann::json& pod)>;

// Every pod, or only the pod named `pod_name` when it is not empty.
PodFilter PodNameFilter(std::string pod_name);

// Starts, one after the other, the recorded datacenter's pods that wait for
// a start and that the filter accepts. The first failure ends the run.
Result<void> StartDownNodes(::lumadm::kube::Client& client, const std::string& namespace_, const PodFilter& filter,
                            console::Spinner& spinner, Clock& clock = SystemClock());

}  // namespace lumadm::migrate::operations
