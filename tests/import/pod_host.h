// What runs the imported pods in the end-to-end tests: a kubelet stand-in
// (a kubesim controller) and one management API per pod, listening on the
// pod's address (its node's InternalIP: the pods use the host network).
//
// Where it simplifies the real kubelet and scheduler: a pod bound to a node
// whose labels do not satisfy its required node affinity stays Pending with
// the scheduler's Unschedulable condition, otherwise it is Running at once
// (no init containers, images or probes are run); the "cassandra" container
// is running while its management API serves and ready while the database is
// up. Pods without spec.nodeName are left alone.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "sim/kubesim/server.h"

namespace httplib {
class Server;
}

namespace lumadm::testing {

// The management API of one pod: features 500 while the database is
// stopped, 200 once a start made it come up (a moment later).
class PodApi {
 public:
  PodApi(std::string address, int port);
  ~PodApi();
  bool Listening() const { return listening_; }
  bool DatabaseUp();
  // A host restart: the database stops and needs a start again.
  void StopDatabase();
  // The start is accepted but the database never comes up.
  void StayStopped();
  int Starts();

 private:
  std::unique_ptr<httplib::Server> server_;
  std::thread thread_;
  bool listening_ = false;
  std::mutex mu_;
  bool started_ = false;
  bool stay_stopped_ = false;
  int starts_ = 0;
  std::chrono::steady_clock::time_point up_at_{};
};

class PodHost : public kubesim::Controller {
 public:
  std::string Name() const override { return "pod-host"; }
  void Tick(kubesim::Server& server) override;
  // The API of the pod with this name, once it runs (null before).
  PodApi* Api(const std::string& pod);

 private:
  std::mutex mu_;
  std::map<std::string, std::unique_ptr<PodApi>> apis_;  // by pod name
};

}  // namespace lumadm::testing
