#include "migrate/finish/finisher.h"

#include "console/status.h"
#include "migrate/pods/judge.h"
#include "migrate/pods/start.h"
#include "migrate/pods/taints.h"
#include "migrate/pods/template.h"
#include "migrate/record/record.h"
#include "util/json.h"
#include "util/names.h"

namespace lumadm::migrate {

using nlohmann::json;

Result<void> AddLumidorClusterKinds(kube::Client& client) { return client.AddKind(kLumidorClusterKind); }

// mgmt and clock are kept as references, so both must outlive the finisher; the client and the
// namespace are moved in and owned.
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

// setConfiguration comes last, after every read has succeeded, so a failed read leaves the earlier
// record and sections untouched.
Result<void> MigrateFinisher::fetchConfiguration() {
  config::ConfigStore store(client_);
  // The commit reads no host folders: the stored copy is the configuration.
  config::Configs configs = TRY(store.ParseConfigs(std::nullopt));
  record::ClusterRecord records(client_);
  // Copies the record out of the reader's result, so the finisher's copy does not depend on
  // records, which ends with this method.
  auto record = std::make_shared<apis::ClusterConfigSpec>(*TRY(records.ClusterConfig()));
  TRY(store.InitImageConfig());
  StoredConfiguration stored{.yamls = std::move(configs.yamls)};
  if (store.ImageConfig()) stored.image_config = *store.ImageConfig();
  setConfiguration(std::move(stored), std::move(record));
  return {};
}

Result<int64_t> AgreedFsGroup(const apis::ClusterConfigSpec& record) {
  int64_t group = 0;
  std::string first;
  for (const auto& n : record.node_infos) {
    if (n.fs_group_id == 0) continue;
    if (group == 0) {
      group = n.fs_group_id;
      first = n.address;
    } else if (n.fs_group_id != group) {
      return Failf("the nodes' data folders belong to different groups ({} of {}, {} of {}): the pods of a "
                   "StatefulSet share one fsGroup; give every node's data folders one group, then run import add on "
                   "those hosts' nodes again",
                   group, first, n.fs_group_id, n.address);
    }
  }
  return group;
}

Result<void> MigrateFinisher::validate() {
  auto pods = TRY(datacenterPods(client_, {}));
  if (pods.size() != record().node_infos.size()) return Fail("all the nodes were not migrated yet, can't continue");
  for (const auto& n : record().node_infos) {
    if (!n.migrated)
      return Failf("found node which isn't marked as migrated: HostID->{}, Address->{}", n.host_id, n.address);
  }
  // Nothing to adopt and nothing to describe: stop before creating anything.
  if (record().node_infos.empty())
    return Failf("the cluster record {} lists no nodes, nothing to commit", apis::kClusterConfigName);
  TRY(AgreedFsGroup(record()));
  // The StatefulSets' pods go through the scheduler: a taint they do not
  // tolerate would leave a node's pod Pending and its database down.
  std::vector<std::string> nodes;
  for (const auto& n : record().node_infos) nodes.push_back(n.kube_node);
  TRY(pods::RefuseUntoleratedTaints(client_, nodes, "import commit"));
  return {};
}

// The existing LumidorCluster is this record's when it declares the same
// datacenter, racks and size; the waits then pick up where an earlier run
// stopped. Once the datacenter is Ready there is nothing left to wait for,
// and the rerun fails with "already exists" as it always did (scripts rely on
// it), as it does over a LumidorCluster made from something else.
Result<void> MigrateFinisher::resumeExistingCluster(const Error& already_exists) {
  json existing = TRY(client_.Get(kLumidorClusterKind, kube::NameOf(json(cluster_))));
  // A member as stored, null when absent (or the element is no object).
  auto member = [](const json& object, std::string_view key) {
    const json* m = lumadm::json::Member(object, key);
    return m != nullptr ? *m : json();
  };
  auto summary = [&member](const json& cluster) {
    json out = json::object();
    const json* dcs = lumadm::json::At(cluster, {"spec", "k8ssandra", "cassandra", "datacenters"});
    json list = json::array();
    for (const auto& dc : dcs != nullptr && dcs->is_array() ? *dcs : json::array()) {
      list.push_back({{"datacenterName", member(dc, "datacenterName")}, {"size", member(dc, "size")}});
    }
    out["datacenters"] = list;
    json racks = json::array();
    const json* r = lumadm::json::At(cluster, {"spec", "k8ssandra", "cassandra", "racks"});
    for (const auto& rack : r != nullptr && r->is_array() ? *r : json::array()) racks.push_back(member(rack, "name"));
    out["racks"] = racks;
    return out;
  };
  if (summary(existing) != summary(json(cluster_))) {
    return FailWrap(fmt::format("the existing LumidorCluster was not made from this record ({} here, {} there)",
                                summary(json(cluster_)).dump(), summary(existing).dump()),
                    already_exists);
  }
  auto dc = client_.Get(kube::kinds::CassandraDatacenter, DNSSafeName(record().datacenter));
  if (!dc) {
    if (IsNotFound(dc.error())) return {};
    return Fail(dc.error());
  }
  if (pods::DatacenterReady(*dc)) {
    // The error stays (scripts test for it); the log says it is no problem.
    console::Infof("The CassandraDatacenter {} is Ready: the commit had finished, nothing is left to do",
                   kube::NameOf(*dc));
    return Fail(already_exists);
  }
  return {};
}

// The reads and checks a commit and its dry run share, and the objects they
// build.
Result<void> MigrateFinisher::prepare(console::Spinner& spinner) {
  spinner.UpdateText("Fetching cluster configuration...");
  TRY(fetchConfiguration());
  console::Success("Cluster configuration fetched");

  // Validation precedes both builders, so they work from a record that has nodes, all of them
  // marked migrated.
  if (auto valid = validate(); !valid) {
    console::Error("Failed validation");
    return valid;
  }
  createCassandraDatacenter();
  TRY(buildLumidorCluster());
  return {};
}

Result<void> MigrateFinisher::FinishInstallation(console::Spinner& spinner) {
  TRY(prepare(spinner));
  if (fence) TRY(fence("the creation of the StatefulSets"));

  spinner.UpdateText("Creating reconcile resources to Kubernetes");
  if (auto created = createStatefulSets(spinner); !created) {
    console::Error("Failed to create StatefulSet");
    return created;
  }
  console::Success("StatefulSets created and reconciled");

  spinner.UpdateText("Creating datacenter and cluster resources");
  // Strict: the operators would build the datacenter without a field its
  // definition drops.
  if (auto created = client_.WithStrictFields().Create(json(cluster_)); !created) {
    if (!IsAlreadyExists(created.error())) return Fail(created.error());
    // An earlier run created it and stopped while waiting: go on waiting.
    TRY(resumeExistingCluster(created.error()));
    console::Infof("The LumidorCluster {} made from this record exists already; waiting for its datacenter",
                   kube::NameOf(json(cluster_)));
  } else {
    console::Success("Cluster definitions created");
  }

  spinner.UpdateText("Waiting for Datacenter to finish reconciliation...");
  TRY(waitForDatacenterCreation());
  TRY(waitForDatacenter());
  console::Success("CassandraDatacenter status is Ready");
  console::Info("Cluster is fully managed now, welcome to Lumidor");
  return {};
}

Result<void> MigrateFinisher::PlanInstallation(console::Spinner& spinner) {
  TRY(prepare(spinner));
  spinner.UpdateText("Checking the StatefulSets and the cluster resource with the API server");
  std::map<std::string, int32_t> per_rack;
  for (const auto& n : record().node_infos) ++per_rack[n.rack];
  for (const auto& [rack, replicas] : per_rack) {
    json sts = TRY(buildStatefulSet(rack, replicas));
    if (auto created = client_.Create(sts); !created) {
      if (!IsAlreadyExists(created.error())) {
        console::Error("Failed to create StatefulSet");
        return std::unexpected(created.error());
      }
      console::Infof("StatefulSet {} exists already and is kept", kube::NameOf(sts));
    }
  }
  TRY(client_.WithStrictFields().Create(json(cluster_)));
  console::Success("StatefulSets and cluster definitions accepted by the API server");
  return {};
}

}  // namespace lumadm::migrate
