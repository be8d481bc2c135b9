// Requests to the API server with the Kubernetes conventions on top of the
// plain HTTP client: one client (and so one kept-alive connection, HTTP/2
// where the server offers it) per transport, credentials and impersonation
// headers attached, the "timeout" parameter, 429 Retry-After honoured (each
// wait at most 10 s, never past the request's time limit), answers capped at
// kMaxAnswerBytes.
#pragma once

#include <chrono>
#include <functional>
#include <stop_token>
#include <string_view>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "http/client.h"
#include "kube/settings.h"
#include "util/clock.h"
#include "util/error.h"

namespace lumadm::kube {

// The largest answer body read from the API server, after decompression.
inline constexpr size_t kMaxAnswerBytes = size_t(128) << 20;

struct HttpRequest {
  std::string method = "GET";
  std::string path;  // below the server URL, may carry a query
  std::string body;
  std::string content_type;
  bool discovery = false;  // discovery gets a 32 s limit when none is set
  // The caller's own limit for this request (a wait's time left); the
  // shorter of it and the settings' limits applies. 0: none.
  std::chrono::milliseconds limit{0};
};

struct HttpResponse {
  long status = 0;
  std::map<std::string, std::string> headers;  // lower-case names
  std::string body;
};

class Transport {
 public:
  explicit Transport(Settings settings, Clock& clock = SystemClock());
  ~Transport();
  Transport(const Transport&) = delete;
  Transport& operator=(const Transport&) = delete;

  // Transport-level failures (connection, TLS, credentials) are errors; any
  // HTTP status is a response.
  Result<HttpResponse> Do(const HttpRequest& request);

  // A long answer read as it arrives (a watch): the body of a 2xx answer
  // goes to on_body piece by piece, on a connection of the stream's own, and
  // ends when on_body returns false or `stop` is requested (neither is an
  // error). No retries: the caller starts the stream again.
  Result<HttpResponse> Stream(const HttpRequest& request, std::function<bool(std::string_view)> on_body,
                              std::stop_token stop = {});

  const Settings& settings() const { return settings_; }

 private:
  // The time limit of a whole request (0: none).
  std::chrono::milliseconds Limit(const HttpRequest& request) const;
  Result<HttpResponse> Once(const HttpRequest& request, bool refresh_credentials, std::chrono::milliseconds remaining);
  Result<http::Request> Build(const HttpRequest& request, bool refresh_credentials, std::chrono::milliseconds remaining);
  Result<std::string> BearerToken();

  Settings settings_;
  Clock& clock_;
  std::mutex mu_;
  http::Client http_;
  std::string token_cache_;
  Clock::time_point token_read_{};
  bool token_read_once_ = false;
};

}  // namespace lumadm::kube
