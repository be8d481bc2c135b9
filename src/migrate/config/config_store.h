// The copy of the node's configuration that an import keeps in Kubernetes:
// the ConfigMap "cass-config", the superuser Secret, and the operator's image
// configuration read from the platform's namespace.
//
// The first run in a namespace stores its host's files; every later run loads
// that copy, so the whole datacenter runs with one configuration.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "kube/client.h"
#include "migrate/config/host_config.h"
#include "util/error.h"

namespace lumadm::migrate::config {

inline constexpr std::string_view kConfigMapName = "cass-config";
inline constexpr std::string_view kImageConfigNamespace = "lumidor";
// On "cass-config": the entries an import run stored, comma-separated. An
// entry listed here but gone was removed on purpose and stays removed; one
// missing from both was never stored (an earlier run failed on that file).
inline constexpr std::string_view kStoredKeysAnnotation = "cassandra.vantrel.com/stored-keys";

// "cass-config-superuser": the Secret with the administrator account.
std::string SuperuserSecretName();

// What a run knows of the node's configuration after ParseConfigs.
struct Configs {
  // The stored view: what the ConfigMap holds, or, on the run that fills it,
  // this host's files.
  Views yamls;
  // This host's own files; empty for runs that read none (commit, start).
  Views localYamls;
  // The seeds this host's cassandra.yaml names; empty when it was not read.
  std::vector<std::string> seeds;
};

class ConfigStore {
 public:
  // `client` is the command's client, bound to the import namespace; the
  // image configuration is read through the same connection.
  explicit ConfigStore(kube::Client client);

  // Loads the stored copy, or stores this host's files when there is none
  // yet. `host` names this host's configuration folders on runs that read
  // them (import init, import add); those runs also get the local view.
  // With `complete_missing` (import init), a stored copy that lacks entries
  // an earlier run should have stored gets them from this host's files;
  // stored entries are never changed.
  Result<Configs> ParseConfigs(const std::optional<ConfigDirectories>& host, bool complete_missing = false);

  // Loads the operator's image configuration from the "lumidor" namespace;
  // the first successful load holds for the rest of the run.
  Result<void> InitImageConfig();
  // The loaded image configuration; null before InitImageConfig.
  const nlohmann::json* ImageConfig() const { return image_config_ ? &*image_config_ : nullptr; }

  // Writes the superuser Secret ("username" and "password", nothing else).
  Result<void> StoreSecret(const std::string& username, const std::string& password);
  // Reads it back; a missing entry reads as empty text.
  Result<std::pair<std::string, std::string>> Superuser();

  // Steps of ParseConfigs, open for tests.
  Result<nlohmann::json> getOrCreateConfigMap();
  Result<void> storeConfigFiles(nlohmann::json& config_map, const Views& yamls);

  const std::string& Namespace() const { return namespace_; }

 private:
  kube::Client client_;
  std::string namespace_;
  std::optional<nlohmann::json> image_config_;
};

}  // namespace lumadm::migrate::config
