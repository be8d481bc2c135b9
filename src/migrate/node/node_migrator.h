// The node-level import driver of `import add`: moves this host's node into
// a pod on the same host. In order: identify the node in the record, check
// its names, its Kubernetes node, what already exists of it in Kubernetes,
// storage, the nodes already moved and the ring; drain and stop the host's
// database, label the Kubernetes node with the rack, map the data
// directories, create the pod, start it through the management API, mark the
// node migrated. Nothing is undone when a step fails.
//
// A run picks up where an earlier one stopped. When this node's pod exists,
// the node has left its host: nothing is drained or stopped (the host's
// nodetool reaches the pod's database over the host network), and the run
// goes on with the pod. When no database answers on the host (an earlier run
// stopped it), the node is found by this host's addresses and the run goes on
// after the stop. Every check that can refuse the run comes before the drain,
// so a refused run leaves the database serving. Lives for one run.
#pragma once

#include <functional>
#include <memory>
#include <string_view>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "apis/cluster_config.h"
#include "console/spinner.h"
#include "kube/client.h"
#include "migrate/config/config_store.h"
#include "migrate/config/host_config.h"
#include "migrate/exec/runner.h"
#include "migrate/node/identify.h"
#include "migrate/node/options.h"
#include "migrate/pods/mgmt_client.h"
#include "migrate/pods/template.h"
#include "migrate/record/record.h"
#include "migrate/storage/storage.h"
#include "util/clock.h"
#include "util/error.h"

namespace lumadm::migrate {

struct HostStep;  // steps.h

using NodeMigratorOptions = HostNodeOptions;

class NodeMigrator {
 public:
  NodeMigrator(::lumadm::kube::Client client, NodeMigratorOptions options);

  Result<void> MigrateNode(console::Spinner& spinner);

  // After a dry run: what the real run would do on the host, one line each.
  const std::vector<std::string>& Planned() const { return planned_; }

  const apis::NodeInfo& Node() const { return host_.node; }

 private:
  // Steps, in the order MigrateNode runs them.
  Result<exec::ToolCredentials> nodetoolAuth();
  Result<void> checkNames();
  Result<void> checkKubeNode();
  Result<void> findExistingPod();
  Result<void> checkPodsDown();
  Result<void> checkRing();
  // Then waits until nothing holds the database's ports.
  Result<void> drainAndShutdownNode(console::Spinner& spinner);
  Result<void> labelKubeNodeWithRack(::lumadm::kube::Client& client);
  // Sends the run's updates (Node label, pod label, record mark) as
  // server-side dry runs.
  Result<void> dryRunUpdates();
  // The steps after the checks (see steps.h).
  Result<std::vector<HostStep>> hostSteps(console::Spinner& spinner, bool drain);
  // This node's pod, volumes included, as the run creates it.
  Result<nlohmann::json> buildNodePod() const;
  // Creates the pod through `client` (a dry-run client only checks it).
  Result<void> createPod(::lumadm::kube::Client& client);
  Result<void> startPod(console::Spinner& spinner);
  // sudo systemctl disable; a failure only prints how to do it by hand.
  void disableHostService();
  // For a node marked migrated: disables the host's service when this node's
  // pod exists and the service is still enabled.
  void finishDisable();

  pods::PodInputs podInputs() const;
  // The record's spec as last read or stored by this run.
  const apis::ClusterConfigSpec& cluster() const { return *records_.Cached(); }

  std::vector<std::string> planned_;
  ::lumadm::kube::Client client_;
  std::string namespace_;
  NodeMigratorOptions options_;
  std::optional<config::ConfigStore> store_;
  record::ClusterRecord records_;
  HostNode host_;
  std::optional<exec::ToolCredentials> creds_;
  // This node's pod, as found before anything changed (and judged by
  // findExistingPod).
  std::optional<nlohmann::json> pod_;
};

}  // namespace lumadm::migrate
