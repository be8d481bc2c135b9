// The cluster configuration record of an import namespace: its kinds, its
// name, the read, and a store that loses no one's change.
//
// Several import runs on several hosts store the same record, and nothing
// holds them apart while they work. So a store never writes a whole spec it
// read earlier: it reads the record, applies only its caller's change, and
// writes with the resourceVersion it read; on a conflict it reads again and
// re-applies the change. Every run's change survives.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "apis/cluster_config.h"
#include "kube/client.h"
#include "kube/kinds.h"
#include "util/error.h"

namespace lumadm::migrate::record {

inline const kube::Kind kClusterConfigKind{std::string(apis::kClusterConfigAPIVersion),
                                           std::string(apis::kClusterConfigKind)};

// Teaches the client the record's kinds (ClusterConfig and its list).
Result<void> AddClusterConfigKinds(kube::Client& client);

// The record "cluster-migrate-config" of the client's namespace; a missing
// record is the API's not-found error.
Result<apis::ClusterConfig> ReadClusterConfig(kube::Client& client);

// A caller's change to the record's .spec, applied to the stored .spec (an
// empty one when there is no record yet). It may run more than once.
using SpecChange = std::function<Result<void>(apis::ClusterConfigSpec&)>;

// Applies `change` to the stored record and writes it (creates the record
// when absent; writes nothing when the change changes nothing). Returns the
// spec as stored.
Result<apis::ClusterConfigSpec> StoreClusterConfig(kube::Client& client, const SpecChange& change);

// Stores a new survey over whatever the record holds (see MergeSurvey). A
// stored record that cannot be read (hand-edited into another shape) is
// replaced, never merged into; the result tells whether that happened.
// `read`, when given, is the record as the caller just got it (the answer of
// a Get, error included): the first attempt uses it instead of reading.
Result<bool> ReplaceClusterConfig(kube::Client& client, const apis::ClusterConfigSpec& spec,
                                  const Result<nlohmann::json>* read = nullptr);

// Refuses a survey of another cluster or datacenter than the one `stored`
// records (nothing refused when `stored` records none): one namespace holds
// the import of one datacenter.
Result<void> CheckSameDatacenter(const apis::ClusterConfigSpec& stored, const apis::ClusterConfigSpec& survey);

// A new survey as the record's spec, keeping what the record knows that the
// survey cannot: for each node found again by host ID, whether it has moved
// and its group id, and for a moved node also its rack, ordinal and
// Kubernetes node (they name its pod, claims and volumes). A moved node the
// survey no longer lists stays. The other nodes' ordinals are counted per
// rack in listing order, skipping the moved nodes' ones. Refuses as
// CheckSameDatacenter does.
SpecChange MergeSurvey(apis::ClusterConfigSpec survey);

// Changes for the common cases.
SpecChange ReplaceSpec(apis::ClusterConfigSpec spec);  // a new survey
SpecChange UpdateNode(std::string host_id,              // one node's own entry
                      std::function<void(apis::NodeInfo&)> update);

// Changes the entry of the node with `host_id` (for example its group id and
// migrated flag) and nothing else, so another host's concurrent change to its
// own entry survives. A host ID the record does not list is an error. Returns
// the entry as stored.
Result<apis::NodeInfo> StoreNodeInfo(kube::Client& client, const std::string& host_id,
                                     const std::function<void(apis::NodeInfo&)>& update);

// One run's view of the record: the first read fetches it, later reads answer
// from memory without asking the cluster, and each store brings the view in
// step with what was stored (others' changes included).
class ClusterRecord {
 public:
  explicit ClusterRecord(kube::Client client) : client_(std::move(client)) {}

  // The spec, read once per run. A failed read (not found included) keeps
  // nothing, so the next call asks again.
  Result<const apis::ClusterConfigSpec*> ClusterConfig();
  Result<void> StoreClusterConfig(const SpecChange& change);
  Result<void> StoreNodeInfo(const std::string& host_id, const std::function<void(apis::NodeInfo&)>& update);

  // The spec as last read or stored; null before either.
  const apis::ClusterConfigSpec* Cached() const { return cached_ ? &*cached_ : nullptr; }
  kube::Client& Client() { return client_; }

 private:
  kube::Client client_;
  std::optional<apis::ClusterConfigSpec> cached_;
};

}  // namespace lumadm::migrate::record
