#include "migrate/pods/mgmt_client.h"

#include <algorithm>

#include <fmt/format.h>

#include "console/log.h"
#include "kube/kinds.h"
#include "migrate/pods/reads.h"

namespace lumadm::migrate::pods {

using nlohmann::json;

namespace {

constexpr const char* kFeaturesPath = "/api/v0/metadata/versions/features";
constexpr const char* kStartPath = "/api/v0/lifecycle/start";
constexpr const char* kDrainPath = "/api/v0/ops/node/drain";
// The answer's body is not used; keep only this much of it.
constexpr size_t kBodyLimit = 64 * 1024;

}  // namespace

Result<void> MgmtClient::Features(const json& pod, std::chrono::milliseconds limit) {
  console::conlog::Info("calling Management API features - GET /api/v0/metadata/versions/features",
                        {{"pod", ::lumadm::kube::NameOf(pod)}});
  return call(pod, "GET", kFeaturesPath, limit, true);
}

Result<void> MgmtClient::Start(const json& pod) {
  std::string ip = PodIP(pod).value_or("");
  console::conlog::Info("calling Management API start node - POST /api/v0/lifecycle/start",
                        {{"pod", ::lumadm::kube::NameOf(pod)}, {"podIP", ip}, {"replaceIP", ""}});
  return call(pod, "POST", kStartPath, kStartLimit, false);
}

Result<void> MgmtClient::Drain(const json& pod) {
  console::conlog::Info("calling Management API drain node - POST /api/v0/ops/node/drain",
                        {{"pod", ::lumadm::kube::NameOf(pod)}});
  return call(pod, "POST", kDrainPath, kDrainLimit, false);
}

Result<void> MgmtClient::call(const json& pod, const char* method, const char* path, std::chrono::milliseconds limit,
                              bool not_found_ok) {
  std::string ip = TRY(PodIP(pod));
  if (ip.empty()) return Failf("pod {} has no IP", ::lumadm::kube::NameOf(pod));
  int port = TRY(MgmtApiPort(pod));
  std::string host = ip.find(':') != std::string::npos ? "[" + ip + "]" : ip;

  console::conlog::Info("client::callNodeMgmtEndpoint");
  // Never unbounded: a pod that accepts and then stays silent must not stall the run.
  auto bound = std::max(limit, std::chrono::milliseconds(1));
  http::Request request{.method = method,
                        .url = fmt::format("http://{}:{}{}", host, port, path),
                        // No body, so no content type either.
                        .headers = {"Connection: close", "Content-Type:"},
                        .timeout = bound,
                        .connect_timeout = bound,
                        .proxy = "",
                        .max_body = kBodyLimit,
                        .truncate_body = true};
  auto answer = http_.Do(request);
  if (!answer) {
    // The status line came but the body did not.
    if (http_.LastStatus() > 0)
      console::conlog::Error("Unable to read response from Node Management Endpoint", {{"error", answer.error().message}});
    return Fail(answer.error());
  }
  long status = answer->status;
  if (status >= 200 && status <= 299) return {};
  if (status == 404 && not_found_ok) return {};
  Error err{fmt::format("incorrect status code of {} when calling endpoint", status), int(status), kMgmtStatusReason};
  if (status != 404) {
    console::Fields fields{{"error", err.message}, {"statusCode", std::to_string(status)}, {"pod", ip}};
    // 500 to the features request is how the API says "database stopped,
    // ready to start": expected on every start, so no ERROR record.
    if (not_found_ok && status == 500) {
      console::conlog::Info("incorrect status code when calling Node Management Endpoint", fields);
    } else {
      console::conlog::Error("incorrect status code when calling Node Management Endpoint", fields);
    }
  }
  return Fail(err);
}

}  // namespace lumadm::migrate::pods
