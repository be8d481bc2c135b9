#include "migrate/record/record.h"

#include <string>

namespace lumadm::migrate::record {
namespace {

// Each conflict means another run's write went through, so a handful of
// concurrent runs settle quickly; the bound only stops a runaway loop.
constexpr int kMaxAttempts = 25;

const std::string kName(apis::kClusterConfigName);

}  // namespace

Result<void> AddClusterConfigKinds(kube::Client& client) { return client.AddKind(kClusterConfigKind); }

Result<apis::ClusterConfig> ReadClusterConfig(kube::Client& client) {
  auto obj = TRY(client.Get(kClusterConfigKind, kName));
  return apis::ParseClusterConfig(obj);
}

Result<apis::ClusterConfigSpec> StoreClusterConfig(kube::Client& client, const SpecChange& change) {
  Error last;
  for (int attempt = 0; attempt < kMaxAttempts; ++attempt) {
    auto got = client.Get(kClusterConfigKind, kName);
    if (!got) {
      if (!IsNotFound(got.error())) return Fail(got.error());
      apis::ClusterConfigSpec spec;
      TRY(change(spec));
      nlohmann::json obj = apis::NewClusterConfig(kName, client.Namespace(), spec);
      auto created = client.Create(obj);
      if (created) return spec;
      if (!IsAlreadyExists(created.error())) return Fail(created.error());
      last = created.error();  // another run created it first: change theirs
      continue;
    }
    apis::ClusterConfig stored = TRY(apis::ParseClusterConfig(*got));
    apis::ClusterConfigSpec spec = stored.spec;
    TRY(change(spec));
    if (spec == stored.spec) return spec;
    // The whole object goes back with the resourceVersion it was read at, so
    // the server refuses the write if anyone stored in between.
    nlohmann::json obj = *got;
    obj["spec"] = spec;
    auto updated = client.Update(obj);
    if (updated) return spec;
    if (!IsConflict(updated.error())) return Fail(updated.error());
    last = updated.error();
  }
  return FailWrap("unable to store ClusterConfig " + kName + ", it kept changing while being stored", last);
}

SpecChange ReplaceSpec(apis::ClusterConfigSpec spec) {
  return [spec = std::move(spec)](apis::ClusterConfigSpec& s) -> Result<void> {
    s = spec;
    return {};
  };
}

SpecChange UpdateNode(std::string host_id, std::function<void(apis::NodeInfo&)> update) {
  return [host_id = std::move(host_id), update = std::move(update)](apis::ClusterConfigSpec& s) -> Result<void> {
    for (apis::NodeInfo& n : s.node_infos) {
      if (n.host_id == host_id) {
        update(n);
        return {};
      }
    }
    return Failf("node with host ID {} is not in ClusterConfig {}", host_id, kName);
  };
}

Result<apis::NodeInfo> StoreNodeInfo(kube::Client& client, const std::string& host_id,
                                     const std::function<void(apis::NodeInfo&)>& update) {
  apis::ClusterConfigSpec stored = TRY(StoreClusterConfig(client, UpdateNode(host_id, update)));
  for (apis::NodeInfo& n : stored.node_infos) {
    if (n.host_id == host_id) return std::move(n);
  }
  return Failf("node with host ID {} is not in ClusterConfig {}", host_id, kName);
}

Result<const apis::ClusterConfigSpec*> ClusterRecord::ClusterConfig() {
  if (cached_) return &*cached_;
  apis::ClusterConfig read = TRY(ReadClusterConfig(client_));
  cached_ = std::move(read.spec);
  return &*cached_;
}

Result<void> ClusterRecord::StoreClusterConfig(const SpecChange& change) {
  cached_ = TRY(record::StoreClusterConfig(client_, change));
  return {};
}

Result<void> ClusterRecord::StoreNodeInfo(const std::string& host_id,
                                          const std::function<void(apis::NodeInfo&)>& update) {
  return StoreClusterConfig(UpdateNode(host_id, update));
}

}  // namespace lumadm::migrate::record
