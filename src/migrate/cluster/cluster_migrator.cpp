#include "migrate/cluster/cluster_migrator.h"

#include "console/status.h"
#include "kube/kinds.h"
#include "kube/nodes.h"
#include "migrate/cluster/survey.h"
#include "migrate/exec/info.h"
#include "migrate/exec/status.h"
#include "migrate/record/record.h"

namespace lumadm::migrate {

// namespace_ must read from client_, since the parameter has been moved from by then. This works
// because the header declares client_ before namespace_, and members are initialized in
// declaration order.
ClusterMigrator::ClusterMigrator(kube::Client client, ClusterMigratorOptions options)
    : client_(std::move(client)), namespace_(client_.Namespace()), options_(std::move(options)) {}

Result<void> ClusterMigrator::InitCluster(console::Spinner& spinner) {
  spinner.UpdateText("Fetching Cassandra cluster details");
  if (auto r = surveyCluster(); !r) {
    console::Error("Failed to get cluster details");
    return r;
  }
  // Before anything is stored: a namespace holds one datacenter's import.
  if (auto r = checkRecordedDatacenter(); !r) {
    console::Errorf("This namespace holds another import: {}", r.error().message);
    return r;
  }
  if (auto r = InitConfigs(); !r) {
    console::Error("Failed to fetch config validator");
    return r;
  }
  console::Success("Fetched cluster details from Cassandra");

  if (auto r = Validate(); !r) {
    console::Errorf("Validate failed: {}", r.error().message);
    return r;
  }
  console::Success("Validation successful");

  spinner.UpdateText("Parsing Cassandra configuration");
  auto parsed = GetConfigs();
  // One store of the new survey, which replaces whatever an earlier init
  // recorded. It carries the seeds, so imported pods are labelled as seeds and
  // the seed service selects them; a survey whose configuration could not be
  // parsed is still recorded, without seeds.
  // A stored record that cannot be read is replaced by the new survey, never
  // merged into.
  const Result<nlohmann::json>* read = record_read_ ? &*record_read_ : nullptr;
  if (TRY(record::ReplaceClusterConfig(client_, spec_, read)))
    console::Info(fmt::format("{} the unreadable cluster record {} with the new survey",
                              client_.IsDryRun() ? "Would replace" : "Replaced", apis::kClusterConfigName));
  if (!parsed) {
    console::Errorf("Failed to parse local Cassandra node configuration: {}", parsed.error().message);
    return parsed;
  }
  console::Success("Parsed Cassandra configuration");

  spinner.UpdateText("Creating seed services");
  if (auto r = CreateSeedServices(); !r) {
    console::Error("Failed to get cluster seeds");
    return r;
  }
  console::Success(client_.IsDryRun() ? "Would create seed services (sent as server-side dry runs)"
                                      : "Created seed services");
  if (client_.IsDryRun()) return {};  // nothing was initialized to review
  console::Info(
      "Initialized and parsed current Cassandra configuration. You may now review configuration before proceeding "
      "with node migrations");
  return {};
}

Result<void> ClusterMigrator::surveyCluster() {
  const exec::ToolCredentials& creds = options_.credentials;
  // The local node's gossip block is the one with its host ID: the tool
  // sorts the blocks by address.
  const std::string host_id = exec::ParseHostID(TRY(exec::ExecNodetool(options_.nodetool_path, "info", {}, creds)));
  std::string gossip = TRY(exec::ExecNodetool(options_.nodetool_path, "gossipinfo", {}, creds));
  GossipInfo info = TRY(ParseGossipInfo(gossip, host_id));
  std::string describe = TRY(exec::ExecNodetool(options_.nodetool_path, "describecluster", {}, creds));
  std::string cluster = TRY(ParseClusterName(describe));
  auto addresses = TRY(kube::GetAllKubernetesNodeIPAddresses(client_));
  // Only this datacenter's nodes: each datacenter is imported into a
  // namespace of its own, and the others' nodes are no members of this one.
  std::vector<apis::NodeInfo> nodes =
      TRY(exec::RetrieveDatacenterNodes(options_.nodetool_path, creds, info.datacenter));
  AssignKubeNodes(nodes, addresses);

  apis::ClusterConfigSpec& spec = spec_;
  spec.cluster = std::move(cluster);
  spec.server_version = info.server_version;
  spec.server_type = info.server_type;
  spec.datacenter = info.datacenter;
  spec.node_infos = std::move(nodes);
  spec.seeds.clear();
  native_transport_address_ = info.native_transport_address;
  return {};
}

Result<void> ClusterMigrator::checkRecordedDatacenter() {
  record_read_ = client_.Get(record::kClusterConfigKind, std::string(apis::kClusterConfigName));
  const Result<nlohmann::json>& got = *record_read_;
  if (!got) return IsNotFound(got.error()) ? Result<void>{} : Fail(got.error());
  // Unreadable: the new survey replaces it (and says so), nothing to compare.
  auto stored = apis::ParseClusterConfig(*got);
  if (!stored) return {};
  return record::CheckSameDatacenter(stored->spec, spec_);
}

Result<void> ClusterMigrator::InitConfigs() {
  dirs_ = TRY(config::FindConfigDirectories(options_.cass_config_dir, options_.kelva_config_dir,
                                           options_.cassandra_home));
  store_.emplace(client_);
  TRY(store_->InitImageConfig());
  // Only the database pair is kept: the JMX pair stays on this host.
  if (!options_.credentials.username.empty()) {
    // Skipped when no user name was given, so a cluster without authentication gets no secret.
    TRY(store_->StoreSecret(options_.credentials.username, options_.credentials.password));
  }
  return {};
}

Result<void> ClusterMigrator::Validate() {
  TRY(ValidateKubeNodes(spec_.node_infos));
  if (auto crd = client_.Get(kube::kinds::CustomResourceDefinition, std::string(apis::kClusterConfigCRDName));
      !crd) {
    return FailWrap("unable to find ClusterConfig CRD from target Kubernetes cluster", crd.error());
  }
  TRY(validateServerVersion());
  int java = TRY(getRuntimeJVMVersion());
  if (java != 8) return Fail("only JDK8 clusters are supported in this version of migration tool");
  if (native_transport_address_.empty())
    return Failf("unable to validate authentication settings: the local node's gossip gives no client address "
                 "({})",
                 kNativeAddressKeys);
  auto login = exec::ExecCQLSH(options_.nodetool_path, native_transport_address_,
                               {"-e", "select * from system_schema.keyspaces;"}, options_.credentials);
  if (!login) {
    return FailWrap(fmt::format("unable to validate authentication settings, connection to {} failed",
                                native_transport_address_),
                    login.error());
  }
  return {};
}

Result<void> ClusterMigrator::validateServerVersion() {
  return ValidateServerVersion(spec_.server_type, spec_.server_version);
}

Result<int> ClusterMigrator::getRuntimeJVMVersion() {
  std::string out = TRY(exec::ExecNodetool(options_.nodetool_path, "sjk",
                                           {"mx", "-b", "java.lang:type=Runtime", "-mg", "-f", "SpecVersion"},
                                           options_.credentials));
  return ParseJavaSpecVersion(out);
}

Result<void> ClusterMigrator::GetConfigs() {
  // A rerun completes a copy that an earlier, failed run left short.
  config::Configs configs = TRY(store_->ParseConfigs(dirs_, /*complete_missing=*/true));
  if (configs.yamls.size() < 2) return Fail("not enough configs found");
  // Both checks come before spec_.seeds is assigned, so on failure it keeps the empty list that
  // surveyCluster left.
  if (configs.seeds.empty()) return Fail("could not find any seed nodes from the configuration");
  spec_.seeds = std::move(configs.seeds);
  return {};
}

SeedNames ClusterMigrator::seedNames() const {
  return SeedNamesFor(spec_.cluster, spec_.datacenter);
}

Result<void> ClusterMigrator::CreateSeedServices() {
  // The migrate:: prefix is required: inside the class the plain name finds this member and hides
  // the free function.
  return migrate::CreateSeedServices(client_, seedNames(), spec_.seeds);
}

}  // namespace lumadm::migrate
