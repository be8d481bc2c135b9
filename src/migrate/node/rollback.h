// The way back of `import rollback`: moves this host's node from its pod back
// to the host's own installation, before the commit. In order: identify the
// node (as import add does), refuse when the commit has begun, when the node
// was never moved or when the rest of the ring cannot spare it; then drain
// the pod's database and delete the pod, wait until it is gone and its ports
// are free, delete the node's claims and volumes (never a file), enable and
// start the host's service and wait until the node is Up and Normal again,
// and mark the node not migrated.
//
// A rerun picks up where a run stopped: a pod already gone, claims and
// volumes already deleted, a host database already running. Lives for one
// run.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "apis/cluster_config.h"
#include "console/spinner.h"
#include "kube/client.h"
#include "migrate/config/config_store.h"
#include "migrate/exec/runner.h"
#include "migrate/node/identify.h"
#include "migrate/node/options.h"
#include "migrate/node/steps.h"
#include "migrate/pods/mgmt_client.h"
#include "migrate/node/ports.h"
#include "migrate/record/record.h"
#include "migrate/storage/storage.h"
#include "util/clock.h"
#include "util/error.h"

namespace lumadm::migrate {

// The waits of a rollback.
inline constexpr std::chrono::seconds kPodGonePollInterval{2};
inline constexpr std::chrono::minutes kPodGoneTimeout{10};
inline constexpr std::chrono::seconds kHostUpPollInterval{5};
inline constexpr std::chrono::minutes kHostUpTimeout{15};

class NodeRollback {
 public:
  NodeRollback(kube::Client client, HostNodeOptions options);

  // Identifies this host's node and makes every check that can refuse the
  // rollback; changes nothing.
  Result<void> Check(console::Spinner& spinner);
  // Moves the node back; after Check, with the migrator lock held.
  Result<void> Run(console::Spinner& spinner);

  // After a dry run: what the real run would do on the host, one line each.
  const std::vector<std::string>& Planned() const { return planned_; }

 private:
  Result<void> checkNotCommitted();
  // The steps after the checks (see steps.h).
  std::vector<HostStep> hostSteps(console::Spinner& spinner);
  Result<void> checkRestOfRing();
  Result<void> removePod(console::Spinner& spinner);
  Result<void> startHostDatabase(console::Spinner& spinner);

  const apis::ClusterConfigSpec& cluster() const { return *records_.Cached(); }
  std::string podName() const;

  kube::Client client_;
  HostNodeOptions options_;
  std::optional<config::ConfigStore> store_;
  record::ClusterRecord records_;
  exec::ToolCredentials creds_;
  HostNode host_;
  // This node's pod, as found before anything changed.
  std::optional<nlohmann::json> pod_;
  size_t storage_objects_ = 0;
  std::vector<std::string> planned_;
};

}  // namespace lumadm::migrate
