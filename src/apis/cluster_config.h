// The cluster configuration record: what the separate import runs know about
// the imported cluster, kept as one custom resource per import namespace.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "util/error.h"

namespace lumadm::apis {

inline constexpr std::string_view kClusterConfigGroup = "vantrel.com";
inline constexpr std::string_view kClusterConfigVersion = "v1alpha1";
inline constexpr std::string_view kClusterConfigAPIVersion = "vantrel.com/v1alpha1";
inline constexpr std::string_view kClusterConfigKind = "ClusterConfig";
inline constexpr std::string_view kClusterConfigListKind = "ClusterConfigList";
inline constexpr std::string_view kClusterConfigResource = "clusterconfigs";
inline constexpr std::string_view kClusterConfigCRDName = "clusterconfigs.vantrel.com";
// The one record an import namespace holds.
inline constexpr std::string_view kClusterConfigName = "cluster-migrate-config";

struct NodeInfo {
  std::string address;
  std::string host_id;
  std::string rack;
  std::string ordinal;    // index within the rack, as decimal text
  std::string kube_node;  // Kubernetes node whose internal IP is `address`
  int64_t fs_group_id = 0;
  bool migrated = false;

  bool operator==(const NodeInfo&) const = default;
};

struct ClusterConfigSpec {
  std::string cluster;
  std::string server_type;
  std::string server_version;
  std::string datacenter;
  std::vector<NodeInfo> node_infos;  // ring order
  std::vector<std::string> seeds;

  bool operator==(const ClusterConfigSpec&) const = default;
};

struct ClusterConfig {
  // Object metadata as the API server keeps it; lumadm sets only name and
  // namespace and carries the rest through unchanged.
  nlohmann::json metadata = nlohmann::json::object();
  ClusterConfigSpec spec;

  std::string Name() const;
  std::string Namespace() const;
  std::string ResourceVersion() const;
};

// A new record object with the given name, namespace and spec.
ClusterConfig NewClusterConfig(std::string_view name, std::string_view ns, ClusterConfigSpec spec);

// JSON in and out. Field names and omission rules live here only. The
// from_json forms throw nlohmann::json exceptions; outside input goes through
// ParseClusterConfig instead, which names the offending field.
void to_json(nlohmann::json& j, const NodeInfo& n);
void from_json(const nlohmann::json& j, NodeInfo& n);
void to_json(nlohmann::json& j, const ClusterConfigSpec& s);
void from_json(const nlohmann::json& j, ClusterConfigSpec& s);
void to_json(nlohmann::json& j, const ClusterConfig& c);
void from_json(const nlohmann::json& j, ClusterConfig& c);

Result<ClusterConfigSpec> ParseClusterConfigSpec(const nlohmann::json& j);
Result<ClusterConfig> ParseClusterConfig(const nlohmann::json& j);

}  // namespace lumadm::apis
