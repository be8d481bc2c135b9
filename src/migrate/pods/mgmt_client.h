// The client of the management API that runs in every imported pod's server
// container: plain HTTP to the pod's address, one connection per request
// ("Connection: close"), no request body. It never waits without a bound.
// Built once per run (see the import actions' configuration) and passed to
// whatever talks to the pods, so its scheme, port and endpoints live here only.
#pragma once

#include <chrono>
#include <string>

#include <nlohmann/json.hpp>

#include "http/client.h"
#include "util/error.h"

namespace lumadm::migrate::pods {

// Errors of a non-2xx answer carry this reason and the status in `code`.
inline constexpr const char* kMgmtStatusReason = "MgmtApiStatus";
inline bool IsMgmtStatus(const Error& e, int status) { return e.reason == kMgmtStatusReason && e.code == status; }

class MgmtClient {
 public:
  // The start request may take this long as a whole.
  static constexpr std::chrono::minutes kStartLimit{10};

  // GET /api/v0/metadata/versions/features, bounded by `limit`. A 2xx answer
  // or 404 (an API without the features list) is success.
  Result<void> Features(const nlohmann::json& pod, std::chrono::milliseconds limit);

  // POST /api/v0/lifecycle/start: asks the API to start the database.
  Result<void> Start(const nlohmann::json& pod);

  // A drain flushes every table and stops the node taking writes; it may
  // take this long.
  static constexpr std::chrono::minutes kDrainLimit{10};

  // POST /api/v0/ops/node/drain: drains the database (what the pod's preStop
  // hook asks for too).
  Result<void> Drain(const nlohmann::json& pod);

 private:
  Result<void> call(const nlohmann::json& pod, const char* method, const char* path, std::chrono::milliseconds limit,
                    bool not_found_ok);

  http::Client http_;
};

}  // namespace lumadm::migrate::pods
