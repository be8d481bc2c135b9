// MigrateFinisher: the commit driver. After every node runs as a pod it puts
// one StatefulSet per rack over the pods, declares the cluster to the
// platform as a LumidorCluster, and waits until the operators report the
// datacenter ready. Lives for one run of `import commit`.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "apis/cluster_config.h"
#include "apis/kinds.h"
#include "apis/lumidor_cluster.h"
#include "console/spinner.h"
#include "kube/client.h"
#include "migrate/config/config_store.h"
#include "migrate/config/host_config.h"
#include "migrate/pods/mgmt_client.h"
#include "util/clock.h"
#include "util/error.h"

namespace lumadm::migrate {

inline const kube::Kind& kLumidorClusterKind = apis::kLumidorClusterClientKind;

// Teaches the client the LumidorCluster kinds (and its list).
Result<void> AddLumidorClusterKinds(kube::Client& client);

// The group the moved nodes' data folders were given, which the adopting
// pods carry as their fsGroup: the one group every node with a recorded
// group agrees on (0 when none has one). Nodes that disagree are an error
// naming them.
Result<int64_t> AgreedFsGroup(const apis::ClusterConfigSpec& record);

// The datacenter as cass-operator would describe it; only what the
// StatefulSets need. Kept in memory, never sent.
struct DatacenterDescription {
  std::string cluster_name;
  std::string datacenter_name;
  std::string server_version;
  nlohmann::json data_volume_claim;  // a claim spec
};

// The claim every datacenter pod's data lives on, as the StatefulSets'
// template and the cluster resource both declare it.
nlohmann::json DataVolumeClaimSpec();

// The stored configuration a commit builds from: the "cass-config" copy and
// the operator's image configuration.
struct StoredConfiguration {
  config::Views yamls;
  std::optional<nlohmann::json> image_config;
};

class MigrateFinisher {
 public:
  // `mgmt` starts the pods that the StatefulSets adopt.
  MigrateFinisher(kube::Client client, std::string namespace_, pods::MgmtClient& mgmt, Clock& clock = SystemClock());
  virtual ~MigrateFinisher() = default;

  // The whole commit, reporting each step.
  Result<void> FinishInstallation(console::Spinner& spinner);
  // The same reads and validation, then every object the commit would create
  // sent through the client (a dry-run client checks them without storing
  // them), and no waits. A StatefulSet that exists already is left as the
  // real run leaves it.
  Result<void> PlanInstallation(console::Spinner& spinner);

  // Asked right before the first StatefulSet is created (from there on a
  // rollback would leave a StatefulSet making a new, empty claim): an error
  // stops the commit before it. Unset, nothing is asked.
  std::function<Result<void>(std::string_view step)> fence;

  const apis::LumidorCluster& Cluster() const { return cluster_; }
  const DatacenterDescription& Datacenter() const { return datacenter_; }

 protected:
  // Steps, in the order FinishInstallation runs them (reachable from tests
  // through a subclass).
  Result<void> prepare(console::Spinner& spinner);
  Result<void> fetchConfiguration();
  Result<void> validate();
  void createCassandraDatacenter();
  Result<void> buildLumidorCluster();
  Result<void> createStatefulSets(console::Spinner& spinner);
  // After "already exists": nothing when the waits should go on, else the error.
  Result<void> resumeExistingCluster(const Error& already_exists);
  Result<void> waitForDatacenterCreation();
  Result<void> waitForDatacenter();

  // Pieces of the steps.
  std::vector<apis::Rack> computeRacks() const;
  Result<nlohmann::json> buildPodTemplateSpec(const std::string& rack);
  Result<nlohmann::json> buildStatefulSet(const std::string& rack, int32_t replicas);
  std::string generateStsName(const std::string& rack) const;
  std::string allPodsServiceName() const;
  Result<void> waitForStatefulSet(const std::string& rack, console::Spinner& spinner);
  // The datacenter's pods, with these labels besides cluster and datacenter,
  // and the selector that picks them.
  std::string datacenterSelector(const std::map<std::string, std::string>& extra_labels) const;
  Result<std::vector<nlohmann::json>> datacenterPods(kube::Client& client,
                                                     const std::map<std::string, std::string>& extra_labels);

  // The pod a node of the rack runs in, as `import add` builds it (the
  // StatefulSet template starts from it), and the start of an adopted pod's
  // database. Test seams: a test world without images or kubelets replaces
  // them.
  virtual Result<nlohmann::json> buildPod(const apis::NodeInfo& node);
  virtual Result<void> startPod(const std::string& pod, console::Spinner& spinner);

  void setConfiguration(StoredConfiguration stored, std::shared_ptr<apis::ClusterConfigSpec> record);
  const apis::ClusterConfigSpec& record() const { return *record_; }
  const StoredConfiguration& stored() const { return stored_; }

 private:
  kube::Client client_;
  std::string namespace_;
  std::shared_ptr<apis::ClusterConfigSpec> record_;
  StoredConfiguration stored_;
  DatacenterDescription datacenter_;
  apis::LumidorCluster cluster_;
  pods::MgmtClient& mgmt_;
  Clock& clock_;
};

}  // namespace lumadm::migrate
