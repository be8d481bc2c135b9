#include "migrate/finish/finisher.h"

#include "console/status.h"
#include "migrate/pods/start.h"
#include "migrate/pods/template.h"
#include "migrate/record/record.h"

namespace lumadm::migrate {

using nlohmann::json;

Result<void> AddLumidorClusterKinds(kube::Client& client) { return client.AddKind(kLumidorClusterKind); }

MigrateFinisher::MigrateFinisher(kube::Client client, std::string namespace_, pods::MgmtClient& mgmt, Clock& clock)
    : client_(std::move(client)), namespace_(std::move(namespace_)), mgmt_(mgmt), clock_(clock) {}

void MigrateFinisher::setConfiguration(StoredConfiguration stored, std::shared_ptr<apis::ClusterConfigSpec> record) {
  stored_ = std::move(stored);
  record_ = std::move(record);
}

Result<json> MigrateFinisher::buildPod(const apis::NodeInfo& node) {
  return pods::BuildPod({.namespace_ = namespace_,
                         .cluster = record(),
                         .node = node,
                         .sections = stored_.yamls,
                         .image_config = stored_.image_config});
}

Result<void> MigrateFinisher::startPod(const std::string& pod, console::Spinner& spinner) {
  return pods::StartPod(client_, mgmt_, namespace_, pod, spinner, clock_);
}

Result<void> MigrateFinisher::fetchConfiguration() {
  config::ConfigStore store(client_);
  // The commit reads no host folders: the stored copy is the configuration.
  config::Configs configs = TRY(store.ParseConfigs(std::nullopt));
  record::ClusterRecord records(client_);
  auto record = std::make_shared<apis::ClusterConfigSpec>(*TRY(records.ClusterConfig()));
  TRY(store.InitImageConfig());
  StoredConfiguration stored{.yamls = std::move(configs.yamls)};
  if (store.ImageConfig()) stored.image_config = *store.ImageConfig();
  setConfiguration(std::move(stored), std::move(record));
  return {};
}

Result<void> MigrateFinisher::validate() {
  auto pods = TRY(datacenterPods({}));
  if (pods.size() != record().node_infos.size()) return Fail("all the nodes were not migrated yet, can't continue");
  for (const auto& n : record().node_infos) {
    if (!n.migrated)
      return Failf("found node which isn't marked as migrated: HostID->{}, Address->{}", n.host_id, n.address);
  }
  // Nothing to adopt and nothing to describe: stop before creating anything.
  if (record().node_infos.empty())
    return Failf("the cluster record {} lists no nodes, nothing to commit", apis::kClusterConfigName);
  return {};
}

Result<void> MigrateFinisher::FinishInstallation(console::Spinner& spinner) {
  spinner.UpdateText("Fetching cluster configuration...");
  TRY(fetchConfiguration());
  console::Success("Cluster configuration fetched");

  if (auto valid = validate(); !valid) {
    console::Error("Failed validation");
    return valid;
  }
  createCassandraDatacenter();
  TRY(buildLumidorCluster());

  spinner.UpdateText("Creating reconcile resources to Kubernetes");
  if (auto created = createStatefulSets(spinner); !created) {
    console::Error("Failed to create StatefulSet");
    return created;
  }
  console::Success("StatefulSets created and reconciled");

  spinner.UpdateText("Creating datacenter and cluster resources");
  TRY(client_.Create(json(cluster_)));
  console::Success("Cluster definitions created");

  spinner.UpdateText("Waiting for Datacenter to finish reconciliation...");
  TRY(waitForDatacenterCreation());
  TRY(waitForDatacenter());
  console::Success("CassandraDatacenter status is Ready");
  console::Info("Cluster is fully managed now, welcome to Lumidor");
  return {};
}

}  // namespace lumadm::migrate
