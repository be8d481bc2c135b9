// The LumidorCluster that hands the datacenter to the operators, and the
// waits for the operators' CassandraDatacenter.
#include <set>

#include <fmt/format.h>

#include "kube/kinds.h"
#include "kube/wait.h"
#include "migrate/config/cluster_jvm_options.h"
#include "migrate/finish/finisher.h"
#include "migrate/pods/judge.h"
#include "util/json.h"
#include "util/names.h"

namespace lumadm::migrate {
namespace {

using nlohmann::json;

// At this interval the creation wait of 300 seconds makes about 30 reads, and the readiness wait
// of 6000 seconds, or 100 minutes, about 600.
constexpr auto kDatacenterPollInterval = std::chrono::seconds(10);
constexpr auto kDatacenterCreationTimeout = std::chrono::seconds(300);
constexpr auto kDatacenterReadyTimeout = std::chrono::seconds(6000);

// An "additional-jvm-opts" entry: a list of texts.
Result<std::vector<std::string>> additionalOptions(const std::string& file_key, const json& entry) {
  // Gives each error the same start, naming the ConfigMap and the key the user has to correct.
  auto wrong = [&](const std::string& why) {
    return Failf("ConfigMap {} key \"{}\": \"additional-jvm-opts\" {}", config::kConfigMapName, file_key, why);
  };
  if (!entry.is_array()) return wrong(fmt::format("must be a list of texts, got {}", entry.type_name()));
  std::vector<std::string> lines;
  for (size_t i = 0; i < entry.size(); ++i) {
    // One wrong entry refuses the whole list, so no option is dropped silently. Entries count from
    // 0: ["-Xss1m", 5] is reported as "entry 1 is number".
    if (!entry[i].is_string())
      return wrong(fmt::format("must be a list of texts, entry {} is {}", i, entry[i].type_name()));
    lines.push_back(entry[i].get<std::string>());
  }
  return lines;
}

}  // namespace

// Racks come in the order the record first names them: nodes in B, A, B give B, A.
// resumeExistingCluster compares this list with the stored cluster's in order, so sorting it here
// would make a rerun reject a cluster made before.
std::vector<apis::Rack> MigrateFinisher::computeRacks() const {
  std::vector<apis::Rack> racks;
  std::set<std::string> seen;
  for (const auto& n : record().node_infos) {
    if (!seen.insert(n.rack).second) continue;
    apis::Rack rack;
    rack.name = n.rack;
    // Label values allow fewer characters than rack names, so only the label is converted and
    // rack.name keeps the recorded spelling.
    rack.nodeAffinityLabels = {{"topology.kubernetes.io/zone", LabelSafeValue(n.rack)}};
    racks.push_back(std::move(rack));
  }
  return racks;
}

// Only builds the object in memory; the callers send it. It needs the record and stored_ from
// fetchConfiguration.
Result<void> MigrateFinisher::buildLumidorCluster() {
  const auto& rec = record();
  if (rec.node_infos.empty())
    return Failf("the cluster record {} has no nodes", apis::kClusterConfigName);
  const auto& yamls = stored_.yamls;
  auto cassandra_yaml = yamls.find("cassandra-yaml");
  if (cassandra_yaml == yamls.end())
    return Failf("ConfigMap {} has no \"cassandra-yaml\" entry: run import init again to copy the configuration",
                 config::kConfigMapName);
  // The num_tokens default below writes into this document, and nlohmann throws when a list or a
  // text is indexed by key.
  if (!cassandra_yaml->second.is_object())
    return Failf("ConfigMap {} key \"cassandra-yaml\" must hold a mapping, got {}", config::kConfigMapName,
                 cassandra_yaml->second.type_name());

  apis::LumidorCluster c;
  // The object gets a name Kubernetes accepts, while clusterName below keeps the name as recorded.
  c.metadata = {{"name", DNSSafeName(rec.cluster)}, {"namespace", namespace_}};
  auto& k = c.spec.k8ssandra;
  k.auth = true;
  auto& cass = k.cassandra.emplace();
  cass.clusterName = rec.cluster;
  cass.serverType = rec.server_type;
  cass.serverVersion = rec.server_version;
  cass.storageConfig.emplace().cassandraDataVolumeClaimSpec = DataVolumeClaimSpec();
  cass.racks = computeRacks();
  cass.networking.emplace().hostNetwork = true;
  auto& security = cass.podSecurityContext.emplace();
  security.runAsUser = 999;
  security.runAsGroup = 999;
  security.fsGroup = TRY(AgreedFsGroup(rec));

  apis::CassandraDatacenterTemplate dc;
  dc.metadata.name = DNSSafeName(rec.datacenter);
  dc.metadata.namespace_ = namespace_;
  dc.datacenterName = rec.datacenter;
  dc.size = static_cast<int32_t>(rec.node_infos.size());
  auto& cfg = dc.config.emplace();
  cfg.cassandraYaml = cassandra_yaml->second;
  // A value from the file, such as 256, stays. The default goes into the copy, so stored_.yamls,
  // which buildPod also reads, is unchanged.
  if (!cfg.cassandraYaml->contains("num_tokens")) (*cfg.cassandraYaml)["num_tokens"] = 1;
  if (auto kelva = yamls.find("kelva-yaml"); kelva != yamls.end()) cfg.kelvaYaml = kelva->second;
  // After this move cfg refers to an emptied object, so later steps reach the configuration
  // through cass.datacenters.
  cass.datacenters.push_back(std::move(dc));

  auto& enc = c.spec.encryption;
  enc.internodeEncryption.enabled = false;
  enc.internodeEncryption.certs.createCerts = false;
  enc.managementApiAuthEncryption.enabled = false;
  enc.managementApiAuthEncryption.certs.createCerts = false;

  // Has to come after the datacenter is added and before the next step, which dereferences
  // jvmOptions: nothing else in this method sets it.
  TRY(config::GenerateJvmOptions(c, yamls));

  auto& jvm = *cass.datacenters.front().config->jvmOptions;
  for (const auto& [key, document] : yamls) {
    if (!config::IsJvmServerOptionsKey(key) || !document.is_object()) continue;
    auto entry = document.find("additional-jvm-opts");
    if (entry == document.end() || entry->is_null()) continue;  // every line of the file is typed
    auto lines = TRY(additionalOptions(key, *entry));
    // The version-specific keys are tested first; other keys that IsJvmServerOptionsKey accepts
    // fall through to the options shared by all versions.
    if (key.find("jvm8-server-options") != std::string::npos) {
      jvm.additionalJvm8ServerOptions = std::move(lines);
    } else if (key.find("jvm11-server-options") != std::string::npos) {
      jvm.additionalJvm11ServerOptions = std::move(lines);
    } else {
      jvm.additionalJvmServerOptions = std::move(lines);
    }
  }

  // Without a readable superuser the operators make their own.
  if (auto superuser = config::ConfigStore(client_).Superuser(); superuser && !superuser->first.empty())
    cass.superuserSecretRef = apis::SecretRef{config::SuperuserSecretName()};

  // Assigned last, so an error above leaves cluster_ as it was.
  cluster_ = std::move(c);
  return {};
}

// A missing object only means "not yet" here, so the wait reads on until the operators have made
// it or the time is up.
Result<void> MigrateFinisher::waitForDatacenterCreation() {
  const std::string name = DNSSafeName(record().datacenter);
  TRY(kube::WaitFor(
      client_, kube::kinds::CassandraDatacenter, name, [](const json* dc) -> Result<bool> { return dc != nullptr; },
      kDatacenterPollInterval, kDatacenterCreationTimeout, clock_));
  return {};
}

// Runs after waitForDatacenterCreation, because here a missing object means it was deleted. Run
// first, it would fail on a datacenter the operators had not made yet.
Result<void> MigrateFinisher::waitForDatacenter() {
  // The first read is part of the wait too: a stumble there goes on.
  const std::string name = DNSSafeName(record().datacenter);
  TRY(kube::WaitFor(
      client_, kube::kinds::CassandraDatacenter, name,
      [&](const json* dc) -> Result<bool> {
        if (dc == nullptr) return Failf("the CassandraDatacenter {} was deleted while the commit waited for it", name);
        return pods::DatacenterReady(*dc);
      },
      kDatacenterPollInterval, kDatacenterReadyTimeout, clock_));
  return {};
}

}  // namespace lumadm::migrate
