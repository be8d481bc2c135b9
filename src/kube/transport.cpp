#include "kube/transport.h"

#include <curl/curl.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <thread>

#include <re2/re2.h>

#include "kube/exec_plugin.h"

namespace lumadm::kube {
namespace {

constexpr int kMaxRetries = 10;  // as client-go

void GlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

size_t WriteBody(char* data, size_t size, size_t n, void* out) {
  static_cast<std::string*>(out)->append(data, size * n);
  return size * n;
}

size_t WriteHeader(char* data, size_t size, size_t n, void* out) {
  std::string line(data, size * n);
  auto* headers = static_cast<std::map<std::string, std::string>*>(out);
  if (line.starts_with("HTTP/")) {
    headers->clear();  // a new response (after 100-continue or a proxy CONNECT)
    return size * n;
  }
  auto colon = line.find(':');
  if (colon == std::string::npos) return size * n;
  std::string name = line.substr(0, colon);
  std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
  std::string value = line.substr(colon + 1);
  value.erase(0, value.find_first_not_of(" \t"));
  while (!value.empty() && (value.back() == '\r' || value.back() == '\n' || value.back() == ' ')) value.pop_back();
  (*headers)[name] = value;
  return size * n;
}

struct Blob {
  std::string data;
  curl_blob blob() { return curl_blob{data.data(), data.size(), CURL_BLOB_COPY}; }
};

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

struct UrlParts {
  std::string scheme, host, port, path;
};

UrlParts SplitUrl(const std::string& url) {
  UrlParts p;
  auto scheme_end = url.find("://");
  p.scheme = url.substr(0, scheme_end);
  std::string rest = url.substr(scheme_end + 3);
  auto slash = rest.find('/');
  std::string hostport = rest.substr(0, slash);
  p.path = slash == std::string::npos ? "" : rest.substr(slash);
  if (!hostport.empty() && hostport[0] == '[') {
    auto close = hostport.find(']');
    p.host = hostport.substr(0, close + 1);
    if (close + 1 < hostport.size() && hostport[close + 1] == ':') p.port = hostport.substr(close + 2);
  } else {
    auto colon = hostport.rfind(':');
    p.host = hostport.substr(0, colon);
    if (colon != std::string::npos) p.port = hostport.substr(colon + 1);
  }
  if (p.port.empty()) p.port = p.scheme == "https" ? "443" : "80";
  return p;
}

std::string Capitalized(std::string method) {
  std::transform(method.begin() + 1, method.end(), method.begin() + 1, [](unsigned char c) { return std::tolower(c); });
  return method;
}

}  // namespace

Transport::Transport(Settings settings, Clock& clock) : settings_(std::move(settings)), clock_(clock) {
  GlobalInit();
  curl_ = curl_easy_init();
}

Transport::~Transport() {
  if (curl_ != nullptr) curl_easy_cleanup(static_cast<CURL*>(curl_));
}

Result<std::string> Transport::BearerToken() {
  if (settings_.token_file.empty()) return settings_.token;
  // The token file is re-read about once a minute (tokens rotate); when it
  // cannot be read the static token, if any, is used.
  auto now = clock_.Now();
  if (!token_read_once_ || now - token_read_ > std::chrono::minutes(1)) {
    std::ifstream in(settings_.token_file, std::ios::binary);
    if (in) {
      std::stringstream buf;
      buf << in.rdbuf();
      std::string t = buf.str();
      while (!t.empty() && std::isspace(static_cast<unsigned char>(t.back()))) t.pop_back();
      token_cache_ = t;
      token_read_ = now;
      token_read_once_ = true;
    } else if (settings_.token.empty()) {
      return Failf("unable to read token file \"{}\"", settings_.token_file);
    } else {
      return settings_.token;
    }
  }
  return token_cache_;
}

Result<HttpResponse> Transport::Do(const HttpRequest& request) {
  std::lock_guard lock(mu_);
  bool refreshed = false;
  for (int attempt = 0;; ++attempt) {
    HttpResponse resp = TRY(Once(request, false));
    if (resp.status == 401 && settings_.exec && !refreshed) {
      // Credentials from a plugin may have been revoked: run it once more.
      refreshed = true;
      resp = TRY(Once(request, true));
    }
    bool retryable = resp.status == 429 || (resp.status >= 500 && resp.headers.contains("retry-after"));
    int seconds = 0;
    if (retryable && attempt < kMaxRetries && resp.headers.contains("retry-after") &&
        RE2::FullMatch(resp.headers["retry-after"], "([0-9]{1,6})", &seconds)) {
      clock_.Sleep(std::chrono::seconds(seconds));
      continue;
    }
    return resp;
  }
}

Result<HttpResponse> Transport::Once(const HttpRequest& request, bool refresh_credentials) {
  if (curl_ == nullptr) return Fail("unable to initialise the HTTP client (libcurl)");
  CURL* c = static_cast<CURL*>(curl_);
  const Settings& s = settings_;
  bool tls = s.IsTLS();

  std::string url = s.server;
  while (!url.empty() && url.back() == '/') url.pop_back();
  url += request.path;
  auto timeout = s.timeout;
  if (timeout.count() == 0 && request.discovery) timeout = std::chrono::seconds(32);
  if (timeout.count() > 0) url += (url.find('?') == std::string::npos ? "?" : "&") + ("timeout=" + GoDuration(timeout));

  curl_easy_reset(c);
  char errbuf[CURL_ERROR_SIZE] = {0};
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_TCP_KEEPALIVE, 1L);
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT, 30L);
  curl_easy_setopt(c, CURLOPT_HTTP_VERSION, long(CURL_HTTP_VERSION_2TLS));
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  auto limit = timeout;
  if (s.deadline.count() > 0 && (limit.count() == 0 || s.deadline < limit)) limit = s.deadline;
  if (limit.count() > 0) curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, long(limit.count()));
  if (limit.count() > 0 && limit < std::chrono::seconds(30)) curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, long(limit.count()));
  if (!s.disable_compression) curl_easy_setopt(c, CURLOPT_ACCEPT_ENCODING, "gzip");

  curl_slist* headers = nullptr;
  auto add = [&](const std::string& h) { headers = curl_slist_append(headers, h.c_str()); };

  // TLS: a server name other than the URL's host is used for SNI and
  // verification by addressing that name and connecting to the real host.
  std::string request_url = url;
  std::string connect_to;
  if (tls && !s.tls_server_name.empty()) {
    UrlParts p = SplitUrl(s.server);
    request_url = "https://" + s.tls_server_name + ":" + p.port + SplitUrl(url).path;
    connect_to = s.tls_server_name + ":" + p.port + ":" + p.host + ":" + p.port;
    add("Host: " + p.host + (p.port == "443" ? "" : ":" + p.port));
  }
  curl_easy_setopt(c, CURLOPT_URL, request_url.c_str());
  curl_slist* connect_list = nullptr;
  if (!connect_to.empty()) {
    connect_list = curl_slist_append(nullptr, connect_to.c_str());
    curl_easy_setopt(c, CURLOPT_CONNECT_TO, connect_list);
  }

  Blob ca, cert, key;
  if (tls) {
    if (s.insecure_skip_tls_verify) {
      curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 0L);
      curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 0L);
    } else if (!s.ca_data.empty()) {
      ca.data = s.ca_data;
      curl_blob b = ca.blob();
      curl_easy_setopt(c, CURLOPT_CAINFO_BLOB, &b);
    } else if (!s.ca_file.empty()) {
      curl_easy_setopt(c, CURLOPT_CAINFO, s.ca_file.c_str());
    }
  }

  // Credentials, only over TLS (as client-go).
  if (tls) {
    std::string cert_pem = s.cert_data, key_pem = s.key_data;
    std::string token;
    if (s.exec) {
      auto cred = ExecCredentialFor(s, refresh_credentials);
      if (!cred) {
        curl_slist_free_all(headers);
        curl_slist_free_all(connect_list);
        return FailWrap(fmt::format("{} \"{}\"", Capitalized(request.method), url), cred.error());
      }
      token = cred->token;
      if (!cred->client_certificate_data.empty()) {
        cert_pem = cred->client_certificate_data;
        key_pem = cred->client_key_data;
      }
    } else {
      auto t = BearerToken();
      if (!t) {
        curl_slist_free_all(headers);
        curl_slist_free_all(connect_list);
        return std::unexpected(t.error());
      }
      token = *t;
    }
    if (!cert_pem.empty()) {
      cert.data = cert_pem;
      curl_blob b = cert.blob();
      curl_easy_setopt(c, CURLOPT_SSLCERT_BLOB, &b);
      curl_easy_setopt(c, CURLOPT_SSLCERTTYPE, "PEM");
    } else if (!s.cert_file.empty()) {
      curl_easy_setopt(c, CURLOPT_SSLCERT, s.cert_file.c_str());
    }
    if (!key_pem.empty()) {
      key.data = key_pem;
      curl_blob b = key.blob();
      curl_easy_setopt(c, CURLOPT_SSLKEY_BLOB, &b);
      curl_easy_setopt(c, CURLOPT_SSLKEYTYPE, "PEM");
    } else if (!s.key_file.empty()) {
      curl_easy_setopt(c, CURLOPT_SSLKEY, s.key_file.c_str());
    }
    if (!token.empty()) {
      add("Authorization: Bearer " + token);
    } else if (!s.username.empty() || !s.password.empty()) {
      curl_easy_setopt(c, CURLOPT_HTTPAUTH, long(CURLAUTH_BASIC));
      curl_easy_setopt(c, CURLOPT_USERNAME, s.username.c_str());
      curl_easy_setopt(c, CURLOPT_PASSWORD, s.password.c_str());
    }
  }

  if (!s.proxy_url.empty()) curl_easy_setopt(c, CURLOPT_PROXY, s.proxy_url.c_str());

  add("User-Agent: " + (s.user_agent.empty() ? DefaultUserAgent() : s.user_agent));
  add("Accept: application/json, */*");
  if (!request.content_type.empty()) add("Content-Type: " + request.content_type);
  if (!s.impersonate_user.empty()) {
    add("Impersonate-User: " + s.impersonate_user);
    if (!s.impersonate_uid.empty()) add("Impersonate-Uid: " + s.impersonate_uid);
    for (const auto& g : s.impersonate_groups) add("Impersonate-Group: " + g);
    for (const auto& [k, values] : s.impersonate_extra)
      for (const auto& v : values) add("Impersonate-Extra-" + EscapeHeaderKey(k) + ": " + v);
  }
  add("Expect:");  // no 100-continue round trip
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers);

  if (request.method == "GET") {
    curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
  } else {
    curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, request.method.c_str());
    if (!request.body.empty() || request.method != "DELETE") {
      curl_easy_setopt(c, CURLOPT_POSTFIELDS, request.body.c_str());
      curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE, long(request.body.size()));
    }
  }

  HttpResponse resp;
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, WriteBody);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &resp.body);
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, WriteHeader);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &resp.headers);

  CURLcode rc = curl_easy_perform(c);
  // The header list held the token: wipe it before freeing.
  for (curl_slist* h = headers; h != nullptr; h = h->next) std::fill(h->data, h->data + std::strlen(h->data), '\0');
  curl_slist_free_all(headers);
  curl_slist_free_all(connect_list);
  if (rc != CURLE_OK) {
    std::string detail = errbuf[0] != '\0' ? errbuf : curl_easy_strerror(rc);
    return Failf("{} \"{}\": {}", Capitalized(request.method), url, detail);
  }
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &resp.status);
  return resp;
}

}  // namespace lumadm::kube
