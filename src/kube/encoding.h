// YAML-to-JSON for the client (base64 is util/base64.h).
#pragma once

#include <cstddef>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>

#include <nlohmann/json.hpp>

#include "util/base64.h"
#include "util/error.h"

namespace YAML {
class Node;
}

namespace lumadm::kube {

// The bounds on YAML from outside lumadm (kubeconfig extensions, chart
// indexes): a few hundred bytes of aliases can stand for billions of values.
inline constexpr size_t kMaxYamlValues = 200'000;
inline constexpr int kMaxYamlDepth = 500;

// YAML nodes as JSON (scalars stay strings, text is made valid UTF-8) within
// one budget of values shared by every conversion made through one reader, so
// aliases cannot multiply what a document stands for. `what` names the part
// in errors ("an extension", "the index").
class YamlReader {
 public:
  Result<nlohmann::json> ToJson(const YAML::Node& node, std::string_view what);

 private:
  Result<nlohmann::json> convert(const YAML::Node& node, std::string_view what, int depth);

  size_t left_ = kMaxYamlValues;
  // Where the collections seen so far start: an alias is the same node again,
  // so a second visit of one place means the values are being multiplied.
  std::set<std::pair<int, int>> seen_;
  bool aliased_ = false;
};

// A whole YAML document as JSON under the bounds above, the values it writes
// down counted before any is built; an empty document is null. A text that
// is not YAML is "<what> is not valid YAML: ...".
Result<nlohmann::json> LoadYaml(const std::string& text, std::string_view what);

}  // namespace lumadm::kube
