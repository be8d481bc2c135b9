#include "migrate/config/yaml_doc.h"

#include "util/strings.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <optional>

#include <re2/re2.h>
#include <yaml-cpp/yaml.h>

namespace lumadm::migrate::config {

namespace {

// Aliases can make a small text expand enormously; stop well before that hurts.
constexpr size_t kMaxNodes = 200'000;
constexpr int kMaxDepth = 500;

bool OneOf(std::string_view s, std::initializer_list<std::string_view> words) {
  for (auto w : words) {
    if (s == w) return true;
  }
  return false;
}

bool IsTrueWord(std::string_view s) {
  return OneOf(s, {"y", "Y", "yes", "Yes", "YES", "true", "True", "TRUE", "on", "On", "ON"});
}
bool IsFalseWord(std::string_view s) {
  return OneOf(s, {"n", "N", "no", "No", "NO", "false", "False", "FALSE", "off", "Off", "OFF"});
}
bool IsNullWord(std::string_view s) { return OneOf(s, {"", "~", "null", "Null", "NULL"}); }

// Integers in the usual notations: decimal, 0x hex, 0o or leading-zero octal, 0b binary.
std::optional<nlohmann::json> ParseInt(const std::string& text) {
  static const RE2 int_re(R"([-+]?(0[xX][0-9a-fA-F]+|0[oO]?[0-7]+|0[bB][01]+|[0-9]+))");
  if (!RE2::FullMatch(text, int_re)) return std::nullopt;
  std::string_view s = text;
  bool negative = false;
  if (s[0] == '+' || s[0] == '-') {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  int base = 10;
  if (s.size() > 1 && s[0] == '0') {
    char p = s[1];
    if (p == 'x' || p == 'X') base = 16, s.remove_prefix(2);
    else if (p == 'b' || p == 'B') base = 2, s.remove_prefix(2);
    else if (p == 'o' || p == 'O') base = 8, s.remove_prefix(2);
    else base = 8, s.remove_prefix(1);
  }
  std::string digits(s);
  errno = 0;
  char* end = nullptr;
  unsigned long long v = std::strtoull(digits.c_str(), &end, base);
  if (errno == ERANGE || end == digits.c_str() || *end != '\0') return std::nullopt;
  if (negative) {
    if (v > static_cast<unsigned long long>(std::numeric_limits<int64_t>::max()) + 1) return std::nullopt;
    return nlohmann::json(static_cast<int64_t>(0 - v));
  }
  if (v > static_cast<unsigned long long>(std::numeric_limits<int64_t>::max())) {
    return nlohmann::json(static_cast<uint64_t>(v));
  }
  return nlohmann::json(static_cast<int64_t>(v));
}

std::optional<nlohmann::json> ParseFloat(const std::string& text) {
  static const RE2 float_re(R"([-+]?(\.[0-9]+|[0-9]+(\.[0-9]*)?)([eE][-+]?[0-9]+)?)");
  if (OneOf(text, {".nan", ".NaN", ".NAN"})) return nlohmann::json(std::numeric_limits<double>::quiet_NaN());
  if (OneOf(text, {".inf", ".Inf", ".INF", "+.inf", "+.Inf", "+.INF"})) {
    return nlohmann::json(std::numeric_limits<double>::infinity());
  }
  if (OneOf(text, {"-.inf", "-.Inf", "-.INF"})) return nlohmann::json(-std::numeric_limits<double>::infinity());
  if (!RE2::FullMatch(text, float_re)) return std::nullopt;
  return nlohmann::json(std::strtod(text.c_str(), nullptr));
}

struct Converter {
  size_t nodes = 0;

  Result<nlohmann::json> Convert(const YAML::Node& node, int depth) {
    if (++nodes > kMaxNodes) return Fail("the document is too large (more than 200000 values after expanding aliases)");
    if (depth > kMaxDepth) return Fail("the document is nested too deeply");
    switch (node.Type()) {
      case YAML::NodeType::Undefined:
      case YAML::NodeType::Null:
        return nlohmann::json(nullptr);
      case YAML::NodeType::Scalar:
        return Scalar(node);
      case YAML::NodeType::Sequence: {
        auto out = nlohmann::json::array();
        for (const auto& item : node) out.push_back(TRY(Convert(item, depth + 1)));
        return out;
      }
      case YAML::NodeType::Map: {
        auto out = nlohmann::json::object();
        for (const auto& kv : node) {
          auto key = YamlText(TRY(KeyText(kv.first)));
          out[key] = TRY(Convert(kv.second, depth + 1));
        }
        return out;
      }
    }
    return nlohmann::json(nullptr);
  }

  // Stored copies are JSON, which needs UTF-8: a Latin-1 byte becomes U+FFFD.
  // So do the noncharacters (U+FDD0 to U+FDEF, and the last two of every
  // plane, which a UTF-16 or UTF-32 file can hold): the writer turns them
  // into U+FFFD, so a value read must not hold them or it would change when
  // a stored copy is written and read again.
  static std::string YamlText(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size();) {
      UTF8Char c = NextUTF8(text, i);
      bool malformed = c.code_point == U'\uFFFD' && c.size == 1;
      bool noncharacter = (c.code_point >= 0xFDD0 && c.code_point <= 0xFDEF) || (c.code_point & 0xFFFE) == 0xFFFE;
      if (malformed || noncharacter)
        out += "\xEF\xBF\xBD";
      else
        out.append(text, i, c.size);
      i += c.size;
    }
    return out;
  }

  static nlohmann::json Scalar(const YAML::Node& node) {
    const std::string& tag = node.Tag();
    const std::string text = YamlText(node.Scalar());
    if (tag == "!" || tag == "tag:yaml.org,2002:str") return text;
    return ResolvePlainScalar(text);
  }

  // Keys become text; a key that is itself a list or a map cannot.
  static Result<std::string> KeyText(const YAML::Node& key) {
    if (key.IsNull()) return std::string("null");
    if (!key.IsScalar()) return Fail("a mapping key is a list or a mapping, not text");
    return key.Scalar();
  }
};

std::string Position(const YAML::Mark& mark) {
  if (mark.is_null()) return "";
  return fmt::format("line {}, column {}: ", mark.line + 1, mark.column + 1);
}

// Text that any YAML reader takes as text when written plain: starts with a
// letter, "/" or "_", holds only a few safe characters, and is not one of the
// words that read as a boolean or null.
bool SafePlain(const std::string& s) {
  static const RE2 safe_re(R"([A-Za-z_/][A-Za-z0-9_./-]*( [A-Za-z0-9_./-]+)*)");
  if (!RE2::FullMatch(s, safe_re)) return false;
  return !IsTrueWord(s) && !IsFalseWord(s) && !IsNullWord(s);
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

nlohmann::json ResolvePlainScalar(const std::string& text) {
  if (IsNullWord(text)) return nullptr;
  if (IsTrueWord(text)) return true;
  if (IsFalseWord(text)) return false;
  if (auto i = ParseInt(text)) return *i;
  if (auto f = ParseFloat(text)) return *f;
  return text;
}

Result<nlohmann::json> DecodeYaml(std::string_view text) {
  YAML::Node root;
  try {
    root = YAML::Load(std::string(text));
  } catch (const YAML::Exception& e) {
    return Failf("yaml: {}{}", Position(e.mark), e.msg);
  } catch (const std::exception& e) {
    return Failf("yaml: {}", e.what());
  }
  try {
    Converter c;
    return c.Convert(root, 0);
  } catch (const YAML::Exception& e) {
    return Failf("yaml: {}{}", Position(e.mark), e.msg);
  }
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
