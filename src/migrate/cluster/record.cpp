/*
 * Reads the cluster record and changes it under optimistic locking. Callers pass a change
 * function, built by helpers such as UpdateNode, and StoreClusterConfig loops over read, change
 * and write until a write is accepted. The ConfigParser overloads wrap this and keep the parser's
 * cached spec equal to what was stored.
 */
#include "migrate/cluster/record.h"

#include <string>

namespace lumadm::migrate {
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

// If two runs read the same version and the other writes first, this run's update is refused; the
// next pass reads the other's spec and applies the change on top. An error from the change itself
// ends the loop before anything is written.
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
    // A fresh copy on each pass, so edits from a refused attempt are dropped, and stored.spec
    // stays intact for the comparison below.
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

Result<std::shared_ptr<apis::ClusterConfigSpec>> ClusterConfig(config::ConfigParser& parser) {
  if (parser.ClusterConfigSpec()) return parser.ClusterConfigSpec();
  apis::ClusterConfig read = TRY(ReadClusterConfig(parser.NamespacedClient));
  parser.SetClusterConfig(std::make_shared<apis::ClusterConfigSpec>(std::move(read.spec)));
  return parser.ClusterConfigSpec();
}

Result<void> StoreClusterConfig(config::ConfigParser& parser, const SpecChange& change) {
  apis::ClusterConfigSpec stored = TRY(StoreClusterConfig(parser.NamespacedClient, change));
  // Assigns into the existing object, so code that already holds the shared pointer sees the new
  // spec as well.
  if (parser.ClusterConfigSpec()) {
    *parser.ClusterConfigSpec() = std::move(stored);
  } else {
    parser.SetClusterConfig(std::make_shared<apis::ClusterConfigSpec>(std::move(stored)));
  }
  return {};
}

SpecChange ReplaceSpec(apis::ClusterConfigSpec spec) {
  return [spec = std::move(spec)](apis::ClusterConfigSpec& s) -> Result<void> {
    // Copies and does not move, because a conflict makes the change run again and it needs its
    // value intact.
    s = spec;
    return {};
  };
}

SpecChange SetSeeds(std::vector<std::string> seeds) {
  return [seeds = std::move(seeds)](apis::ClusterConfigSpec& s) -> Result<void> {
    s.seeds = seeds;
    return {};
  };
}

// An unknown host ID is an error, so with no record yet the store fails on the empty spec and does
// not create a record.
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

}  // namespace lumadm::migrate
