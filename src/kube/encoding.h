// Small text encodings the client needs: base64 and YAML-to-JSON.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace YAML {
class Node;
}

namespace lumadm::kube {

std::string Base64Encode(std::string_view data);
// Standard alphabet, padding optional, whitespace ignored; nullopt when invalid.
std::optional<std::string> Base64Decode(std::string_view text);

// A YAML node as JSON; scalars stay strings unless tagged otherwise.
nlohmann::json YamlToJson(const YAML::Node& node);

}  // namespace lumadm::kube
