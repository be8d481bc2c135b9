#include "http/client.h"

#include <curl/curl.h>
#ifdef LUMADM_STATIC
#include <openssl/ssl.h>
#endif

#include <algorithm>
#include <cctype>
#include <cstring>
#include <mutex>
#include <optional>

#include "console/log.h"
#include "http/trust.h"
#include "util/strings.h"

namespace lumadm::http {
namespace {

void GlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] {
#ifdef LUMADM_STATIC
    // The host's OpenSSL configuration belongs to its own OpenSSL (another
    // version, maybe loading provider modules built for it): a static build
    // keeps the defaults of the OpenSSL linked in.
    OPENSSL_init_ssl(OPENSSL_INIT_NO_LOAD_CONFIG, nullptr);
#endif
    curl_global_init(CURL_GLOBAL_DEFAULT);
  });
}

// "1000 bytes", "64 MiB".
std::string Bytes(size_t n) {
  if (n >= (1u << 20) && n % (1u << 20) == 0) return fmt::format("{} MiB", n >> 20);
  return fmt::format("{} bytes", n);
}

struct Sink {
  std::string* body;
  size_t max_body;
  bool truncate = false;
  bool over_cap = false;
  const std::function<bool(std::string_view)>* on_body = nullptr;
  CURL* curl = nullptr;
  bool delivered = false;  // on_body got a piece
  bool stopped = false;    // on_body ended the transfer
};

size_t WriteBody(char* data, size_t size, size_t n, void* out) {
  auto* sink = static_cast<Sink*>(out);
  size_t len = size * n;
  if (sink->on_body != nullptr && *sink->on_body) {
    long status = 0;
    curl_easy_getinfo(sink->curl, CURLINFO_RESPONSE_CODE, &status);
    if (status >= 200 && status <= 299) {
      sink->delivered = true;
      if ((*sink->on_body)(std::string_view(data, len))) return len;
      sink->stopped = true;
      return 0;  // ends the transfer
    }
  }
  if (sink->max_body > 0 && sink->body->size() + len > sink->max_body) {
    if (sink->truncate) {
      sink->body->append(data, sink->max_body - sink->body->size());
      return len;
    }
    sink->over_cap = true;
    return 0;  // ends the transfer
  }
  sink->body->append(data, len);
  return len;
}

int OnSocket(void* p, curl_socket_t fd, curlsocktype) {
  (*static_cast<const std::function<void(int)>*>(p))(int(fd));
  return CURL_SOCKOPT_OK;
}

struct HeaderSink {
  std::map<std::string, std::string>* headers;
  bool complete = false;  // the blank line after the last header arrived
};

size_t WriteHeader(char* data, size_t size, size_t n, void* out) {
  std::string line(data, size * n);
  auto* sink = static_cast<HeaderSink*>(out);
  auto* headers = sink->headers;
  if (line.starts_with("HTTP/")) {
    headers->clear();  // a new response (after 100-continue, a redirect or a proxy CONNECT)
    sink->complete = false;
    return size * n;
  }
  if (line == "\r\n" || line == "\n") {
    sink->complete = true;
    return size * n;
  }
  auto colon = line.find(':');
  if (colon == std::string::npos) return size * n;
  std::string name = ToLower(line.substr(0, colon));
  std::string value = line.substr(colon + 1);
  value.erase(0, value.find_first_not_of(" \t"));
  while (!value.empty() && (value.back() == '\r' || value.back() == '\n' || value.back() == ' ')) value.pop_back();
  (*headers)[name] = value;
  return size * n;
}

struct ProgressState {
  const Progress* progress;
  bool stopped = false;
};

int OnProgress(void* p, curl_off_t total, curl_off_t now, curl_off_t, curl_off_t) {
  auto* state = static_cast<ProgressState*>(p);
  if ((*state->progress)(size_t(now), size_t(total))) return 0;
  state->stopped = true;
  return 1;
}

struct UrlParts {
  std::string scheme, host, port, path;
};

UrlParts SplitUrl(const std::string& url) {
  UrlParts p;
  auto scheme_end = url.find("://");
  p.scheme = url.substr(0, scheme_end);
  std::string rest = scheme_end == std::string::npos ? url : url.substr(scheme_end + 3);
  auto slash = rest.find_first_of("/?");
  std::string hostport = rest.substr(0, slash);
  p.path = slash == std::string::npos ? "" : rest.substr(slash);
  if (!hostport.empty() && hostport[0] == '[') {
    auto close = hostport.find(']');
    p.host = hostport.substr(0, close + 1);
    if (close != std::string::npos && close + 1 < hostport.size() && hostport[close + 1] == ':')
      p.port = hostport.substr(close + 2);
  } else {
    auto colon = hostport.rfind(':');
    p.host = hostport.substr(0, colon);
    if (colon != std::string::npos) p.port = hostport.substr(colon + 1);
  }
  if (p.port.empty()) p.port = p.scheme == "https" ? "443" : "80";
  return p;
}

// libcurl copies blobs it is given with CURL_BLOB_COPY.
void SetBlob(CURL* c, CURLoption option, const std::string& data) {
  curl_blob b{const_cast<char*>(data.data()), data.size(), CURL_BLOB_COPY};
  curl_easy_setopt(c, option, &b);
}

// The system's trust store, looked up for every request (a few stat calls) so
// a changed environment is seen; the debug log names it when it changes.
TrustStore SystemTrustStore() {
  TrustStore store = FindTrustStore(ProcessEnv);
  static std::mutex mu;
  static std::string logged;
  std::string text = store.Describe();
  std::lock_guard lock(mu);
  if (text != logged) {
    logged = text;
    console::diag::Debugf("trusted certificates for servers without a CA of their own: {}", text);
  }
  return store;
}

std::string NoTrustStore() {
  std::string files, dirs;
  for (auto f : kTrustFiles) files += fmt::format("{}{}", files.empty() ? "" : ", ", f);
  for (auto d : kTrustDirs) dirs += fmt::format("{}{}", dirs.empty() ? "" : ", ", d);
  return fmt::format(
      "no trusted certificates found (looked for {} and the folders {}): set SSL_CERT_FILE or SSL_CERT_DIR", files,
      dirs);
}

}  // namespace

std::string MethodTitle(std::string method) {
  if (method.empty()) return method;
  return method.substr(0, 1) + ToLower(method.substr(1));
}

Client::Client() {
  GlobalInit();
  curl_ = curl_easy_init();
}

Client::~Client() {
  if (curl_ != nullptr) curl_easy_cleanup(static_cast<CURL*>(curl_));
}

Client::Client(Client&& other) noexcept
    : curl_(std::exchange(other.curl_, nullptr)), last_status_(other.last_status_) {}

Client& Client::operator=(Client&& other) noexcept {
  if (this != &other) {
    if (curl_ != nullptr) curl_easy_cleanup(static_cast<CURL*>(curl_));
    curl_ = std::exchange(other.curl_, nullptr);
    last_status_ = other.last_status_;
  }
  return *this;
}

Result<Response> Client::Do(const Request& request) {
  last_status_ = 0;
  auto fail = [&](std::string_view detail) {
    return Failf("{} \"{}\": {}", MethodTitle(request.method), request.url, detail);
  };
  if (curl_ == nullptr) return fail("unable to initialise the HTTP client (libcurl)");
  CURL* c = static_cast<CURL*>(curl_);
  UrlParts url = SplitUrl(request.url);
  if (url.scheme != "http" && url.scheme != "https") return fail("only http and https URLs are supported");
  bool tls = url.scheme == "https";

  // Reset keeps the connection cache, so the next request to the same host
  // reuses the open connection.
  curl_easy_reset(c);
  char errbuf[CURL_ERROR_SIZE] = {0};
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_TCP_KEEPALIVE, 1L);
  curl_easy_setopt(c, CURLOPT_HTTP_VERSION, long(CURL_HTTP_VERSION_2TLS));
  // TLS 1.2 at least, as the Kubernetes and Helm clients require, whatever
  // the host's OpenSSL configuration says (a static build does not read it).
  curl_easy_setopt(c, CURLOPT_SSLVERSION, long(CURL_SSLVERSION_TLSv1_2));
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  auto connect = request.connect_timeout;
  if (request.timeout.count() > 0) {
    curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, long(request.timeout.count()));
    if (connect.count() == 0 || request.timeout < connect) connect = request.timeout;
  }
  if (connect.count() > 0) curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, long(connect.count()));
  if (request.accept_gzip) curl_easy_setopt(c, CURLOPT_ACCEPT_ENCODING, "gzip");
  if (request.follow_redirects) {
    curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(c, CURLOPT_MAXREDIRS, 10L);
  }
  if (!request.proxy.empty()) curl_easy_setopt(c, CURLOPT_PROXY, request.proxy.c_str());

  const Tls& t = request.tls;
  std::optional<TrustStore> system;
  if (tls && !t.insecure_skip_verify && t.ca_pem.empty() && t.ca_file.empty()) {
    system = SystemTrustStore();
    if (system->empty()) return fail(NoTrustStore());
  }

  curl_slist* headers = nullptr;
  curl_slist* connect_to = nullptr;
  auto add = [&](const std::string& h) { headers = curl_slist_append(headers, h.c_str()); };

  std::string target = request.url;
  if (tls && !t.server_name.empty()) {
    // Address the server name (for SNI and verification) and connect to the
    // real host.
    target = "https://" + t.server_name + ":" + url.port + url.path;
    std::string route = t.server_name + ":" + url.port + ":" + url.host + ":" + url.port;
    connect_to = curl_slist_append(nullptr, route.c_str());
    curl_easy_setopt(c, CURLOPT_CONNECT_TO, connect_to);
    add("Host: " + url.host + (url.port == "443" ? "" : ":" + url.port));
  }
  curl_easy_setopt(c, CURLOPT_URL, target.c_str());

  // The trusted CAs are always named here, never left to libcurl's built-in
  // paths: a static build has none that fits every distribution, and a CA
  // given by the caller is the only one trusted (libcurl would add its
  // built-in folder to it).
  if (tls) {
    if (t.insecure_skip_verify) {
      curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 0L);
      curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 0L);
    } else if (!t.ca_pem.empty() || !t.ca_file.empty()) {
      curl_easy_setopt(c, CURLOPT_CAPATH, nullptr);
      if (!t.ca_pem.empty()) {
        SetBlob(c, CURLOPT_CAINFO_BLOB, t.ca_pem);
      } else {
        curl_easy_setopt(c, CURLOPT_CAINFO, t.ca_file.c_str());
      }
    } else {
      curl_easy_setopt(c, CURLOPT_CAINFO, system->file.empty() ? nullptr : system->file.c_str());
      curl_easy_setopt(c, CURLOPT_CAPATH, system->dirs.empty() ? nullptr : system->dirs.c_str());
    }
    if (!t.cert_pem.empty()) {
      SetBlob(c, CURLOPT_SSLCERT_BLOB, t.cert_pem);
      curl_easy_setopt(c, CURLOPT_SSLCERTTYPE, "PEM");
    } else if (!t.cert_file.empty()) {
      curl_easy_setopt(c, CURLOPT_SSLCERT, t.cert_file.c_str());
    }
    if (!t.key_pem.empty()) {
      SetBlob(c, CURLOPT_SSLKEY_BLOB, t.key_pem);
      curl_easy_setopt(c, CURLOPT_SSLKEYTYPE, "PEM");
    } else if (!t.key_file.empty()) {
      curl_easy_setopt(c, CURLOPT_SSLKEY, t.key_file.c_str());
    }
  }

  for (const auto& h : request.headers) add(h);
  add("Expect:");  // no 100-continue round trip
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers);

  if (request.method == "GET") {
    curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
  } else if (request.method == "HEAD") {
    curl_easy_setopt(c, CURLOPT_NOBODY, 1L);
  } else {
    curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, request.method.c_str());
    if (request.has_body || !request.body.empty() || request.method != "DELETE") {
      curl_easy_setopt(c, CURLOPT_POSTFIELDS, request.body.c_str());
      curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE, long(request.body.size()));
    }
  }

  Response resp;
  Sink sink{&resp.body, request.max_body, request.truncate_body, false, &request.on_body, c};
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, WriteBody);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &sink);
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, WriteHeader);
  HeaderSink header_sink{&resp.headers};
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &header_sink);
  if (request.on_socket) {
    curl_easy_setopt(c, CURLOPT_SOCKOPTFUNCTION, OnSocket);
    curl_easy_setopt(c, CURLOPT_SOCKOPTDATA, &request.on_socket);
  } else {
    curl_easy_setopt(c, CURLOPT_SOCKOPTFUNCTION, nullptr);
  }
  ProgressState progress{&request.progress};
  if (request.progress) {
    curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, OnProgress);
    curl_easy_setopt(c, CURLOPT_XFERINFODATA, &progress);
  }

  CURLcode rc = curl_easy_perform(c);
  // A kept-alive connection that the server closed meanwhile fails at once
  // (nothing sent, or nothing answered). A GET or HEAD changes nothing, so it
  // is sent once more on a new connection, as client-go does.
  long connects = 0;
  curl_easy_getinfo(c, CURLINFO_NUM_CONNECTS, &connects);
  if ((rc == CURLE_SEND_ERROR || rc == CURLE_RECV_ERROR || rc == CURLE_GOT_NOTHING) && connects == 0 &&
      (request.method == "GET" || request.method == "HEAD") && !sink.over_cap && !progress.stopped &&
      !sink.delivered) {
    resp.body.clear();
    resp.headers.clear();
    sink.over_cap = false;
    header_sink.complete = false;
    errbuf[0] = '\0';
    curl_easy_setopt(c, CURLOPT_FRESH_CONNECT, 1L);
    rc = curl_easy_perform(c);
  }
  last_status_ = 0;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &last_status_);
  // Header lists may hold credentials: wipe them before freeing.
  for (curl_slist* h = headers; h != nullptr; h = h->next) std::fill(h->data, h->data + std::strlen(h->data), '\0');
  curl_slist_free_all(headers);
  curl_slist_free_all(connect_to);
  if (rc == CURLE_WRITE_ERROR && sink.stopped) {
    resp.status = last_status_;
    resp.stopped = true;
    return resp;
  }
  if (rc != CURLE_OK) {
    if (sink.over_cap) return fail(fmt::format("response body larger than {}", Bytes(request.max_body)));
    // libcurl refuses a single header line over its limit as "out of memory".
    if (rc == CURLE_OUT_OF_MEMORY && !header_sink.complete)
      return fail(fmt::format("a response header line is longer than {} KiB", CURL_MAX_HTTP_HEADER >> 10));
    if (progress.stopped) return fail("transfer stopped");
    std::string detail = errbuf[0] != '\0' ? std::string(errbuf) : std::string(curl_easy_strerror(rc));
    // Which system certificates were trusted is the first question when a
    // chart repository's certificate is refused on some distribution.
    if (system && (rc == CURLE_PEER_FAILED_VERIFICATION || rc == CURLE_SSL_CACERT_BADFILE))
      detail += fmt::format(" (trusted certificates: {})", system->Describe());
    auto failed = fail(detail);
    switch (rc) {
      case CURLE_COULDNT_CONNECT:
      case CURLE_OPERATION_TIMEDOUT:
      case CURLE_SEND_ERROR:
      case CURLE_RECV_ERROR:
      case CURLE_GOT_NOTHING:
      case CURLE_PARTIAL_FILE:
      case CURLE_HTTP2:
      case CURLE_HTTP2_STREAM:
        failed.error().reason = kTransientReason;
        break;
      default:
        break;
    }
    return failed;
  }
  resp.status = last_status_;
  return resp;
}

}  // namespace lumadm::http
