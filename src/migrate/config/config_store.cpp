#include <algorithm>
#include <map>
#include <set>

#include "console/log.h"
#include "console/status.h"
#include "kube/kinds.h"
#include "kube/retry.h"
#include "migrate/config/config_store.h"
#include "migrate/config/image_config.h"
#include "util/base64.h"
#include "util/json.h"

namespace lumadm::migrate::config {

std::string SuperuserSecretName() { return fmt::format("{}-superuser", kConfigMapName); }

// namespace_ reads client_, not the moved-from parameter. This works because client_ is declared
// first in the class and so is initialised first.
ConfigStore::ConfigStore(kube::Client client) : client_(std::move(client)), namespace_(client_.Namespace()) {}

Result<nlohmann::json> ConfigStore::getOrCreateConfigMap() {
  auto got = client_.Get(kube::kinds::ConfigMap, std::string(kConfigMapName));
  if (got) return *got;
  // Only "not found" leads to a create. Any other failure is returned, so an unreachable server is
  // not mistaken for an empty namespace.
  if (!IsNotFound(got.error())) return Fail(got.error());
  nlohmann::json cm = kube::NewObject(kube::kinds::ConfigMap, std::string(kConfigMapName));
  cm["metadata"]["namespace"] = namespace_;
  cm["data"] = nlohmann::json::object();
  auto made = client_.Create(cm);
  // Another run made it between the look and the create: use theirs.
  if (!made && IsAlreadyExists(made.error())) return client_.Get(kube::kinds::ConfigMap, std::string(kConfigMapName));
  return made;
}

namespace {

std::set<std::string> StoredKeys(const nlohmann::json& config_map) {
  std::set<std::string> keys;
  // The tool's own annotation: another shape lists nothing it stored.
  const auto* listed = json::At(config_map, {"metadata", "annotations", kStoredKeysAnnotation});
  if (listed == nullptr || !listed->is_string()) return keys;
  const std::string text = listed->get<std::string>();
  size_t start = 0;
  // Empty parts are skipped: for "a,,b" start goes 0, 2, 3 and then 5, which is past the size of 4
  // and ends the loop, giving {a, b}.
  while (start <= text.size()) {
    size_t comma = std::min(text.find(',', start), text.size());
    if (comma > start) keys.insert(text.substr(start, comma - start));
    start = comma + 1;
  }
  return keys;
}

// The set is sorted, so the same keys give the same text whatever order they were stored in. Other
// annotations on the map are kept.
void SetStoredKeys(nlohmann::json& config_map, const std::set<std::string>& keys) {
  std::string text;
  for (const auto& k : keys) text += (text.empty() ? "" : ",") + k;
  auto& meta = config_map["metadata"];
  if (!meta.contains("annotations") || !meta["annotations"].is_object()) meta["annotations"] = nlohmann::json::object();
  meta["annotations"][kStoredKeysAnnotation] = text;
}

}  // namespace

Result<Configs> ConfigStore::ParseConfigs(const std::optional<ConfigDirectories>& host, bool complete_missing) {
  nlohmann::json cm = TRY(getOrCreateConfigMap());
  TRY(InitImageConfig());
  const auto data = TRY(json::OptionalObject(cm, "data", fmt::format("ConfigMap {}", kConfigMapName)));
  const bool empty = data.empty();
  Configs configs;
  if (empty) {
    // A run without folders of its own still has to fill the copy: it reads
    // the working directory, and says so when that fails.
    HostConfig files = TRY(ParseConfigFiles(host.value_or(ConfigDirectories{})));
    configs.yamls = files.documents;
    configs.localYamls = std::move(files.documents);
    configs.seeds = std::move(files.seeds);
    TRY(storeConfigFiles(cm, configs.yamls));
    // A dry run stored nothing: say what the real run would.
    console::Success(client_.IsDryRun()
                         ? "Parsed the Cassandra configuration files; the real run would store them to Kubernetes"
                         : "Parsed and stored Cassandra configuration files to Kubernetes");
    return configs;
  }
  console::diag::Debug("Found existing configuration files created by import in Kubernetes");
  for (const auto& [key, value] : data.items()) {
    if (!value.is_string()) return Failf("ConfigMap {} entry {} is not text", kConfigMapName, key);
    auto doc = DecodeYamlDocument(value.get<std::string>());
    if (!doc) return FailWrap(fmt::format("ConfigMap {} entry {}", kConfigMapName, key), doc.error());
    configs.yamls[key] = std::move(*doc);
  }
  if (host) {
    HostConfig files = TRY(ParseConfigFiles(*host));
    configs.localYamls = std::move(files.documents);
    configs.seeds = std::move(files.seeds);
  }
  // Only a copy this tool stored (it lists its entries) is completed: one an
  // administrator wrote is theirs as it stands.
  if (complete_missing && host && !StoredKeys(cm).empty()) {
    const std::set<std::string> stored = StoredKeys(cm);
    Views missing;
    for (const auto& [key, doc] : configs.localYamls) {
      if (doc.empty() || configs.yamls.contains(key) || stored.contains(key)) continue;
      missing[key] = doc;
    }
    if (!missing.empty()) {
      TRY(storeConfigFiles(cm, missing));
      std::string names;
      for (const auto& [key, doc] : missing) {
        names += (names.empty() ? "" : ", ") + key;
        configs.yamls[key] = doc;
      }
      console::Successf("{} the missing Cassandra configuration entries to Kubernetes: {}",
                        client_.IsDryRun() ? "Would store" : "Stored", names);
    }
  }
  console::Success("Loaded all the Cassandra configuration files");
  return configs;
}

// Encoding happens before the first write, so a document that cannot be encoded leaves the map
// untouched. Empty documents are neither written nor listed, which lets a later run complete them.
Result<void> ConfigStore::storeConfigFiles(nlohmann::json& config_map, const Views& yamls) {
  std::map<std::string, std::string> encoded;
  for (const auto& [key, doc] : yamls)
    if (!doc.empty()) encoded[key] = TRY(EncodeYaml(doc));
  // Another run may store the copy at the same time: on a conflict the
  // entries are added to its version, and entries it stored are kept.
  bool first = true;
  return kube::RetryOnConflict(
      [&]() -> Result<void> {
        // The first attempt uses the caller's object and the version it was read at. After a
        // conflict the current one is fetched, since repeating the old version would conflict
        // again.
        if (!first) config_map = TRY(client_.Get(kube::kinds::ConfigMap, std::string(kConfigMapName)));
        if (!config_map.contains("data") || !config_map["data"].is_object()) config_map["data"] = nlohmann::json::object();
        std::set<std::string> stored = StoredKeys(config_map);
        for (const auto& [key, text] : encoded) {
          if (first || !config_map["data"].contains(key)) config_map["data"][key] = text;
          stored.insert(key);
        }
        // Cleared before the update, so that a conflict there sends the next attempt down the path
        // that merges instead of overwriting.
        first = false;
        SetStoredKeys(config_map, stored);
        TRY(client_.Update(config_map));
        return {};
      },
      5);
}

Result<void> ConfigStore::InitImageConfig() {
  if (image_config_) return {};
  auto list = TRY(client_.InNamespace(std::string(kImageConfigNamespace)).List(kube::kinds::ConfigMap));
  for (const auto& item : TRY(json::OptionalArray(list, "items", "the list of ConfigMaps"))) {
    // Matched by ending, as the name may carry a prefix such as "k8ssandra-". The first match in
    // the listing decides: if it cannot be decoded, the call fails and no other is tried.
    if (!kube::NameOf(item).ends_with("cass-operator-manager-config")) continue;
    // A configuration of another type is refused here, naming it, rather
    // than read as empty and reported as a configuration without a kind.
    const std::string where = fmt::format("ConfigMap {}/{}", kImageConfigNamespace, kube::NameOf(item));
    const auto data = TRY(json::OptionalObject(item, "data", where));
    const std::string text = TRY(json::OptionalString(data, "image_config.yaml", where + " data"));
    image_config_ = TRY(DecodeImageConfig(text));
    return {};
  }
  return Fail("unable to find ImageConfig");
}

Result<void> ConfigStore::StoreSecret(const std::string& username, const std::string& password) {
  auto change = [&](nlohmann::json& secret) -> Result<void> {
    secret["metadata"]["namespace"] = namespace_;
    // Replaces the whole data object, so entries other than these two do not survive.
    secret["data"] = {{"username", Base64Encode(username)}, {"password", Base64Encode(password)}};
    return {};
  };
  TRY(client_.CreateOrPatch(kube::kinds::Secret, SuperuserSecretName(), change));
  return {};
}

Result<std::pair<std::string, std::string>> ConfigStore::Superuser() {
  auto secret = TRY(client_.Get(kube::kinds::Secret, SuperuserSecretName()));
  const std::string where = fmt::format("Secret {}", SuperuserSecretName());
  const auto data = TRY(json::OptionalObject(secret, "data", where));
  auto entry = [&](const char* key) -> Result<std::string> {
    // Read as empty, an entry of another type would log in with no password.
    const std::string text = TRY(json::OptionalString(data, key, where + " data"));
    auto decoded = Base64Decode(text);
    // The message names the entry but leaves out its text, which may be the password.
    if (!decoded) return Failf("the {} entry of Secret {} is not base64", key, SuperuserSecretName());
    return *decoded;
  };
  std::string user = TRY(entry("username"));
  std::string password = TRY(entry("password"));
  return std::make_pair(std::move(user), std::move(password));
}

}  // namespace lumadm::migrate::config
