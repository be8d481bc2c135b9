// The imported database pods of a datacenter: finding them, telling whether
// their database waits to be started, starting it through the management API
// and waiting until the pod is ready.
#pragma once

#include <chrono>
#include <map>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "console/spinner.h"
#include "kube/client.h"
#include "migrate/pods/labels.h"
#include "migrate/pods/mgmt_client.h"
#include "util/clock.h"
#include "util/error.h"

namespace lumadm::migrate::pods {

// The waits of StartPod: until the management API waits for the start, then
// until the pod is ready. The pod is followed with a watch; kPollInterval is
// how often it is read where it cannot be.
inline constexpr std::chrono::seconds kPollInterval{5};
inline constexpr std::chrono::minutes kReadyToStartTimeout{10};
inline constexpr std::chrono::minutes kReadyTimeout{15};
// How often a running pod's management API is asked whether it waits for
// the start (its answer shows in no object a wait could follow).
inline constexpr std::chrono::milliseconds kMgmtPollInterval{500};
// A features request outside any wait gets this long.
inline constexpr std::chrono::minutes kFeaturesLimit{1};

// Pods of the client's namespace labelled with the datacenter (made
// label-safe) and every extra pair (an extra pair of the same key wins).
Result<std::vector<nlohmann::json>> DatacenterPods(::lumadm::kube::Client& client, const std::string& datacenter,
                                                   const std::map<std::string, std::string>& extra_labels = {});

// True when a running server container's management API answers the
// features request with 500: the API is up and its database is stopped.
// A pod that cannot be read is not.
bool IsMgmtApiRunning(const nlohmann::json& pod, MgmtClient& mgmt, std::chrono::milliseconds limit = kFeaturesLimit);

// The datacenter's pods that are not ready while their management API waits
// for a start, in list order.
Result<std::vector<nlohmann::json>> NotReadyPods(::lumadm::kube::Client& client, MgmtClient& mgmt,
                                                 const std::string& datacenter);

// Starts the pod's database through the management API, waits until the pod
// is ready and labels it "Started". The spinner shows each step.
Result<void> StartPod(::lumadm::kube::Client& client, MgmtClient& mgmt, const std::string& namespace_,
                      const std::string& name, console::Spinner& spinner, Clock& clock = SystemClock());

}  // namespace lumadm::migrate::pods
