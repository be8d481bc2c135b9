/*
 * Sends HTTP requests to the management API inside a pod, using libcurl and the pod's JSON to find
 * the address. Both public requests go through one blocking helper, which takes the IP from the
 * pod's status and the port from its spec, performs a single attempt and judges the answer by
 * status code alone. Nothing is retried here, and each request uses a fresh curl handle, so no
 * connection state passes from one to the next.
 */
#include "migrate/kube/mgmt_client.h"

#include <curl/curl.h>

#include <fmt/format.h>

#include "console/log.h"
#include "kube/kinds.h"

namespace lumadm::migrate::pods {

using nlohmann::json;

namespace {

constexpr const char* kFeaturesPath = "/api/v0/metadata/versions/features";
constexpr const char* kStartPath = "/api/v0/lifecycle/start";
constexpr int kDefaultPort = 8080;
// The answer's body is not used; keep only this much of it.
constexpr size_t kBodyLimit = 64 * 1024;

// An absent or oddly typed field gives an empty string rather than an exception; call() turns that
// into an error before any request is made.
std::string PodIP(const json& pod) {
  auto it = pod.find("status");
  if (it == pod.end() || !it->is_object()) return "";
  auto ip = it->find("podIP");
  return ip != it->end() && ip->is_string() ? ip->get<std::string>() : "";
}

// Returns the full chunk length even when part of it is dropped, because curl treats a smaller
// count as a write error and aborts the transfer. With 65000 bytes held, a 1000-byte chunk adds
// 536 and still reports 1000.
size_t KeepSome(char* data, size_t size, size_t n, void* userdata) {
  auto* body = static_cast<std::string*>(userdata);
  size_t len = size * n;
  if (body->size() < kBodyLimit) body->append(data, std::min(len, kBodyLimit - body->size()));
  return len;
}

// Owns the handle and the header list together, so every early return frees both. curl does not
// copy the list, so it must live until the transfer ends.
struct Curl {
  CURL* h = curl_easy_init();
  curl_slist* headers = nullptr;
  ~Curl() {
    curl_slist_free_all(headers);
    if (h) curl_easy_cleanup(h);
  }
};

}  // namespace

// The first container named "cassandra" decides, and within it the first port named
// "mgmt-api-http". Anything missing or malformed falls back to the default port instead of
// failing.
int MgmtApiPort(const json& pod) {
  const json* containers = nullptr;
  if (pod.contains("spec") && pod["spec"].is_object() && pod["spec"].contains("containers") &&
      pod["spec"]["containers"].is_array()) {
    containers = &pod["spec"]["containers"];
  }
  if (!containers) return kDefaultPort;
  for (const auto& c : *containers) {
    // The json() default keeps the lookup untyped: a name that is not a string compares unequal
    // instead of throwing.
    if (!c.is_object() || c.value("name", json()) != "cassandra") continue;
    if (!c.contains("ports") || !c["ports"].is_array()) return kDefaultPort;
    for (const auto& p : c["ports"]) {
      if (!p.is_object() || p.value("name", json()) != "mgmt-api-http") continue;
      auto port = p.find("containerPort");
      if (port == p.end() || !port->is_number_integer()) return kDefaultPort;
      // Read wide and range-checked before narrowing to int, so 70000 gives 8080 rather than an
      // unusable port.
      long long n = port->get<long long>();
      return n < 1 || n > 65535 ? kDefaultPort : int(n);
    }
    return kDefaultPort;
  }
  return kDefaultPort;
}

// A 404 counts as success here, so success does not prove that the endpoint exists.
Result<void> MgmtClient::Features(const json& pod, std::chrono::milliseconds limit) {
  console::conlog::Info("calling Management API features - GET /api/v0/metadata/versions/features",
                        {{"pod", ::lumadm::kube::NameOf(pod)}});
  return call(pod, "GET", kFeaturesPath, limit, true);
}

// Unlike Features(), a 404 is a failure, and the time limit is fixed.
Result<void> MgmtClient::Start(const json& pod) {
  console::conlog::Info("calling Management API start node - POST /api/v0/lifecycle/start",
                        {{"pod", ::lumadm::kube::NameOf(pod)}, {"podIP", PodIP(pod)}, {"replaceIP", ""}});
  return call(pod, "POST", kStartPath, kStartLimit, false);
}

Result<void> MgmtClient::call(const json& pod, const char* method, const char* path, std::chrono::milliseconds limit,
                              bool not_found_ok) {
  std::string ip = PodIP(pod);
  if (ip.empty()) return Failf("pod {} has no IP", ::lumadm::kube::NameOf(pod));
  // An IPv6 address needs brackets to keep its colons apart from the port's: fd00::5 becomes
  // [fd00::5]:8080.
  std::string host = ip.find(':') != std::string::npos ? "[" + ip + "]" : ip;
  std::string url = fmt::format("http://{}:{}{}", host, MgmtApiPort(pod), path);

  console::conlog::Info("client::callNodeMgmtEndpoint");
  Curl c;
  if (!c.h) return Fail("unable to set up an HTTP request");
  char errbuf[CURL_ERROR_SIZE] = {0};
  std::string body;
  curl_easy_setopt(c.h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c.h, CURLOPT_PROTOCOLS_STR, "http");
  // Keeps curl from using signals for timeouts, which is unsafe in a multi-threaded process.
  curl_easy_setopt(c.h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c.h, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(c.h, CURLOPT_WRITEFUNCTION, KeepSome);
  curl_easy_setopt(c.h, CURLOPT_WRITEDATA, &body);
  curl_easy_setopt(c.h, CURLOPT_FORBID_REUSE, 1L);
  // Never unbounded: a pod that accepts and then stays silent must not stall the run.
  long ms = std::max<long>(1, long(limit.count()));
  // curl reads a total timeout of 0 as no limit, hence the floor of 1 ms above. This limit covers
  // the whole transfer, connecting included.
  curl_easy_setopt(c.h, CURLOPT_TIMEOUT_MS, ms);
  curl_easy_setopt(c.h, CURLOPT_CONNECTTIMEOUT_MS, ms);
  c.headers = curl_slist_append(c.headers, "Connection: close");
  if (std::string_view(method) == "POST") {
    curl_easy_setopt(c.h, CURLOPT_POST, 1L);
    // Without an explicit empty body, curl would take the POST data from its read callback, which
    // is standard input by default.
    curl_easy_setopt(c.h, CURLOPT_POSTFIELDS, "");
    curl_easy_setopt(c.h, CURLOPT_POSTFIELDSIZE, 0L);
    c.headers = curl_slist_append(c.headers, "Content-Type:");  // no body, so no content type
  } else {
    curl_easy_setopt(c.h, CURLOPT_HTTPGET, 1L);
  }
  curl_easy_setopt(c.h, CURLOPT_HTTPHEADER, c.headers);

  CURLcode rc = curl_easy_perform(c.h);
  long status = 0;
  curl_easy_getinfo(c.h, CURLINFO_RESPONSE_CODE, &status);
  if (rc != CURLE_OK) {
    // The buffer stays empty when curl has no detail to add; the generic text for the code then
    // stands in.
    std::string text = errbuf[0] ? errbuf : curl_easy_strerror(rc);
    Error err{fmt::format("{} \"{}\": {}", method, url, text)};
    // The status line came but the body did not.
    if (status > 0) console::conlog::Error("Unable to read response from Node Management Endpoint", {{"error", err.message}});
    return Fail(err);
  }
  // Redirects are not followed, so a 3xx answer ends up as an error too.
  if (status >= 200 && status <= 299) return {};
  if (status == 404 && not_found_ok) return {};
  // Carries the status code and a reason, which the transport errors above lack, so a caller can
  // tell a refusal from a failed connection.
  Error err{fmt::format("incorrect status code of {} when calling endpoint", status), int(status), kMgmtStatusReason};
  // A 404 is still returned as an error, just not logged.
  if (status != 404) {
    console::conlog::Error("incorrect status code when calling Node Management Endpoint",
                           {{"error", err.message}, {"statusCode", std::to_string(status)}, {"pod", ip}});
  }
  return Fail(err);
}

}  // namespace lumadm::migrate::pods
