// The management API of one simulated database pod: a small HTTP server on
// the pod's address (the node's, as the pods use the host network) that keeps
// the database stopped until it is told to start it, as the real one does
// with an explicit start.
//
//   GET  /api/v0/probes/liveness               200 while the API runs
//   GET  /api/v0/probes/readiness              200 once the database is up, else 500
//   GET  /api/v0/metadata/versions/features    500 while the database is stopped, 200 once up
//   POST /api/v0/lifecycle/start               201, the database comes up `start_delay` later;
//                                              202 when it is already running
//   POST /api/v0/ops/node/drain                200 (the pod's preStop hook)
//   anything else                              404
//
// A behaviour changes that for the failure cases: a start that fails or that
// never brings the database up, a features answer fixed to some status.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "util/error.h"

namespace httplib {
class Server;
}

namespace lumadm::kubesim {

struct MgmtBehaviour {
  enum class Start { kOk, kFail, kStayStopped };
  Start start = Start::kOk;  // kFail: the start answers 500 and nothing starts
  int features_status = 0;   // 0: as the database state says; else always this status
  std::chrono::milliseconds start_delay{300};

  bool operator==(const MgmtBehaviour&) const = default;
};

// {"start": "ok" | "fail" | "stay-stopped", "features": 404, "startDelayMs": 300};
// missing keys keep `base`.
Result<MgmtBehaviour> ParseMgmtBehaviour(const std::string& json_text, MgmtBehaviour base = {});

// One request the stand-in received.
struct MgmtCall {
  std::string pod;
  std::string method;
  std::string path;
  std::string connection;    // the Connection header as sent
  std::string content_type;  // as sent
  bool content_length = false;  // a Content-Length header was sent
  size_t body_size = 0;
  int status = 0;
  nlohmann::json ToJson() const;
};

class MgmtApi {
 public:
  // Listens on address:port; fails when that cannot be bound (an address
  // that is not this machine's, a port in use).
  static Result<std::unique_ptr<MgmtApi>> Start(std::string pod, const std::string& address, int port,
                                                MgmtBehaviour behaviour, std::string log_file = "");
  ~MgmtApi();
  MgmtApi(const MgmtApi&) = delete;
  MgmtApi& operator=(const MgmtApi&) = delete;

  bool DatabaseUp() const;
  // The database stops (a host restart); it needs a start again.
  void StopDatabase();
  void SetBehaviour(const MgmtBehaviour& b);
  std::vector<MgmtCall> Calls() const;

 private:
  MgmtApi() = default;
  void Handle(const std::string& method, const std::string& path, int& status, std::string& body);

  std::string pod_;
  std::string log_file_;
  std::unique_ptr<httplib::Server> svr_;
  std::thread thread_;
  mutable std::mutex mu_;
  MgmtBehaviour behaviour_;
  bool started_ = false;  // a start was accepted since the last stop
  std::chrono::steady_clock::time_point up_at_{};
  std::vector<MgmtCall> calls_;
};

}  // namespace lumadm::kubesim
