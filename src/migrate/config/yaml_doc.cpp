#include "migrate/config/yaml_doc.h"

#include <cmath>

#include <re2/re2.h>
#include <yaml-cpp/yaml.h>

#include "util/yaml.h"

namespace lumadm::migrate::config {

namespace {

// In the words of Go's YAML library, as kubectl prints them: "yaml: line 3,
// column 1: ...".
Error Worded(const yaml::Fault& f) {
  using Kind = yaml::Fault::Kind;
  std::string at = f.line > 0 ? fmt::format("line {}, column {}: ", f.line, f.column) : "";
  switch (f.kind) {
    case Kind::kTooMany:
      return Error{fmt::format("yaml: the document is too large (more than {} values{})", yaml::kMaxValues,
                               f.aliased ? " after expanding aliases" : "")};
    case Kind::kTooDeep:
      return Error{"yaml: the document is nested too deeply"};
    case Kind::kKeyNotText:
      return Error{fmt::format("yaml: {}a mapping key is a list or a mapping, not text", at)};
    case Kind::kNestedParse:
    case Kind::kSyntax:
      break;
  }
  return Error{fmt::format("yaml: {}{}", at, f.message)};
}

// Text that any YAML reader takes as text when written plain: starts with a
// letter, "/" or "_", holds only a few safe characters, and is not one of the
// words that read as a boolean or null.
bool SafePlain(const std::string& s) {
  static const RE2 safe_re(R"([A-Za-z_/][A-Za-z0-9_./-]*( [A-Za-z0-9_./-]+)*)");
  if (!RE2::FullMatch(s, safe_re)) return false;
  return !yaml::IsBoolOrNullWord(s);
}

std::string NumberText(const nlohmann::json& v) {
  if (v.is_number_float()) {
    double d = v.get<double>();
    if (std::isnan(d)) return ".nan";
    if (std::isinf(d)) return d > 0 ? ".inf" : "-.inf";
  }
  return v.dump();  // floats keep a "." or an exponent, so they read back as floats
}

constexpr size_t kLongKey = 200;

void Emit(YAML::Emitter& out, const nlohmann::json& v) {
  switch (v.type()) {
    case nlohmann::json::value_t::null:
      out << YAML::Null;
      break;
    case nlohmann::json::value_t::boolean:
      out << (v.get<bool>() ? "true" : "false");
      break;
    case nlohmann::json::value_t::number_integer:
    case nlohmann::json::value_t::number_unsigned:
    case nlohmann::json::value_t::number_float:
      out << NumberText(v);
      break;
    case nlohmann::json::value_t::string: {
      const auto& s = v.get_ref<const std::string&>();
      if (SafePlain(s)) {
        out << s;
      } else {
        out << YAML::DoubleQuoted << s;
      }
      break;
    }
    case nlohmann::json::value_t::array:
      if (v.empty()) out << YAML::Flow;
      out << YAML::BeginSeq;
      for (const auto& item : v) Emit(out, item);
      out << YAML::EndSeq;
      break;
    case nlohmann::json::value_t::object:
      if (v.empty()) out << YAML::Flow;
      out << YAML::BeginMap;
      for (const auto& [k, item] : v.items()) {
        // A reader takes a key of more than 1024 characters only in the
        // explicit "? key" form; escapes can make a key written four times
        // its size, so long ones go that way well before the limit.
        if (k.size() > kLongKey) out << YAML::LongKey;
        out << YAML::Key;
        if (SafePlain(k)) {
          out << k;
        } else {
          out << YAML::DoubleQuoted << k;
        }
        out << YAML::Value;
        Emit(out, item);
      }
      out << YAML::EndMap;
      break;
    default:
      out << YAML::Null;
      break;
  }
}

}  // namespace

Result<nlohmann::json> DecodeYaml(std::string_view text) {
  auto got = yaml::Load(text, yaml::Scalars::kTyped);
  if (!got) return std::unexpected(Worded(got.error()));
  return std::move(*got);
}

Result<Document> DecodeYamlDocument(std::string_view text) {
  auto value = TRY(DecodeYaml(text));
  if (value.is_null()) return Document::object();
  if (!value.is_object()) {
    return Failf("yaml: the document is a {}, not a mapping of keys to values",
                 value.is_array() ? "list" : "single value");
  }
  return value;
}

Result<std::string> EncodeYaml(const nlohmann::json& value) {
  YAML::Emitter out;
  Emit(out, value);
  if (!out.good()) return Failf("unable to encode YAML: {}", out.GetLastError());
  std::string text = out.c_str();
  if (!text.empty() && text.back() != '\n') text += '\n';
  return text;
}

}  // namespace lumadm::migrate::config
