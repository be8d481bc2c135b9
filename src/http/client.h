// Plain HTTP over libcurl, for every peer lumadm talks to: the Kubernetes API
// server (with its conventions layered on top in kube/transport.h), the
// management API of the database pods and chart repositories. It knows
// nothing of credentials beyond TLS client certificates and the headers the
// caller gives.
//
//   http::Client client;
//   auto resp = TRY(client.Do({.url = "http://10.0.0.5:8080/api/v0/probes/readiness",
//                              .headers = {"Connection: close"},
//                              .timeout = std::chrono::seconds(10)}));
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "util/error.h"

namespace lumadm::http {

struct Tls {
  bool insecure_skip_verify = false;
  std::string ca_pem;  // trusted CAs: these bytes, else ca_file, else the system's
  std::string ca_file;
  std::string cert_pem;  // client certificate and key: bytes, else files
  std::string cert_file;
  std::string key_pem;
  std::string key_file;
  // Verify the server (and send SNI) as this name while connecting to the
  // URL's host; the Host header stays the URL's.
  std::string server_name;
};

// Called while the body arrives: bytes so far and the announced total (0 when
// unknown). Returning false stops the transfer with an error.
using Progress = std::function<bool(size_t received, size_t total)>;

struct Request {
  std::string method = "GET";
  std::string url;  // http:// or https:// only
  std::vector<std::string> headers;  // "Name: value"
  std::string body;
  bool has_body = false;  // send `body` (even empty); methods other than GET and DELETE always do

  std::chrono::milliseconds timeout{0};  // the whole exchange; 0: no limit
  std::chrono::milliseconds connect_timeout{30000};
  std::string proxy;  // empty: the usual proxy environment variables
  Tls tls;
  bool accept_gzip = false;
  bool follow_redirects = false;  // at most 10
  // A larger body ends the request with an error instead of filling memory.
  size_t max_body = 0;  // 0: no cap
  // With max_body: keep its first bytes and read past the rest, instead of
  // failing (for answers whose body is not used).
  bool truncate_body = false;
  Progress progress;
  // Streams a 2xx answer's body: each piece goes to on_body as it arrives
  // instead of into Response::body (max_body does not apply to it); any
  // other answer's body is kept as usual. Returning false ends the transfer
  // without an error (Response::stopped).
  std::function<bool(std::string_view piece)> on_body;
  // Called with each socket the request opens, before it connects (so that
  // another thread can shut it down to end a long answer at once).
  std::function<void(int fd)> on_socket;
};

struct Response {
  long status = 0;
  std::map<std::string, std::string> headers;  // lower-case names, last value wins
  std::string body;
  bool stopped = false;  // on_body ended the transfer
};

// One libcurl handle: connections are kept alive and reused across requests
// to the same host (HTTP/2 over TLS where the server offers it). Not for use
// by two threads at once.
class Client {
 public:
  Client();
  ~Client();
  Client(Client&& other) noexcept;
  Client& operator=(Client&& other) noexcept;
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Any HTTP status is a response; a failure to get one (connection, TLS,
  // time limit, body cap) is an error: Get "URL": <what went wrong>.
  Result<Response> Do(const Request& request);

  // The status line of the last exchange, also of one that failed after it
  // (its body could not be read); 0 when none arrived.
  long LastStatus() const { return last_status_; }

 private:
  void* curl_ = nullptr;
  long last_status_ = 0;
};

// The reason of a failure that another try may not meet: the connection was
// refused, reset or cut, or the time limit passed. TLS and name-lookup
// failures are not: they need someone to change something.
inline constexpr const char* kTransientReason = "TransientNetworkError";
inline bool IsTransient(const Error& e) { return e.reason == kTransientReason; }

// "Get", "Post", ...: the method as it starts an error message.
std::string MethodTitle(std::string method);

}  // namespace lumadm::http
