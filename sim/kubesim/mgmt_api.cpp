/*
 * Answers the management endpoints of one simulated pod over HTTP and records each request it
 * handles. Start binds the port, then runs the accept loop on a thread of its own; the handler
 * asks Handle for the answer and appends a MgmtCall. No database process exists: whether it is up
 * is worked out from started_, up_at_ and the behaviour at the moment of asking. The mutex mu_
 * guards that state and the calls, as requests and the owner's calls come from different threads.
 */
#include "sim/kubesim/mgmt_api.h"

#include <httplib.h>
#include <sys/socket.h>

#include <fstream>

namespace lumadm::kubesim {

using json = nlohmann::json;

Result<MgmtBehaviour> ParseMgmtBehaviour(const std::string& json_text, MgmtBehaviour base) {
  // With exceptions turned off, bad JSON comes back as a discarded value, which the next line
  // tests.
  json j = json::parse(json_text, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return Fail("management API behaviour: not a JSON object: " + json_text);
  MgmtBehaviour b = base;
  for (const auto& [key, value] : j.items()) {
    if (key == "start") {
      // A value that is not a string becomes "" and ends in the error branch below.
      const std::string s = value.is_string() ? value.get<std::string>() : "";
      if (s == "ok") b.start = MgmtBehaviour::Start::kOk;
      else if (s == "fail") b.start = MgmtBehaviour::Start::kFail;
      else if (s == "stay-stopped") b.start = MgmtBehaviour::Start::kStayStopped;
      else return Fail("management API behaviour: \"start\" must be \"ok\", \"fail\" or \"stay-stopped\"");
    } else if (key == "features") {
      // Accepts 0 and 100 to 599: 404 passes, 99 and 600 do not.
      if (!value.is_number_integer() || (value.get<int>() != 0 && (value.get<int>() < 100 || value.get<int>() > 599)))
        return Fail("management API behaviour: \"features\" must be 0 or an HTTP status");
      b.features_status = value.get<int>();
    } else if (key == "startDelayMs") {
      if (!value.is_number_integer() || value.get<int64_t>() < 0)
        return Fail("management API behaviour: \"startDelayMs\" must be a number of milliseconds");
      b.start_delay = std::chrono::milliseconds(value.get<int64_t>());
    } else {
      // Refusing unknown keys makes a misspelt one show up instead of silently changing nothing.
      return Fail("management API behaviour: unknown key \"" + key + "\"");
    }
  }
  return b;
}

json MgmtCall::ToJson() const {
  return {{"pod", pod},
          {"method", method},
          {"path", path},
          {"connection", connection},
          {"contentType", content_type},
          {"contentLength", content_length},
          {"bodySize", body_size},
          {"status", status}};
}

Result<std::unique_ptr<MgmtApi>> MgmtApi::Start(std::string pod, const std::string& address, int port,
                                                MgmtBehaviour behaviour, std::string log_file) {
  std::unique_ptr<MgmtApi> api(new MgmtApi());
  api->pod_ = std::move(pod);
  api->behaviour_ = behaviour;
  api->log_file_ = std::move(log_file);
  api->svr_ = std::make_unique<httplib::Server>();
  // The handler keeps this raw pointer. It stays valid when the unique_ptr is returned, and the
  // destructor joins the server thread before the object goes away.
  MgmtApi* self = api.get();
  auto handler = [self](const httplib::Request& req, httplib::Response& res) {
    MgmtCall call;
    call.pod = self->pod_;
    call.method = req.method;
    call.path = req.path;
    call.connection = req.get_header_value("Connection");
    call.content_type = req.get_header_value("Content-Type");
    call.content_length = req.has_header("Content-Length");
    call.body_size = req.body.size();
    // These stay as the answer when Handle recognises neither the method nor the path.
    int status = 404;
    std::string body = "Not Found";
    // Handle locks mu_ itself. The mutex is not recursive, so the handler may take it only after
    // this call.
    self->Handle(req.method, req.path, status, body);
    res.status = status;
    res.set_content(body, status == 200 && req.path.ends_with("/features") ? "application/json" : "text/plain");
    call.status = status;
    // Held over both the file write and the append, so the log lines of one pod have the same
    // order as calls_.
    std::lock_guard lock(self->mu_);
    if (!self->log_file_.empty()) std::ofstream(self->log_file_, std::ios::app) << call.ToJson().dump() << "\n";
    self->calls_.push_back(std::move(call));
  };
  // The library's default shares the port (SO_REUSEPORT), which would let two
  // pods, or two tests, listen on one address and split its requests.
  api->svr_->set_socket_options([](socket_t sock) {
    int yes = 1;
    ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  });
  api->svr_->Get(".*", handler);
  api->svr_->Post(".*", handler);
  api->svr_->Put(".*", handler);
  api->svr_->Delete(".*", handler);
  // Binding happens on the caller's thread so that a failure can be returned; only the accept loop
  // moves to the new thread.
  if (!api->svr_->bind_to_port(address.c_str(), port)) {
    return Fail("management API of pod " + api->pod_ + ": cannot listen on " + address + ":" + std::to_string(port));
  }
  api->thread_ = std::thread([self] { self->svr_->listen_after_bind(); });
  // A stop before the accept loop runs would be lost; wait for it.
  while (!api->svr_->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  return api;
}

// stop() makes the accept loop return, and only then can join finish. After a failed bind there is
// no thread to join.
MgmtApi::~MgmtApi() {
  if (svr_) svr_->stop();
  if (thread_.joinable()) thread_.join();
}

void MgmtApi::Handle(const std::string& method, const std::string& path, int& status, std::string& body) {
  std::lock_guard lock(mu_);
  // With a start at 0 ms and a delay of 300 ms, readiness answers 500 at 299 ms and 200 from 300
  // ms on.
  const bool up = started_ && behaviour_.start != MgmtBehaviour::Start::kStayStopped &&
                  std::chrono::steady_clock::now() >= up_at_;
  if (method == "GET" && path == "/api/v0/probes/liveness") {
    status = 200, body = "OK";
  } else if (method == "GET" && path == "/api/v0/probes/readiness") {
    status = up ? 200 : 500;
    body = up ? "OK" : "Cassandra is not ready";
  } else if (method == "GET" && path == "/api/v0/metadata/versions/features") {
    // A fixed status wins over the database state, so 200 is answered even while the database is
    // stopped.
    if (behaviour_.features_status != 0) {
      status = behaviour_.features_status;
      body = status < 300 ? R"({"cassandra_version":"4.0.0.6825","features":[]})" : "Injected answer";
    } else if (up) {
      status = 200;
      body = R"({"cassandra_version":"4.0.0.6825","features":["async_sstable_tasks","rebuild","async_upgrade_sstable_task"]})";
    } else {
      status = 500;
      body = "Internal Server Error: unable to reach the database over its local socket";
    }
  } else if (method == "POST" && path == "/api/v0/lifecycle/start") {
    // Tested before started_, so this behaviour answers 500 even when the database already runs,
    // and leaves its state alone.
    if (behaviour_.start == MgmtBehaviour::Start::kFail) {
      status = 500, body = "Error starting Cassandra: injected failure";
    } else if (started_) {
      // Also the answer while the start delay is still running; up_at_ is not pushed back.
      status = 202, body = "Cassandra already running";
    } else {
      started_ = true;
      up_at_ = std::chrono::steady_clock::now() + behaviour_.start_delay;
      status = 201, body = "OK";
    }
  } else if (method == "POST" && path == "/api/v0/ops/node/drain") {
    status = 200, body = "OK";
  }
}

// The same test as in Handle; the two must agree, or the pod status and the readiness probe would
// differ.
bool MgmtApi::DatabaseUp() const {
  std::lock_guard lock(mu_);
  return started_ && behaviour_.start != MgmtBehaviour::Start::kStayStopped &&
         std::chrono::steady_clock::now() >= up_at_;
}

void MgmtApi::StopDatabase() {
  std::lock_guard lock(mu_);
  started_ = false;
}

// Applies to the next request. A new start delay does not move an up_at_ that an earlier start has
// already set.
void MgmtApi::SetBehaviour(const MgmtBehaviour& b) {
  std::lock_guard lock(mu_);
  behaviour_ = b;
}

// Returns a copy, so the caller can read it while new requests are being appended.
std::vector<MgmtCall> MgmtApi::Calls() const {
  std::lock_guard lock(mu_);
  return calls_;
}

}  // namespace lumadm::kubesim
