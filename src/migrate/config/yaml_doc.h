// Parsed configuration documents: YAML read into JSON values with YAML's types
// as Kubernetes tooling reads them (plain true/123/~ are a boolean, a number,
// null; quoted scalars are text; util/yaml.h reads them), and written back so that every value reads
// back with the same type (text that looks like a boolean or a number is
// quoted).
#pragma once

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "util/error.h"

namespace lumadm::migrate::config {

using Document = nlohmann::json;  // always an object at the top

// Decodes a YAML text whose top level is a mapping. An empty text (or one
// holding only comments) gives an empty document.
Result<Document> DecodeYamlDocument(std::string_view text);

// Decodes any YAML value (the top level need not be a mapping).
Result<nlohmann::json> DecodeYaml(std::string_view text);

// Encodes a JSON value as YAML text.
Result<std::string> EncodeYaml(const nlohmann::json& value);

}  // namespace lumadm::migrate::config
