/*
 * Plays scheduler and kubelet for pods that already name a node, with a small HTTP server per pod
 * as its management API. A tick derives the status each pod should have from the node's labels and
 * address and from the state of the pod's PodApi, and writes it back when it differs. HTTP
 * handlers, ticks and tests reach the same state from different threads, so both classes guard
 * theirs with their own mutex.
 */
#include "pod_host.h"

#include <httplib.h>

namespace lumadm::testing {

using nlohmann::json;

namespace {
// Time from an accepted start until DatabaseUp() can turn true: a start at 0 ms still gives 500
// from features at 299 ms.
constexpr auto kStartDelay = std::chrono::milliseconds(300);

std::string InternalIP(const json& node) {
  for (const auto& a : node.value("status", json::object()).value("addresses", json::array())) {
    if (a.value("type", "") == "InternalIP") return a.value("address", "");
  }
  return "";
}

// Whether the node satisfies the pod's required node affinity ("In" terms only).
bool AffinityHolds(const json& pod, const json& node) {
  // Each missing level falls back to an empty value, so a pod without affinity ends with no terms
  // and fits any node.
  json terms = pod["spec"].value("affinity", json::object())
                   .value("nodeAffinity", json::object())
                   .value("requiredDuringSchedulingIgnoredDuringExecution", json::object())
                   .value("nodeSelectorTerms", json::array());
  if (terms.empty()) return true;
  json labels = node["metadata"].value("labels", json::object());
  // One matching term is enough, but within a term each expression must hold.
  for (const auto& term : terms) {
    bool all = true;
    for (const auto& e : term.value("matchExpressions", json::array())) {
      std::string key = e.value("key", "");
      // contains() has to come first: labels[key] on a missing key would insert a null.
      bool in = labels.contains(key) && e.value("operator", "") == "In" &&
                std::find(e["values"].begin(), e["values"].end(), labels[key]) != e["values"].end();
      all = all && in;
    }
    if (all) return true;
  }
  return false;
}

int MgmtPort(const json& pod) {
  for (const auto& c : pod["spec"].value("containers", json::array())) {
    if (c.value("name", "") != "cassandra") continue;
    for (const auto& p : c.value("ports", json::array())) {
      if (p.value("name", "") == "mgmt-api-http") return p.value("containerPort", 8080);
    }
  }
  return 8080;
}
}  // namespace

PodApi::PodApi(std::string address, int port) : server_(std::make_unique<httplib::Server>()) {
  server_->Get("/api/v0/metadata/versions/features", [this](const httplib::Request&, httplib::Response& res) {
    res.status = DatabaseUp() ? 200 : 500;
  });
  server_->Post("/api/v0/lifecycle/start", [this](const httplib::Request&, httplib::Response& res) {
    // A repeated start is counted and answered 201 too, but does not push up_at_ further away;
    // only a start after StopDatabase() sets a new delay.
    std::lock_guard l(mu_);
    ++starts_;
    if (!started_) {
      started_ = true;
      up_at_ = std::chrono::steady_clock::now() + kStartDelay;
    }
    res.status = 201;
  });
  // Binding here, before the thread exists, settles listening_ for good, so Listening() can read
  // it without the lock.
  listening_ = server_->bind_to_port(address, port);
  if (listening_) thread_ = std::thread([this] { server_->listen_after_bind(); });
}

// stop() makes the listening thread return; the join keeps handlers from using members that are
// being destroyed. After a failed bind there is no thread to join.
PodApi::~PodApi() {
  server_->stop();
  if (thread_.joinable()) thread_.join();
}

// Takes mu_, which is not recursive, so callers must not hold it.
bool PodApi::DatabaseUp() {
  std::lock_guard l(mu_);
  return started_ && !stay_stopped_ && std::chrono::steady_clock::now() >= up_at_;
}

void PodApi::StopDatabase() {
  std::lock_guard l(mu_);
  started_ = false;
}

void PodApi::StayStopped() {
  std::lock_guard l(mu_);
  stay_stopped_ = true;
}

int PodApi::Starts() {
  std::lock_guard l(mu_);
  return starts_;
}

// The pointer stays valid as long as the PodHost, since entries are never erased.
PodApi* PodHost::Api(const std::string& pod) {
  std::lock_guard l(mu_);
  auto it = apis_.find(pod);
  return it == apis_.end() ? nullptr : it->second.get();
}

void PodHost::Tick(kubesim::Server& server) {
  auto pods = server.List("v1", "Pod");
  if (!pods) return;
  for (json pod : (*pods)["items"]) {
    std::string node_name = pod["spec"].value("nodeName", "");
    if (node_name.empty()) continue;
    auto node = server.Get("v1", "Node", "", node_name);
    if (!node) continue;
    json status = pod.value("status", json::object());
    // Starting from the current status keeps fields not set below and lets the comparison at the
    // end work.
    json want = status;
    std::string name = pod["metadata"]["name"];
    if (!AffinityHolds(pod, *node)) {
      want["phase"] = "Pending";
      want["conditions"] = json::array({{{"type", "PodScheduled"},
                                         {"status", "False"},
                                         {"reason", "Unschedulable"},
                                         {"message", "0/1 nodes are available: 1 node(s) didn't match Pod's node "
                                                     "affinity/selector."}}});
    } else {
      std::string ip = InternalIP(*node);
      PodApi* api = nullptr;
      {
        std::lock_guard l(mu_);
        auto& slot = apis_[name];
        if (!slot) slot = std::make_unique<PodApi>(ip, MgmtPort(pod));
        api = slot.get();
      }
      // Read once, so that the Ready condition and the container's ready flag agree.
      bool up = api->DatabaseUp();
      want["phase"] = "Running";
      want["podIP"] = ip;
      want["hostIP"] = ip;
      want["conditions"] = json::array({{{"type", "Ready"}, {"status", up ? "True" : "False"}}});
      // The start time is fixed because a changing one would make every tick write the pod again.
      json state = api->Listening() ? json{{"running", {{"startedAt", "2026-01-01T00:00:00Z"}}}}
                                    : json{{"waiting", {{"reason", "CrashLoopBackOff"}}}};
      want["containerStatuses"] = json::array(
          {{{"name", "cassandra"}, {"ready", up}, {"restartCount", 0}, {"state", state}},
           {{"name", "server-system-logger"}, {"ready", true}, {"restartCount", 0}, {"state", state}}});
    }
    if (want == status) continue;
    pod["status"] = want;
    pod["apiVersion"] = "v1";  // list items come without them
    pod["kind"] = "Pod";
    auto put = server.Put(pod);
    if (getenv("PODHOST_DEBUG")) fprintf(stderr, "podhost %s %s\n", name.c_str(), put ? put->dump().c_str() : put.error().message.c_str());
  }
}

}  // namespace lumadm::testing
