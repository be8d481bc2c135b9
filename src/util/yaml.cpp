/*
 * Load makes two passes over the first document: one counts parser events, then the text is parsed
 * again into nodes that a Reader walks recursively into JSON. The first pass bounds what is
 * written, the second what aliases expand to. Scalars go through Text, and typed reading then
 * tries null, boolean, integer and float in turn before settling on text. Exceeded limits and
 * yaml-cpp exceptions come back as a Fault.
 */
#include "util/yaml.h"

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <optional>
#include <sstream>
#include <vector>

#include <re2/re2.h>
#include <yaml-cpp/depthguard.h>
#include <yaml-cpp/eventhandler.h>
#include <yaml-cpp/yaml.h>

#include "util/strings.h"

namespace lumadm::yaml {

namespace {

// Counts the values a text writes down (map keys aside, an alias as one)
// without building them.
class ValueCounter : public YAML::EventHandler {
 public:
  // Thrown from inside the parser's callbacks to abandon the parse at once; it is no
  // YAML::Exception, so Load catches it separately.
  struct TooMany {};

  void OnDocumentStart(const YAML::Mark&) override {}
  void OnDocumentEnd() override {}
  void OnNull(const YAML::Mark&, YAML::anchor_t) override { Leaf(); }
  void OnAlias(const YAML::Mark&, YAML::anchor_t) override { Leaf(); }
  void OnScalar(const YAML::Mark&, const std::string&, YAML::anchor_t, const std::string&) override { Leaf(); }
  void OnSequenceStart(const YAML::Mark&, const std::string&, YAML::anchor_t, YAML::EmitterStyle::value) override {
    Open(false);
  }
  void OnSequenceEnd() override { Close(); }
  void OnMapStart(const YAML::Mark&, const std::string&, YAML::anchor_t, YAML::EmitterStyle::value) override {
    Open(true);
  }
  void OnMapEnd() override { Close(); }

 private:
  // One open collection. key_next is true while the next child of a map is a key; for sequences it
  // has no effect.
  struct Frame {
    bool map;
    bool key_next;
  };

  void Count() {
    // At the top level there is no frame, so the root counts. In {a: [1, 2]} the map, the list, 1
    // and 2 make four; the key a is left out.
    bool key = !frames_.empty() && frames_.back().map && frames_.back().key_next;
    if (!key && ++values_ > kMaxValues) throw TooMany{};
  }
  void Toggle() {
    if (!frames_.empty() && frames_.back().map) frames_.back().key_next = !frames_.back().key_next;
  }
  void Leaf() {
    Count();
    Toggle();
  }
  // The parent is toggled not here but in Close, once the child's frame is popped, so a whole
  // nested collection fills one key or value place.
  void Open(bool map) {
    Count();
    frames_.push_back({map, true});
  }
  void Close() {
    if (!frames_.empty()) frames_.pop_back();
    Toggle();
  }

  std::vector<Frame> frames_;
  size_t values_ = 0;
};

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
  // 010 gives 8. 08 matches the pattern as decimal digits but is read in base 8, where strtoull
  // stops at the 8; it is refused below and ParseFloat then makes it 8.0. A lone 0 stays decimal.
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
    // A negative magnitude may be one larger than the positive limit: for 9223372036854775808, 0 -
    // v wraps in unsigned arithmetic and the cast gives the lowest int64_t, with no signed
    // overflow.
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
  // The pattern keeps out what strtod alone would accept, such as inf, nan and 0x1p3.
  if (!RE2::FullMatch(text, float_re)) return std::nullopt;
  return nlohmann::json(std::strtod(text.c_str(), nullptr));
}

Fault FaultAt(Fault::Kind kind, const YAML::Mark& mark) {
  Fault f;
  f.kind = kind;
  // yaml-cpp marks count from 0 and a null mark holds -1, so only a real one is shifted to
  // 1-based.
  if (!mark.is_null()) {
    f.line = mark.line + 1;
    f.column = mark.column + 1;
  }
  return f;
}

}  // namespace

std::string Text(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    UTF8Char c = NextUTF8(text, i);
    // A U+FFFD written in the input is three bytes long, so size 1 singles out a malformed byte.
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

nlohmann::json ResolvePlainScalar(const std::string& text) {
  if (IsNullWord(text)) return nullptr;
  if (IsTrueWord(text)) return true;
  if (IsFalseWord(text)) return false;
  // Integers go first because 12 also fits the float pattern and would become 12.0.
  if (auto i = ParseInt(text)) return *i;
  if (auto f = ParseFloat(text)) return *f;
  return text;
}

bool IsBoolOrNullWord(std::string_view text) { return IsTrueWord(text) || IsFalseWord(text) || IsNullWord(text); }

std::expected<nlohmann::json, Fault> Reader::ToJson(const YAML::Node& node) {
  try {
    // Depth restarts at 0 for each call, while left_, seen_ and aliased_ carry over from earlier
    // ones.
    return convert(node, 0);
  } catch (const YAML::Exception& e) {
    Fault f = FaultAt(Fault::Kind::kSyntax, e.mark);
    f.message = e.msg;
    f.what = e.what();
    return std::unexpected(std::move(f));
  }
}

nlohmann::json Reader::scalar(const YAML::Node& node) const {
  std::string text = Text(node.Scalar());
  if (scalars_ == Scalars::kText) return text;
  const std::string& tag = node.Tag();
  // yaml-cpp tags a quoted scalar "!", which is how '12' stays text while plain 12 becomes a
  // number.
  if (tag == "!" || tag == "tag:yaml.org,2002:str") return text;
  return ResolvePlainScalar(text);
}

std::expected<nlohmann::json, Fault> Reader::convert(const YAML::Node& node, int depth) {
  // Checked before the decrement, so exactly kMaxValues nodes can convert and the next is refused.
  // Map keys do not go through convert and cost nothing.
  if (left_ == 0) {
    Fault f{.kind = Fault::Kind::kTooMany};
    f.aliased = aliased_;
    return std::unexpected(f);
  }
  if (node.IsMap() || node.IsSequence()) {
    auto mark = node.Mark();
    if (!seen_.emplace(mark.line, mark.column).second) aliased_ = true;
  }
  --left_;
  if (depth > kMaxDepth) return std::unexpected(FaultAt(Fault::Kind::kTooDeep, node.Mark()));
  switch (node.Type()) {
    case YAML::NodeType::Map: {
      nlohmann::json out = nlohmann::json::object();
      for (const auto& kv : node) {
        // yaml-cpp reads an empty key as null, spelled "null".
        if (!kv.first.IsScalar() && !kv.first.IsNull())
          return std::unexpected(FaultAt(Fault::Kind::kKeyNotText, kv.first.Mark()));
        std::string key = kv.first.IsNull() ? "null" : Text(kv.first.Scalar());
        auto value = convert(kv.second, depth + 1);
        if (!value) return value;
        // Keys that come out equal share one entry and the later value wins, as with an empty key
        // and a quoted "null".
        out[key] = std::move(*value);
      }
      return out;
    }
    case YAML::NodeType::Sequence: {
      nlohmann::json out = nlohmann::json::array();
      for (const auto& item : node) {
        auto value = convert(item, depth + 1);
        if (!value) return value;
        out.push_back(std::move(*value));
      }
      return out;
    }
    case YAML::NodeType::Scalar:
      return scalar(node);
    default:
      return nlohmann::json(nullptr);
  }
}

std::expected<nlohmann::json, Fault> Load(std::string_view text, Scalars scalars) {
  YAML::Node root;
  try {
    std::string owned(text);
    std::istringstream in(owned);
    YAML::Parser parser(in);
    ValueCounter counter;
    // An alias counts once here, so a short document of nested aliases can pass; the reader's own
    // budget stops it later.
    parser.HandleNextDocument(counter);
    root = YAML::Load(owned);
  } catch (const ValueCounter::TooMany&) {
    return std::unexpected(Fault{.kind = Fault::Kind::kTooMany});
  } catch (const YAML::DeepRecursion& e) {
    // DeepRecursion is itself a YAML::Exception, so this handler must stand before the general one
    // to be reached.
    Fault f = FaultAt(Fault::Kind::kNestedParse, e.mark);
    f.depth = static_cast<int>(e.depth());
    f.message = e.msg;
    f.what = e.what();
    return std::unexpected(std::move(f));
  } catch (const YAML::Exception& e) {
    Fault f = FaultAt(Fault::Kind::kSyntax, e.mark);
    f.message = e.msg;
    f.what = e.what();
    return std::unexpected(std::move(f));
  }
  Reader reader(scalars);
  return reader.ToJson(root);
}

}  // namespace lumadm::yaml
