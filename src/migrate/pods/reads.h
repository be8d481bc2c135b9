// Reads of an imported pod as the API server reports it. A field of the
// wrong type is an error naming the pod and the field, never read as absent:
// a pod that cannot be judged must not pass for "not ready" or "port 8080".
#pragma once

#include <string>

#include <nlohmann/json.hpp>

#include "util/error.h"

namespace lumadm::migrate::pods {

// The first container status of the server container, or nullptr when there
// is none yet.
Result<const nlohmann::json*> ServerContainerStatus(const nlohmann::json& pod);

// Whether the server container is ready (false without its status).
Result<bool> PodReady(const nlohmann::json& pod);

// Whether the server container runs (its state's "running" entry is set).
Result<bool> ServerRunning(const nlohmann::json& pod);

// status.podIP, empty while the pod has none.
Result<std::string> PodIP(const nlohmann::json& pod);

// The containerPort of the server container's management-API port; the
// default port when there is no such port or its number is below 1.
Result<int> MgmtApiPort(const nlohmann::json& pod);

}  // namespace lumadm::migrate::pods
