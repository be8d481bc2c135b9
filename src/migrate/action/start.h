// `import start`: restarts imported nodes whose database is down (after a
// host restart or a pod eviction during the import, the management API keeps
// the database stopped until it is told to start it).
#pragma once

#include <functional>
#include <string>

#include <nlohmann/json.hpp>

#include "console/spinner.h"
#include "kube/client.h"
#include "migrate/action/configuration.h"
#include "migrate/pods/mgmt_client.h"
#include "util/clock.h"
#include "util/error.h"

namespace lumadm::migrate::action {

using PodFilter = std::function<bool(const nlohmann::json& pod)>;

// Every pod, or only the pod named `pod_name` when it is not empty.
PodFilter PodNameFilter(std::string pod_name);

// Starts, one after the other, the recorded datacenter's pods that wait for
// a start and that the filter accepts. The first failure ends the run.
Result<void> StartDownNodes(::lumadm::kube::Client& client, pods::MgmtClient& mgmt, const std::string& namespace_,
                            const PodFilter& filter, console::Spinner& spinner, Clock& clock = SystemClock());

struct StartOptions {
  std::string pod_name;  // empty: every pod that waits for a start
};

class Start {
 public:
  Start(Configuration& cfg, StartOptions options) : cfg_(cfg), options_(std::move(options)) {}

  // Takes the migrator lock, then starts the down pods behind a spinner of
  // its own.
  Result<void> Run();

 private:
  Configuration& cfg_;
  StartOptions options_;
};

}  // namespace lumadm::migrate::action
