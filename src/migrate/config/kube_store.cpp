// The Kubernetes side of the configuration: the ConfigMap "cass-config", the
// superuser Secret and the operator's image configuration.
#include "console/log.h"
#include "console/status.h"
#include "kube/kinds.h"
#include "migrate/config/image_config.h"
#include "migrate/config/parser.h"
#include "util/base64.h"

namespace lumadm::migrate::config {

// Only a not-found answer leads to creation. Any other error, such as a refused request, is passed
// on, so a map that could not be read is not mistaken for one that does not exist.
Result<nlohmann::json> ConfigParser::getOrCreateConfigMap() {
  auto got = NamespacedClient.Get(kube::kinds::ConfigMap, std::string(kConfigMapName));
  if (got) return *got;
  if (!IsNotFound(got.error())) return Fail(got.error());
  nlohmann::json cm = kube::NewObject(kube::kinds::ConfigMap, std::string(kConfigMapName));
  cm["metadata"]["namespace"] = Namespace;
  cm["data"] = nlohmann::json::object();
  return NamespacedClient.Create(cm);
}

// An empty map means that nothing has been imported yet: the local files are parsed and stored. A
// filled map is the source instead, and its entries are decoded into yamls. The image
// configuration is loaded first in both cases, and failing to find it ends the call.
Result<void> ConfigParser::ParseConfigs() {
  nlohmann::json cm = TRY(getOrCreateConfigMap());
  TRY(InitImageConfig());
  auto data = cm.find("data");
  const bool empty = data == cm.end() || !data->is_object() || data->empty();
  if (empty) {
    TRY(parseConfigFiles());
    if (yamls->empty()) yamls = localYamls;  // from here on both views are one map
    TRY(storeConfigFiles(cm));
    console::Success("Parsed and stored Cassandra configuration files to Kubernetes");
    return {};
  }
  console::diag::Debug("Found existing configuration files created by import in Kubernetes");
  // One entry that is not text or not valid YAML fails the whole load, with its key in the
  // message, instead of continuing with part of the configuration.
  for (const auto& [key, value] : data->items()) {
    if (!value.is_string()) return Failf("ConfigMap {} entry {} is not text", kConfigMapName, key);
    auto doc = DecodeYamlDocument(value.get<std::string>());
    if (!doc) return FailWrap(fmt::format("ConfigMap {} entry {}", kConfigMapName, key), doc.error());
    (*yamls)[key] = std::move(*doc);
  }
  // Local files are read in addition when directories are to be found, but this branch does not
  // call storeConfigFiles.
  if (findDirectories) TRY(parseConfigFiles());
  console::Success("Loaded all the Cassandra configuration files");
  return {};
}

// Changes the fetched object in place, so its metadata goes back with the update. Entries without
// a document in yamls stay as they are, and empty documents are skipped rather than written.
Result<void> ConfigParser::storeConfigFiles(nlohmann::json& config_map) {
  if (!config_map.contains("data") || !config_map["data"].is_object()) config_map["data"] = nlohmann::json::object();
  for (const auto& [key, doc] : *yamls) {
    if (doc.empty()) continue;
    config_map["data"][key] = TRY(EncodeYaml(doc));
  }
  TRY(NamespacedClient.Update(config_map));
  return {};
}

// Takes the first ConfigMap whose name ends in the suffix, whatever precedes it. If its
// image_config.yaml entry is absent or not text, DecodeImageConfig gets an empty text and decides
// the outcome.
Result<void> ConfigParser::InitImageConfig() {
  auto list = TRY(RawClient.InNamespace(std::string(kImageConfigNamespace)).List(kube::kinds::ConfigMap));
  if (list.contains("items") && list["items"].is_array()) {
    for (const auto& item : list["items"]) {
      if (!kube::NameOf(item).ends_with("cass-operator-manager-config")) continue;
      std::string text;
      if (item.contains("data") && item["data"].is_object() && item["data"].contains("image_config.yaml") &&
          item["data"]["image_config.yaml"].is_string()) {
        text = item["data"]["image_config.yaml"].get<std::string>();
      }
      SetImageConfig(TRY(DecodeImageConfig(text)));
      return {};
    }
  }
  return Fail("unable to find ImageConfig");
}

// The same change serves creation and patching. It replaces data as a whole, so username and
// password are the only entries left, and encodes both because Kubernetes holds Secret data as
// base64.
Result<void> ConfigParser::StoreSecret(const std::string& username, const std::string& password) {
  auto change = [&](nlohmann::json& secret) -> Result<void> {
    secret["metadata"]["namespace"] = Namespace;
    secret["data"] = {{"username", Base64Encode(username)}, {"password", Base64Encode(password)}};
    return {};
  };
  TRY(NamespacedClient.CreateOrPatch(kube::kinds::Secret, SuperuserSecretName(), change));
  return {};
}

// A Secret that cannot be fetched is an error, but a missing or non-text entry gives an empty
// string, so callers must be ready for empty credentials. A decoding error names the entry and not
// its content.
Result<std::pair<std::string, std::string>> ConfigParser::Superuser() {
  auto secret = TRY(NamespacedClient.Get(kube::kinds::Secret, SuperuserSecretName()));
  auto entry = [&](const char* key) -> Result<std::string> {
    if (!secret.contains("data") || !secret["data"].is_object()) return std::string();
    auto it = secret["data"].find(key);
    if (it == secret["data"].end() || !it->is_string()) return std::string();
    auto decoded = Base64Decode(it->get<std::string>());
    if (!decoded) return Failf("the {} entry of Secret {} is not base64", key, SuperuserSecretName());
    return *decoded;
  };
  std::string user = TRY(entry("username"));
  std::string password = TRY(entry("password"));
  return std::make_pair(std::move(user), std::move(password));
}

}  // namespace lumadm::migrate::config
