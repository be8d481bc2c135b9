#include "migrate/node/node_migrator.h"

#include <fmt/format.h>

#include "console/log.h"
#include "console/status.h"
#include "kube/kinds.h"
#include "kube/nodes.h"
#include "kube/retry.h"
#include "migrate/pods/start.h"
#include "util/names.h"
#include "util/strings.h"

namespace lumadm::migrate {

using nlohmann::json;
namespace k8s = ::lumadm::kube;

std::string ParseHostID(const std::string& info_output) {
  std::string host_id;
  size_t start = 0;
  while (start <= info_output.size()) {
    size_t nl = info_output.find('\n', start);
    std::string_view line(info_output.data() + start,
                          (nl == std::string::npos ? info_output.size() : nl) - start);
    start = nl == std::string::npos ? info_output.size() + 1 : nl + 1;
    size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    std::string_view key = line.substr(0, colon);
    while (!key.empty() && key.front() == ' ') key.remove_prefix(1);
    while (!key.empty() && key.back() == ' ') key.remove_suffix(1);
    if (key != "ID") continue;
    std::string_view second = line.substr(colon + 1);
    second = second.substr(0, second.find(':'));
    // The first character (the blank after the colon) goes whole: cutting
    // one byte of a longer character would leave text that is not UTF-8.
    host_id = second.empty() ? "" : std::string(second.substr(NextUTF8(second, 0).size));
  }
  return host_id;
}

NodeMigrator::NodeMigrator(k8s::Client client, NodeMigratorOptions options)
    : client_(std::move(client)), namespace_(client_.Namespace()), options_(std::move(options)), records_(client_) {}

Result<void> NodeMigrator::MigrateNode(console::Spinner& spinner) {
  spinner.UpdateText("Getting Cassandra node information");
  const config::ConfigDirectories dirs = TRY(config::FindConfigDirectories(
      options_.cass_config_dir, options_.kelva_config_dir, options_.cassandra_home));
  store_.emplace(client_);
  configs_ = TRY(store_->ParseConfigs(dirs));
  TRY(getNodeInfo());
  console::Success("Gathered information from local Cassandra node");

  if (node_.migrated) {
    console::Error("This node has been marked as migrated already");
    return Fail("node already migrated");
  }

  spinner.UpdateText("Validating storage");
  storage_ = std::make_unique<storage::StorageManager>(
      storage::NewStorageManager(client_, namespace_, configs_, options_.cassandra_home, node_, records_));
  storage_->clock = options_.clock;
  if (auto r = storage_->ValidateMountTargets(); !r) {
    console::Error("Failed to validate storage access");
    return r;
  }

  auto down = pods::NotReadyPods(client_, *options_.mgmt, cluster().datacenter);
  if (!down) {
    console::Errorf("NotReadyPods call failed with error {}. Namespace was {}, DC {}", down.error().message, namespace_,
                    cluster().datacenter);
    return Fail(down.error());
  }
  if (!down->empty()) {
    console::Errorf("Unable to continue migration, there are {} KELVA nodes down. Start them before continuing.\n",
                    down->size());
    return Fail("some nodes are down");
  }

  spinner.UpdateText("Draining and shutting down the current node");
  TRY(drainAndShutdownNode());
  console::Success("Local Cassandra node drained and shutdown");

  TRY(labelKubeNodeWithRack());

  spinner.UpdateText("Mounting directories to Kubernetes");
  TRY(storage_->CreateVolumeMounts());
  console::Success("Mounted local directories to Kubernetes");

  spinner.UpdateText("Creating pod that runs Cassandra in Kubernetes");
  TRY(createPod());
  console::Success("Created Cassandra pod to the Kubernetes");

  spinner.UpdateText("Starting Cassandra node on the Kubernetes cluster");
  if (auto r = startPod(spinner); !r) {
    spinner.UpdateText("Start pod failed err: " + r.error().message);
    return r;
  }
  console::Success("Cassandra pod has successfully started");

  // Only this node's flag is written, so a run on another host that stores
  // at the same time keeps its own change.
  node_.migrated = true;
  TRY(records_.StoreNodeInfo(node_.host_id, [](apis::NodeInfo& n) { n.migrated = true; }));
  return {};
}

Result<void> NodeMigrator::getNodeInfo() {
  console::diag::Debug("Getting node info");
  exec::ToolCredentials creds = TRY(nodetoolAuth());
  std::string output = TRY(exec::ExecNodetool(options_.nodetool_path, "info", {}, creds));
  std::string host_id = ParseHostID(output);
  console::diag::Debugf("Nodetool parsing done, found hostId: {}", host_id);

  const apis::ClusterConfigSpec* spec = TRY(records_.ClusterConfig());
  const apis::NodeInfo* found = nullptr;
  for (const auto& n : spec->node_infos) {
    if (n.host_id == host_id) {
      found = &n;
      break;
    }
  }
  console::diag::Debugf("This node matches ordinal {}", found ? found->ordinal : "");
  if (!found || found->ordinal.empty()) return Fail("this node was not part of the init process");
  node_ = *found;
  return {};
}

Result<exec::ToolCredentials> NodeMigrator::nodetoolAuth() {
  if (!store_) store_.emplace(client_);
  auto superuser = store_->Superuser();
  if (!superuser) {
    if (IsNotFound(superuser.error())) return exec::ToolCredentials{};
    return Fail(superuser.error());
  }
  if (superuser->first.empty()) return exec::ToolCredentials{};
  // The database login is kept in its own positions; nodetool runs without
  // JMX credentials, so none reach its command line.
  return exec::ToolCredentials{superuser->first, superuser->second, "", ""};
}

Result<void> NodeMigrator::drainAndShutdownNode() {
  exec::ToolCredentials creds = TRY(nodetoolAuth());
  TRY(exec::ExecNodetool(options_.nodetool_path, "drain", {}, creds));
  TRY(exec::ExecNodetool(options_.nodetool_path, "stopdaemon", {}, creds));
  return {};
}

Result<void> NodeMigrator::labelKubeNodeWithRack() {
  std::string zone = LabelSafeValue(node_.rack);
  console::diag::Debugf("Labeling node {} with topology.kubernetes.io/zone: {}", node_.kube_node, zone);
  // The kubelet writes its Node's status all the time: a conflict is read
  // and written again.
  TRY(k8s::UpdateObject(client_, k8s::kinds::Node, node_.kube_node, k8s::SetLabel(pods::kZoneLabel, zone)));
  return {};
}

pods::PodInputs NodeMigrator::podInputs() const {
  pods::PodInputs in;
  in.namespace_ = namespace_;
  in.cluster = cluster();
  in.node = node_;
  for (const auto& [key, doc] : configs_.yamls) in.sections[key] = doc;
  if (store_ && store_->ImageConfig()) in.image_config = *store_->ImageConfig();
  return in;
}

Result<void> NodeMigrator::createPod() {
  json pod = TRY(pods::BuildPod(podInputs()));
  pod["spec"]["volumes"] = pods::BuildVolumes(storage_->GetPVCName(std::string(storage::kDataVolumeName)));
  TRY(client_.Create(pod));
  return {};
}

Result<void> NodeMigrator::startPod(console::Spinner& spinner) {
  return pods::StartPod(client_, *options_.mgmt, namespace_, pods::GetPodName(cluster(), node_), spinner,
                        *options_.clock);
}

}  // namespace lumadm::migrate
