// The Kubernetes side of the configuration: the ConfigMap "cass-config", the
// superuser Secret and the operator's image configuration.
#include "console/log.h"
#include "console/status.h"
#include "kube/kinds.h"
#include "migrate/config/image_config.h"
#include "migrate/config/parser.h"

namespace lumadm::migrate::config {

namespace {

std::string Base64Encode(std::string_view in) {
  static const char* table = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  size_t i = 0;
  for (; i + 2 < in.size(); i += 3) {
    uint32_t v = (uint8_t(in[i]) << 16) | (uint8_t(in[i + 1]) << 8) | uint8_t(in[i + 2]);
    for (int s = 18; s >= 0; s -= 6) out += table[(v >> s) & 63];
  }
  if (i + 1 == in.size()) {
    uint32_t v = uint8_t(in[i]) << 16;
    out += table[(v >> 18) & 63];
    out += table[(v >> 12) & 63];
    out += "==";
  } else if (i + 2 == in.size()) {
    uint32_t v = (uint8_t(in[i]) << 16) | (uint8_t(in[i + 1]) << 8);
    out += table[(v >> 18) & 63];
    out += table[(v >> 12) & 63];
    out += table[(v >> 6) & 63];
    out += '=';
  }
  return out;
}

Result<std::string> Base64Decode(std::string_view in, std::string_view what) {
  auto value = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
  };
  while (!in.empty() && in.back() == '=') in.remove_suffix(1);
  std::string out;
  uint32_t acc = 0;
  int bits = 0;
  for (char c : in) {
    int v = value(c);
    if (v < 0) return Failf("the {} entry of Secret {} is not base64", what, SuperuserSecretName());
    acc = (acc << 6) | static_cast<uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((acc >> bits) & 0xff);
    }
  }
  return out;
}

}  // namespace

Result<nlohmann::json> ConfigParser::getOrCreateConfigMap() {
  auto got = NamespacedClient.Get(kube::kinds::ConfigMap, std::string(kConfigMapName));
  if (got) return *got;
  if (!IsNotFound(got.error())) return Fail(got.error());
  nlohmann::json cm = kube::NewObject(kube::kinds::ConfigMap, std::string(kConfigMapName));
  cm["metadata"]["namespace"] = Namespace;
  cm["data"] = nlohmann::json::object();
  return NamespacedClient.Create(cm);
}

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
  for (const auto& [key, value] : data->items()) {
    if (!value.is_string()) return Failf("ConfigMap {} entry {} is not text", kConfigMapName, key);
    auto doc = DecodeYamlDocument(value.get<std::string>());
    if (!doc) return FailWrap(fmt::format("ConfigMap {} entry {}", kConfigMapName, key), doc.error());
    (*yamls)[key] = std::move(*doc);
  }
  if (findDirectories) TRY(parseConfigFiles());
  console::Success("Loaded all the Cassandra configuration files");
  return {};
}

Result<void> ConfigParser::storeConfigFiles(nlohmann::json& config_map) {
  if (!config_map.contains("data") || !config_map["data"].is_object()) config_map["data"] = nlohmann::json::object();
  for (const auto& [key, doc] : *yamls) {
    if (doc.empty()) continue;
    config_map["data"][key] = TRY(EncodeYaml(doc));
  }
  TRY(NamespacedClient.Update(config_map));
  return {};
}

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

Result<void> ConfigParser::StoreSecret(const std::string& username, const std::string& password) {
  auto change = [&](nlohmann::json& secret) -> Result<void> {
    secret["metadata"]["namespace"] = Namespace;
    secret["data"] = {{"username", Base64Encode(username)}, {"password", Base64Encode(password)}};
    return {};
  };
  TRY(NamespacedClient.CreateOrPatch(kube::kinds::Secret, SuperuserSecretName(), change));
  return {};
}

Result<std::pair<std::string, std::string>> ConfigParser::Superuser() {
  auto secret = TRY(NamespacedClient.Get(kube::kinds::Secret, SuperuserSecretName()));
  auto entry = [&](const char* key) -> Result<std::string> {
    if (!secret.contains("data") || !secret["data"].is_object()) return std::string();
    auto it = secret["data"].find(key);
    if (it == secret["data"].end() || !it->is_string()) return std::string();
    return Base64Decode(it->get<std::string>(), key);
  };
  std::string user = TRY(entry("username"));
  std::string password = TRY(entry("password"));
  return std::make_pair(std::move(user), std::move(password));
}

}  // namespace lumadm::migrate::config
