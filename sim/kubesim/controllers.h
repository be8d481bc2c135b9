// Controllers that stand in for the cluster's own.
#pragma once

#include <chrono>
#include <memory>

#include "sim/kubesim/server.h"

namespace lumadm::kubesim {

// Fills a "kubernetes.io/service-account-token" Secret annotated with an
// existing ServiceAccount ("kubernetes.io/service-account.name") with
// "token", "ca.crt" and "namespace", `delay` after it appears. The token is
// then accepted as that account's credential.
std::unique_ptr<Controller> MakeTokenController(std::chrono::milliseconds delay);

// Binds a PersistentVolumeClaim that names its volume (spec.volumeName) to
// that PersistentVolume: both report phase Bound.
std::unique_ptr<Controller> MakeVolumeBinder();

}  // namespace lumadm::kubesim
