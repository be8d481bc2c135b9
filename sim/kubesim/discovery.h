// Discovery documents (/api, /apis, group versions), /version and OpenAPI.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "sim/kubesim/store.h"

namespace lumadm::kubesim {

// The discovery document at `path`, or nothing when the path is not one.
// A known path with an unknown group or version gives a 404 Status.
std::optional<ApiResult<nlohmann::json>> Discovery(const Store& store, const std::string& path,
                                                   const std::string& server_address);

// The non-empty segments of a request path: "/api//v1/" gives {"api", "v1"}.
std::vector<std::string> PathSegments(const std::string& path);

// /version
nlohmann::json VersionInfo(const std::string& git_version);

// /openapi/v3 and /openapi/v3/<group version>: just enough for kubectl to
// see that the server validates fields itself.
std::optional<ApiResult<nlohmann::json>> OpenApi(const Store& store, const std::string& path);

}  // namespace lumadm::kubesim
