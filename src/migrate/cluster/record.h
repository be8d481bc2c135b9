// Reading and storing the cluster configuration record of an import namespace.
//
// Several import runs on several hosts store the same record, and nothing
// holds them apart while they work. So a store never writes a whole spec it
// read earlier: it reads the record, applies only its caller's change, and
// writes with the resourceVersion it read; on a conflict it reads again and
// re-applies the change. Every run's change survives.
#pragma once

#include <functional>

#include "apis/cluster_config.h"
#include "kube/client.h"
#include "kube/kinds.h"
#include "migrate/config/parser.h"
#include "util/error.h"

namespace lumadm::migrate {

inline const kube::Kind kClusterConfigKind{"vantrel.com/v1alpha1", "ClusterConfig"};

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

// The same through a run's configuration parser, which keeps the record's
// spec for the rest of the run: the first read fetches it, later reads return
// it without asking the cluster, and a store brings it in step with what was
// stored (others' changes included).
Result<std::shared_ptr<apis::ClusterConfigSpec>> ClusterConfig(config::ConfigParser& parser);
Result<void> StoreClusterConfig(config::ConfigParser& parser, const SpecChange& change);

// Changes for the common cases.
SpecChange ReplaceSpec(apis::ClusterConfigSpec spec);             // a new survey
SpecChange SetSeeds(std::vector<std::string> seeds);              // the parsed seed list
SpecChange UpdateNode(std::string host_id,                        // one node's own entry
                      std::function<void(apis::NodeInfo&)> update);

}  // namespace lumadm::migrate
