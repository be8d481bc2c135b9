// `import status`: where an import stands, read from the record and what
// exists in Kubernetes. It takes no lock and writes nothing, and its cost is a
// fixed handful of list and get requests whatever the number of nodes.
//
// The report is built by a pure function over the listed objects, so every
// stage and inconsistency can be tried on a world made in memory:
//
//   StatusReport r = BuildStatusReport(world);   // world: record, pods, ...
//   nlohmann::json doc = StatusJson(r);          // the documented shape
#pragma once

#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "apis/cluster_config.h"
#include "kube/client.h"
#include "util/error.h"

namespace lumadm::migrate::action {

// Everything the report is judged from, as listed from the namespace.
struct StatusWorld {
  std::string namespace_;
  apis::ClusterConfigSpec record;
  std::vector<nlohmann::json> pods;          // the datacenter's pods
  std::vector<nlohmann::json> volumes;       // PersistentVolumes
  std::vector<nlohmann::json> claims;        // PersistentVolumeClaims of the namespace
  std::vector<nlohmann::json> statefulsets;  // the datacenter's StatefulSets
  std::optional<nlohmann::json> lumidor_cluster;
  std::optional<nlohmann::json> datacenter;  // the CassandraDatacenter
  // The cluster's Nodes; unset when this user may not list them.
  std::optional<std::vector<nlohmann::json>> kube_nodes;
};

// The import's stage, from the first step to the last.
enum class Stage { kInitialized, kMovingNodes, kReadyToCommit, kCommitting, kCommitted, kInconsistent };

// One node's step, in the order `import add` and `import commit` take it.
enum class NodeStep {
  kOnHost,           // nothing made for it yet
  kVolumesMade,      // its claims exist, no pod yet
  kPodCreated,       // its pod exists, the management API not up yet
  kWaitingForStart,  // the pod's management API waits to be told to start
  kRunning,          // started in its pod, not yet marked moved in the record
  kMoved,            // marked moved in the record
  kAdopted,          // its pod belongs to its rack's StatefulSet
};

// The machine name of a stage or step ("moving-nodes", "waiting-for-start").
std::string_view StageName(Stage stage);
std::string_view StepName(NodeStep step);
// The words shown in the table ("waiting to be started").
std::string_view StepText(NodeStep step);

struct NodeRow {
  std::string address, host_id, rack, ordinal, kube_node;
  std::string pod;  // the pod's name, whether or not it exists
  bool pod_exists = false;
  NodeStep step = NodeStep::kOnHost;
  bool ready = false;      // the server container is ready
  std::string node_state;  // the pod's node-state label ("Started", "Ready-to-Start"), empty without one
  bool migrated = false;
  bool down = false;  // moved, but its database does not serve
};

struct RackSet {
  std::string rack, name;
  bool exists = false;
  bool settled = false;  // every replica current and ready
  int64_t replicas = 0, ready_replicas = 0;
};

struct StatusReport {
  std::string namespace_;
  std::string cluster, datacenter, server_type, server_version;
  std::vector<std::string> racks;  // in the record's order of first appearance
  size_t nodes_recorded = 0, nodes_moved = 0;
  Stage stage = Stage::kInitialized;
  std::string stage_text;  // "moving nodes (2 of 4 moved)"
  std::vector<RackSet> statefulsets;
  bool lumidor_cluster = false;
  bool datacenter_exists = false, datacenter_ready = false;
  std::vector<NodeRow> nodes;
  std::string next;  // what to do next, one line
  std::vector<std::string> inconsistencies;
};

StatusReport BuildStatusReport(const StatusWorld& world);

// The report as one document (the shape the README documents).
nlohmann::json StatusJson(const StatusReport& report);

class Status {
 public:
  // The client is the import namespace's, taught the record's kind.
  explicit Status(kube::Client& client) : client_(client) {}

  // Reads the world and builds the report. A namespace without a record is
  // an error naming the namespace and `import init`.
  Result<StatusReport> Run();
  Result<StatusWorld> Read();

 private:
  kube::Client& client_;
};

}  // namespace lumadm::migrate::action
