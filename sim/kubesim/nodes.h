// The cluster's nodes at work: a scheduler and a kubelet per Node, enough to
// run the imported database pods on simulated hosts.
//
// Scheduler: a pod without spec.nodeName is placed as the default scheduler
// places pods with local volumes (filters in its order: NodeUnschedulable,
// NodeAffinity, NodePorts, VolumeBinding with the hostname pinning of the
// claims' volumes, InterPodAffinity), or stays Pending with PodScheduled
// False/Unschedulable and the scheduler's message.
//
// Kubelet: a pod bound to an existing Node is admitted (a pod whose required
// node affinity or host ports do not fit its Node is rejected: phase Failed,
// as the kubelet does with pods that bypass the scheduler), then runs: host
// network addresses (podIP = hostIP = the Node's first InternalIP, else
// ExternalIP), phase Running, init containers Completed, containers running.
// A container named "cassandra" gets a management API stand-in (mgmt_api.h)
// on the pod IP and its "mgmt-api-http" port (8080 when absent); its `ready`
// follows the stand-in's database, `ready_delay` after it came up (the
// readiness probe). Other containers are ready at once.
//
// Driven per Node through annotations, so tests and the demo can use kubectl:
//   kubesim/mgmt-api: '{"start":"fail"}'   behaviour of the stand-ins of the
//                                           node's pods (see ParseMgmtBehaviour)
//   kubesim/restarts: "1"                   each increase is a host restart:
//                                           the databases of the node's pods
//                                           stop, containers restart (restartCount)
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "sim/kubesim/mgmt_api.h"
#include "sim/kubesim/server.h"

namespace lumadm::kubesim {

inline constexpr char kMgmtApiAnnotation[] = "kubesim/mgmt-api";
inline constexpr char kRestartsAnnotation[] = "kubesim/restarts";

struct NodeOptions {
  MgmtBehaviour mgmt;       // for nodes without the annotation
  std::string mgmt_log;     // append every management API request here (JSON lines)
  std::chrono::milliseconds container_start{300};  // bound -> containers running
  std::chrono::milliseconds ready_delay{300};      // database up -> container ready
};

class NodeAgents : public Controller {
 public:
  // Every request the management API stand-in of that pod received.
  virtual std::vector<MgmtCall> MgmtCalls(const std::string& ns, const std::string& pod) const = 0;
};

std::unique_ptr<NodeAgents> MakeNodeAgents(NodeOptions options);

}  // namespace lumadm::kubesim
