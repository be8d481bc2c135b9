// The cluster-level import driver of `import init`: surveys the running
// cluster through the local node's tools, checks that it can be imported,
// records it in Kubernetes with a copy of the node's configuration, and
// creates the seed services. Lives for one run.
#pragma once

#include <optional>
#include <string>

#include "apis/cluster_config.h"
#include "console/spinner.h"
#include "kube/client.h"
#include "migrate/cluster/seeds.h"
#include "migrate/config/config_store.h"
#include "migrate/config/host_config.h"
#include "migrate/exec/runner.h"
#include "util/error.h"

namespace lumadm::migrate {

struct ClusterMigratorOptions {
  std::string nodetool_path;
  std::string kelva_config_dir;
  std::string cass_config_dir;
  std::string cassandra_home;
  exec::ToolCredentials credentials;
};

class ClusterMigrator {
 public:
  ClusterMigrator(kube::Client client, ClusterMigratorOptions options);

  // The whole survey, reporting each step on the console.
  Result<void> InitCluster(console::Spinner& spinner);

  // Steps of the survey, in the order InitCluster runs them.
  Result<void> surveyCluster();
  Result<void> InitConfigs();
  Result<void> Validate();
  Result<void> validateServerVersion();
  Result<int> getRuntimeJVMVersion();
  Result<void> GetConfigs();
  Result<void> CreateSeedServices();


 private:
  SeedNames seedNames() const;
  // Refuses a survey of another cluster or datacenter than the namespace's
  // record holds.
  Result<void> checkRecordedDatacenter();

  kube::Client client_;
  std::string namespace_;
  ClusterMigratorOptions options_;
  config::ConfigDirectories dirs_;
  std::optional<config::ConfigStore> store_;
  apis::ClusterConfigSpec spec_;
  std::string native_transport_address_;
  // The record as checkRecordedDatacenter read it; the store starts from it.
  std::optional<Result<nlohmann::json>> record_read_;
};

}  // namespace lumadm::migrate
