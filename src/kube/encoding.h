// YAML-to-JSON for the client (base64 is util/base64.h).
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "util/base64.h"

namespace YAML {
class Node;
}

namespace lumadm::kube {

// A YAML node as JSON; scalars stay strings unless tagged otherwise.
nlohmann::json YamlToJson(const YAML::Node& node);

}  // namespace lumadm::kube
