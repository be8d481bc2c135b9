// The pod that runs one imported node: on the host's own Kubernetes node, in
// the host network, over the host's data directory, with its database kept
// stopped until the management API is told to start it. Its names and labels
// are the ones the operator gives StatefulSet pods, so the rack's StatefulSet
// adopts it later.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "apis/cluster_config.h"
#include "migrate/pods/names.h"
#include "migrate/pods/labels.h"
#include "util/error.h"

namespace lumadm::migrate::pods {

// What the pod is built from; nothing here is changed.
struct PodInputs {
  std::string namespace_;
  apis::ClusterConfigSpec cluster;
  apis::NodeInfo node;
  // The stored configuration sections ("cassandra-yaml", "jvm-server-options", ...).
  std::map<std::string, nlohmann::json> sections;
  // The operator's image configuration; nullopt when none was loaded.
  std::optional<nlohmann::json> image_config;
};

// The eleven labels of an imported pod.
std::map<std::string, std::string> BuildLabels(const PodInputs& in);

// The container ports of the server container.
nlohmann::json GetContainerPorts(std::string_view server_type);

// The server container's image for a server type and version.
Result<std::string> ServerImage(const std::optional<nlohmann::json>& image_config, std::string_view server_type,
                                std::string_view server_version);
// Moves an image to the configured registry, if any.
std::string ApplyImageRegistry(const std::optional<nlohmann::json>& image_config, std::string_view image);

// The configuration document handed to the configuration builder: compact
// JSON with sorted keys.
Result<std::string> ConfigDocument(const PodInputs& in);

// The Pod, not yet sent; its volume list is empty.
Result<nlohmann::json> BuildPod(const PodInputs& in);

// The pod's four volumes; `server_data_claim` names the claim of the first
// data directory.
nlohmann::json BuildVolumes(const std::string& server_data_claim);

}  // namespace lumadm::migrate::pods
