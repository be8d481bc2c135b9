// A stand-in for the platform's operators, reduced to what `import commit`
// waits for: for every datacenter of a LumidorCluster it creates the
// CassandraDatacenter named after the datacenter (owned by the cluster
// resource) and, `ready_after` later, reports the conditions "Initialized"
// and "Ready" as "True" with cassandraOperatorProgress "Ready", the way
// cass-operator finishes a clean reconcile. With `stay_not_ready` it reports
// "Ready" "False" with progress "Updating" instead, for as long as it runs.
// It does not look at the StatefulSets or pods.
#pragma once

#include <chrono>
#include <memory>

#include "sim/kubesim/server.h"

namespace lumadm::kubesim {

std::unique_ptr<Controller> MakeOperatorStandIn(std::chrono::milliseconds ready_after, bool stay_not_ready);

}  // namespace lumadm::kubesim
