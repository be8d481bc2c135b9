#include "kube/transport.h"

#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <sstream>
#include <thread>

#include <re2/re2.h>

#include "kube/encoding.h"
#include "kube/exec_plugin.h"
#include "util/strings.h"

namespace lumadm::kube {
namespace {

constexpr int kMaxRetries = 10;  // as client-go
// A server may ask for any wait; one wait is never longer than this.
constexpr auto kMaxRetryAfter = std::chrono::seconds(10);

// Percent-escapes what may not appear in a header name (and '%' itself).
std::string EscapeHeaderKey(const std::string& key) {
  std::string out;
  for (unsigned char c : key) {
    bool token = std::isalnum(c) || std::string_view("!#$&'*+-.^_`|~").find(char(c)) != std::string_view::npos;
    if (token && c != '%')
      out += char(c);
    else
      out += fmt::format("%{:02X}", c);
  }
  return out;
}

}  // namespace

Transport::Transport(Settings settings, Clock& clock) : settings_(std::move(settings)), clock_(clock) {}

Transport::~Transport() = default;

Result<std::string> Transport::BearerToken() {
  if (settings_.token_file.empty()) return settings_.token;
  // The token file is re-read about once a minute (tokens rotate); when it
  // cannot be read the static token, if any, is used.
  auto now = clock_.Now();
  if (!token_read_once_ || now - token_read_ > std::chrono::minutes(1)) {
    auto text = ReadConfigFile(settings_.token_file);
    if (text) {
      token_cache_ = std::string(TrimSpace(*text));
      token_read_ = now;
      token_read_once_ = true;
    } else if (token_read_once_) {
      return token_cache_;  // the last token read stays good until the file is back
    } else if (settings_.token.empty()) {
      return Fail(text.error());
    } else {
      return settings_.token;
    }
  }
  return token_cache_;
}

Result<HttpResponse> Transport::Do(const HttpRequest& request) {
  std::lock_guard lock(mu_);
  // --request-timeout bounds the request as a whole, retries and their waits
  // included.
  std::chrono::milliseconds limit = Limit(request);
  const auto start = clock_.Now();
  auto remaining = [&]() -> std::chrono::milliseconds {
    if (limit.count() == 0) return limit;
    auto left = limit - std::chrono::duration_cast<std::chrono::milliseconds>(clock_.Now() - start);
    return std::max(left, std::chrono::milliseconds(1));
  };
  bool refreshed = false;
  for (int attempt = 0;; ++attempt) {
    HttpResponse resp = TRY(Once(request, false, remaining()));
    if (resp.status == 401 && settings_.exec && !refreshed) {
      // Credentials from a plugin may have been revoked: run it once more.
      refreshed = true;
      resp = TRY(Once(request, true, remaining()));
    }
    bool retryable = resp.status == 429 || (resp.status >= 500 && resp.headers.contains("retry-after"));
    int seconds = 0;
    if (retryable && attempt < kMaxRetries && resp.headers.contains("retry-after") &&
        RE2::FullMatch(resp.headers["retry-after"], "([0-9]{1,9})", &seconds)) {
      auto wait = std::min<std::chrono::milliseconds>(std::chrono::seconds(seconds), kMaxRetryAfter);
      // A wait that would outlast the request's limit ends it with the answer
      // the server gave.
      if (limit.count() > 0 && clock_.Now() - start + wait >= limit) return resp;
      clock_.Sleep(wait);
      continue;
    }
    return resp;
  }
}

std::chrono::milliseconds Transport::Limit(const HttpRequest& request) const {
  const Settings& s = settings_;
  auto limit = s.timeout;
  if (limit.count() == 0 && request.discovery) limit = std::chrono::seconds(32);
  if (s.deadline.count() > 0 && (limit.count() == 0 || s.deadline < limit)) limit = s.deadline;
  if (request.limit.count() > 0 && (limit.count() == 0 || request.limit < limit)) limit = request.limit;
  return limit;
}

Result<HttpResponse> Transport::Once(const HttpRequest& request, bool refresh_credentials,
                                     std::chrono::milliseconds remaining) {
  http::Request req = TRY(Build(request, refresh_credentials, remaining));
  auto resp = http_.Do(req);
  // The request's headers held the credentials: wipe them.
  for (auto& h : req.headers) std::fill(h.begin(), h.end(), '\0');
  if (!resp) return std::unexpected(resp.error());
  return HttpResponse{resp->status, std::move(resp->headers), std::move(resp->body)};
}

Result<HttpResponse> Transport::Stream(const HttpRequest& request, std::function<bool(std::string_view)> on_body,
                                       std::stop_token stop) {
  http::Request req;
  {
    std::lock_guard lock(mu_);
    req = TRY(Build(request, false, Limit(request)));
  }
  req.on_body = std::move(on_body);
  req.progress = [&](size_t, size_t) { return !stop.stop_requested(); };
  // A stop shuts the stream's socket down: libcurl would notice it only at
  // its next progress call, up to a second later.
  std::atomic<int> socket{-1};
  req.on_socket = [&](int fd) {
    socket = fd;
    if (stop.stop_requested()) ::shutdown(fd, SHUT_RDWR);
  };
  // A connection of its own: a stream holds it for minutes, and the
  // command's other requests must not queue behind it.
  http::Client own;
  std::stop_callback wake(stop, [&] {
    if (int fd = socket.load(); fd >= 0) ::shutdown(fd, SHUT_RDWR);
  });
  auto resp = own.Do(req);
  for (auto& h : req.headers) std::fill(h.begin(), h.end(), '\0');
  if (!resp) {
    if (stop.stop_requested()) return HttpResponse{own.LastStatus(), {}, {}};
    return std::unexpected(resp.error());
  }
  return HttpResponse{resp->status, std::move(resp->headers), std::move(resp->body)};
}

Result<http::Request> Transport::Build(const HttpRequest& request, bool refresh_credentials,
                                       std::chrono::milliseconds remaining) {
  const Settings& s = settings_;
  bool tls = s.IsTLS();

  std::string url = s.server;
  while (!url.empty() && url.back() == '/') url.pop_back();
  url += request.path;
  auto timeout = s.timeout;
  if (timeout.count() == 0 && request.discovery) timeout = std::chrono::seconds(32);
  if (timeout.count() > 0) url += (url.find('?') == std::string::npos ? "?" : "&") + ("timeout=" + GoDuration(timeout));

  http::Request req;
  req.method = request.method;
  req.url = url;
  req.body = request.body;
  req.timeout = remaining;
  req.accept_gzip = !s.disable_compression;
  req.max_body = kMaxAnswerBytes;  // after decompression: a small gzip answer can stand for gigabytes
  req.proxy = s.proxy_url;
  if (tls) {
    req.tls.server_name = s.tls_server_name;
    req.tls.insecure_skip_verify = s.insecure_skip_tls_verify;
    req.tls.ca_pem = s.ca_data;
    req.tls.ca_file = s.ca_file;
  }

  // Credentials, only over TLS (as client-go).
  if (tls) {
    std::string cert_pem = s.cert_data, key_pem = s.key_data;
    std::string token;
    if (s.exec) {
      auto cred = ExecCredentialFor(s, refresh_credentials);
      if (!cred) return FailWrap(fmt::format("{} \"{}\"", http::MethodTitle(request.method), url), cred.error());
      token = cred->token;
      if (!cred->client_certificate_data.empty()) {
        cert_pem = cred->client_certificate_data;
        key_pem = cred->client_key_data;
      }
    } else {
      token = TRY(BearerToken());
    }
    req.tls.cert_pem = cert_pem;
    req.tls.cert_file = s.cert_file;
    req.tls.key_pem = key_pem;
    req.tls.key_file = s.key_file;
    if (!token.empty()) {
      req.headers.push_back("Authorization: Bearer " + token);
    } else if (!s.username.empty() || !s.password.empty()) {
      req.headers.push_back("Authorization: Basic " + Base64Encode(s.username + ":" + s.password));
    }
  }

  req.headers.push_back("User-Agent: " + (s.user_agent.empty() ? DefaultUserAgent() : s.user_agent));
  req.headers.push_back("Accept: application/json, */*");
  if (!request.content_type.empty()) req.headers.push_back("Content-Type: " + request.content_type);
  if (!s.impersonate_user.empty()) {
    req.headers.push_back("Impersonate-User: " + s.impersonate_user);
    if (!s.impersonate_uid.empty()) req.headers.push_back("Impersonate-Uid: " + s.impersonate_uid);
    for (const auto& g : s.impersonate_groups) req.headers.push_back("Impersonate-Group: " + g);
    for (const auto& [k, values] : s.impersonate_extra)
      for (const auto& v : values) req.headers.push_back("Impersonate-Extra-" + EscapeHeaderKey(k) + ": " + v);
  }

  return req;
}

}  // namespace lumadm::kube
