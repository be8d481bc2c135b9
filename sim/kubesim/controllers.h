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

// Stands in for the workload controllers without running any pod: a
// Deployment gets a ReplicaSet of its template (older ones scale to zero) and
// both report every replica ready; a StatefulSet reports every replica ready
// at its current revision. ReplicaSets of a deleted Deployment go with it.
std::unique_ptr<Controller> MakeWorkloadController();

}  // namespace lumadm::kubesim
