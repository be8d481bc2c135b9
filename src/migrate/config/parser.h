// ConfigParser: where this host's configuration lives, what it holds, and the
// copy of it that the import keeps in Kubernetes.
//
// Two views of the node's configuration, each a map from configuration key
// ("cassandra-yaml", "kelva-yaml", "jvm-server-options", ...) to a document:
//   Yamls()       the stored view: what the ConfigMap "cass-config" holds (or,
//                 on the run that fills it, this host's files);
//   LocalYamls()  this host's own files, read only by runs with the
//                 directory search (import init and import add).
#pragma once

#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "apis/cluster_config.h"
#include "kube/client.h"
#include "migrate/config/yaml_doc.h"
#include "util/error.h"

namespace lumadm::migrate::config {

inline constexpr std::string_view kConfigMapName = "cass-config";
inline constexpr std::string_view kImageConfigNamespace = "lumidor";

using Views = std::map<std::string, Document>;

// "cass-config-superuser": the Secret with the administrator account.
std::string SuperuserSecretName();

struct DataPaths {
  // Entry 0 is the data root (the folder above the first data directory);
  // further entries are additional data directories.
  std::vector<std::string> data_directories;
  // Volume name -> folder, for every *_directory / *_directories setting
  // outside the data root.
  std::map<std::string, std::string> other_directories;
};

class ConfigParser {
 public:
  ConfigParser() = default;

  std::string CassConfigHome;   // holds cassandra.yaml and the JVM options files
  std::string KelvaConfigHome;  // holds kelva.yaml
  std::string CassandraHome;    // the installation home; may be empty
  std::string Namespace;
  kube::Client NamespacedClient;
  kube::Client RawClient;  // same connection, not bound to a namespace

  // Searches the host for the two configuration folders (see parser.cpp).
  Result<void> FindConfigDirectories();

  // Loads the stored copy from Kubernetes, or stores this host's files when
  // there is none yet; with the directory search, also reads this host's files.
  Result<void> ParseConfigs();

  // Data directories and other directories from "cassandra-yaml" of the local
  // view (local) or the stored one.
  Result<DataPaths> ParseDataPaths(bool local);

  // Loads the operator's image configuration from the "lumidor" namespace.
  Result<void> InitImageConfig();

  // Writes the superuser Secret ("username" and "password", nothing else).
  Result<void> StoreSecret(const std::string& username, const std::string& password);
  // Reads it back; a missing entry reads as empty text.
  Result<std::pair<std::string, std::string>> Superuser();

  // The record spec whose empty seed list the cassandra.yaml parse fills.
  void SetClusterConfig(std::shared_ptr<apis::ClusterConfigSpec> spec) { clusterConfig = std::move(spec); }
  const std::shared_ptr<apis::ClusterConfigSpec>& ClusterConfigSpec() const { return clusterConfig; }

  const Views& Yamls() const { return *yamls; }
  const Views& LocalYamls() const { return *localYamls; }
  size_t ConfigCount() const { return yamls->size(); }

  // Steps, in the order ParseConfigs runs them; open for tests and callers
  // that need one step alone.
  Result<nlohmann::json> getOrCreateConfigMap();
  Result<void> parseConfigFiles();
  Result<void> parseYaml(const std::string& dir, const std::string& file);
  Result<void> parseCassandraYaml();
  Result<void> parseJVMOptions(const std::string& path);
  Result<void> storeConfigFiles(nlohmann::json& config_map);
  void reduceTargetDirs(DataPaths& paths) const;

  bool findDirectories = false;  // set by NewParser

 private:
  std::shared_ptr<Views> yamls = std::make_shared<Views>();
  std::shared_ptr<Views> localYamls = std::make_shared<Views>();
  std::shared_ptr<apis::ClusterConfigSpec> clusterConfig;
};

// Builds the parser of one command run. client is the namespaced client the
// command opened; with find_directories the configuration folders are
// searched at once (the overrides take part as described in parser.cpp).
Result<std::unique_ptr<ConfigParser>> NewParser(const kube::Client& client, const std::string& namespace_,
                                                const std::string& cass_config_dir,
                                                const std::string& kelva_config_dir, bool find_directories,
                                                const std::string& cassandra_home);

}  // namespace lumadm::migrate::config
