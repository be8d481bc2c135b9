// YAML-to-JSON for the client (base64 is util/base64.h).
#pragma once

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "util/base64.h"
#include "util/error.h"
#include "util/yaml.h"

namespace lumadm::kube {

// YAML nodes as JSON (scalars stay text, made valid UTF-8) within one budget
// of values shared by every conversion made through one reader. `what` names
// the part in errors ("an extension", "the index").
class YamlReader {
 public:
  Result<nlohmann::json> ToJson(const YAML::Node& node, std::string_view what);

 private:
  yaml::Reader reader_{yaml::Scalars::kText};
};

// A whole YAML document as JSON under the bounds above, the values it writes
// down counted before any is built; an empty document is null. A text that
// is not YAML is "<what> is not valid YAML: ...".
Result<nlohmann::json> LoadYaml(const std::string& text, std::string_view what);

}  // namespace lumadm::kube
