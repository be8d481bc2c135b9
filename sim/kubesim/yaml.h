// YAML documents to JSON values, with the YAML 1.2 core schema for plain scalars.
#pragma once

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "util/error.h"

namespace lumadm::kubesim {

// Every non-empty document of the text; a List's items are flattened.
Result<std::vector<nlohmann::json>> ParseYamlDocuments(const std::string& text);

}  // namespace lumadm::kubesim
