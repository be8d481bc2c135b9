#include "apis/cluster_config.h"

#include <cstdint>
#include <stdexcept>

#include <fmt/format.h>

namespace lumadm::apis {
namespace {

using nlohmann::json;

// Readers for outside input: a missing key or null reads as the zero value,
// a value of the wrong type is an error that names its path.
Result<std::string> readText(const json& obj, const char* key, const std::string& path) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return std::string();
  if (!it->is_string()) return Failf("{}.{}: must be a string, got {}", path, key, it->type_name());
  return it->get<std::string>();
}

Result<NodeInfo> readNode(const json& j, const std::string& path) {
  if (!j.is_object()) return Failf("{}: must be an object, got {}", path, j.type_name());
  NodeInfo n;
  n.address = TRY(readText(j, "address", path));
  n.host_id = TRY(readText(j, "hostId", path));
  n.rack = TRY(readText(j, "rack", path));
  n.ordinal = TRY(readText(j, "ordinal", path));
  n.kube_node = TRY(readText(j, "kubenode", path));
  if (auto it = j.find("fsgroupId"); it != j.end() && !it->is_null()) {
    if (it->is_number_unsigned() && it->get<uint64_t>() > uint64_t(INT64_MAX)) {
      // Larger than any signed 64-bit value: refuse rather than wrap around.
      return Failf("{}.fsgroupId: {} is out of range", path, it->dump());
    } else if (it->is_number_integer()) {
      n.fs_group_id = it->get<int64_t>();
    } else {
      return Failf("{}.fsgroupId: must be an integer, got {}", path, it->type_name());
    }
  }
  if (auto it = j.find("migrated"); it != j.end() && !it->is_null()) {
    if (!it->is_boolean()) return Failf("{}.migrated: must be a boolean, got {}", path, it->type_name());
    n.migrated = it->get<bool>();
  }
  return n;
}

Result<ClusterConfigSpec> readSpec(const json& j, const std::string& path) {
  ClusterConfigSpec s;
  if (j.is_null()) return s;
  if (!j.is_object()) return Failf("{}: must be an object, got {}", path, j.type_name());
  s.cluster = TRY(readText(j, "cluster", path));
  s.server_type = TRY(readText(j, "serverType", path));
  s.server_version = TRY(readText(j, "serverVersion", path));
  s.datacenter = TRY(readText(j, "datacenter", path));
  if (auto it = j.find("nodeinfos"); it != j.end() && !it->is_null()) {
    if (!it->is_array()) return Failf("{}.nodeinfos: must be a list, got {}", path, it->type_name());
    for (size_t i = 0; i < it->size(); ++i) {
      s.node_infos.push_back(TRY(readNode((*it)[i], fmt::format("{}.nodeinfos[{}]", path, i))));
    }
  }
  if (auto it = j.find("seeds"); it != j.end() && !it->is_null()) {
    if (!it->is_array()) return Failf("{}.seeds: must be a list, got {}", path, it->type_name());
    for (size_t i = 0; i < it->size(); ++i) {
      const json& v = (*it)[i];
      if (!v.is_string()) return Failf("{}.seeds[{}]: must be a string, got {}", path, i, v.type_name());
      s.seeds.push_back(v.get<std::string>());
    }
  }
  return s;
}

template <typename T>
T orThrow(Result<T> r) {
  if (!r) throw std::invalid_argument(r.error().message);
  return std::move(*r);
}

std::string metaText(const json& metadata, const char* key) {
  auto it = metadata.find(key);
  return it != metadata.end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace

std::string ClusterConfig::Name() const { return metaText(metadata, "name"); }
std::string ClusterConfig::Namespace() const { return metaText(metadata, "namespace"); }
std::string ClusterConfig::ResourceVersion() const { return metaText(metadata, "resourceVersion"); }

ClusterConfig NewClusterConfig(std::string_view name, std::string_view ns, ClusterConfigSpec spec) {
  ClusterConfig c;
  c.metadata = {{"name", std::string(name)}, {"namespace", std::string(ns)}};
  c.spec = std::move(spec);
  return c;
}

void to_json(json& j, const NodeInfo& n) {
  j = json{{"address", n.address}, {"hostId", n.host_id}, {"rack", n.rack},
           {"ordinal", n.ordinal},  {"kubenode", n.kube_node}, {"migrated", n.migrated}};
  if (n.fs_group_id != 0) j["fsgroupId"] = n.fs_group_id;
}

void from_json(const json& j, NodeInfo& n) { n = orThrow(readNode(j, "nodeinfo")); }

void to_json(json& j, const ClusterConfigSpec& s) {
  j = json{{"cluster", s.cluster},
           {"serverType", s.server_type},
           {"serverVersion", s.server_version},
           {"datacenter", s.datacenter}};
  // The list key is always present; a record without nodes says so with null.
  j["nodeinfos"] = s.node_infos.empty() ? json(nullptr) : json(s.node_infos);
  if (!s.seeds.empty()) j["seeds"] = s.seeds;
}

void from_json(const json& j, ClusterConfigSpec& s) { s = orThrow(readSpec(j, "spec")); }

void to_json(json& j, const ClusterConfig& c) {
  j = json{{"apiVersion", kClusterConfigAPIVersion}, {"kind", kClusterConfigKind}, {"spec", c.spec}};
  if (c.metadata.is_object() && !c.metadata.empty()) j["metadata"] = c.metadata;
}

void from_json(const json& j, ClusterConfig& c) { c = orThrow(ParseClusterConfig(j)); }

Result<ClusterConfigSpec> ParseClusterConfigSpec(const json& j) { return readSpec(j, "spec"); }

Result<ClusterConfig> ParseClusterConfig(const json& j) {
  if (!j.is_object()) return Failf("invalid ClusterConfig: must be an object, got {}", j.type_name());
  ClusterConfig c;
  if (auto it = j.find("metadata"); it != j.end() && !it->is_null()) {
    if (!it->is_object()) return Failf("invalid ClusterConfig: metadata must be an object, got {}", it->type_name());
    c.metadata = *it;
  }
  auto spec = readSpec(j.contains("spec") ? j.at("spec") : json(nullptr), "spec");
  if (!spec) {
    std::string name = c.Name();
    return Failf("invalid ClusterConfig{}: {}", name.empty() ? "" : " " + name, spec.error().message);
  }
  c.spec = std::move(*spec);
  return c;
}

}  // namespace lumadm::apis
