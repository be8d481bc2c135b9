#include "kube/encoding.h"

#include <fmt/format.h>

namespace lumadm::kube {

namespace {

Error Worded(const yaml::Fault& f, std::string_view what) {
  using Kind = yaml::Fault::Kind;
  switch (f.kind) {
    case Kind::kTooMany:
      if (f.aliased)
        return Error{fmt::format("{} expands to more than {} values (excessive aliasing)", what, yaml::kMaxValues)};
      return Error{fmt::format("{} holds more than {} values", what, yaml::kMaxValues)};
    case Kind::kTooDeep:
      return Error{fmt::format("{} is nested more than {} levels deep", what, yaml::kMaxDepth)};
    case Kind::kKeyNotText:
      return Error{fmt::format("{}: line {}: a key is not text", what, f.line)};
    case Kind::kNestedParse:
      return Error{
          fmt::format("{} is not valid YAML: yaml: line {}: nested too deeply ({} levels)", what, f.line, f.depth)};
    case Kind::kSyntax:
      break;
  }
  return Error{fmt::format("{} is not valid YAML: {}", what, f.what)};
}

}  // namespace

Result<nlohmann::json> YamlReader::ToJson(const YAML::Node& node, std::string_view what) {
  auto got = reader_.ToJson(node);
  if (!got) return std::unexpected(Worded(got.error(), what));
  return std::move(*got);
}

Result<nlohmann::json> LoadYaml(const std::string& text, std::string_view what) {
  auto got = yaml::Load(text, yaml::Scalars::kText);
  if (!got) return std::unexpected(Worded(got.error(), what));
  return std::move(*got);
}

}  // namespace lumadm::kube
