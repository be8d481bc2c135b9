// Test helpers for code that talks to imported pods: a pod as the kubelet
// reports it and a management API that can be told how to answer.
#pragma once

#include <atomic>
#include <functional>
#include <string>

#include <nlohmann/json.hpp>

#include "kube/testing.h"
#include "migrate/pods/start.h"

namespace lumadm::migrate::pods::testing {

using nlohmann::json;
using ::lumadm::kube::testing::FakeServer;

// A pod as the kubelet reports it: the API at 127.0.0.1:port, the server
// container in the given state.
inline json MakePod(const std::string& name, const std::string& dc, int port, const std::string& state, bool ready,
             const std::string& ip = "127.0.0.1") {
  json pod = {{"apiVersion", "v1"},
              {"kind", "Pod"},
              {"metadata",
               {{"name", name}, {"namespace", "ns1"}, {"labels", {{kDatacenterLabel, dc}, {kNodeStateLabel, "Ready-to-Start"}}}}},
              {"spec",
               {{"containers", json::array({{{"name", "cassandra"},
                                             {"image", "x"},
                                             {"ports", json::array({{{"name", kMgmtApiPortName}, {"containerPort", port}}})}}})}}},
              {"status", {{"phase", "Running"}}}};
  if (!ip.empty()) pod["status"]["podIP"] = ip;
  if (!state.empty()) {
    pod["status"]["containerStatuses"] =
        json::array({{{"name", "cassandra"}, {"ready", ready}, {"state", {{state, json::object()}}}}});
  }
  return pod;
}

// A management API: answers features with `features_status` until a start
// arrives (then 200), and start with `start_status`.
struct MgmtApi {
  FakeServer server;
  std::atomic<int> features_status{500};
  std::atomic<int> start_status{201};
  std::function<void()> on_start;

  MgmtApi() {
    server.Handle([this](const httplib::Request& req, httplib::Response& res) {
      if (req.method == "GET" && req.path == "/api/v0/metadata/versions/features") {
        res.status = features_status;
      } else if (req.method == "POST" && req.path == "/api/v0/lifecycle/start") {
        res.status = start_status;
        if (res.status < 300) {
          features_status = 200;
          if (on_start) on_start();
        }
      } else {
        res.status = 400;
      }
    });
  }
  int Count(const std::string& path) {
    int n = 0;
    for (const auto& r : server.Requests()) n += r.path == path;
    return n;
  }
};

}  // namespace lumadm::migrate::pods::testing
