// YAML read into JSON values, within one set of bounds: the one walker of
// every YAML text lumadm reads (kubeconfig extensions, chart indexes,
// configuration documents). A few hundred bytes of aliases can stand for
// billions of values, and yaml-cpp's nodes cost a few hundred bytes each, so
// a text's values are counted before any node is built and a conversion
// stops at the same bound. Each reader words the faults in its own voice.
#pragma once

#include <cstddef>
#include <expected>
#include <set>
#include <string>
#include <string_view>
#include <utility>

#include <nlohmann/json.hpp>

namespace YAML {
class Node;
}

namespace lumadm::yaml {

inline constexpr size_t kMaxValues = 200'000;
inline constexpr int kMaxDepth = 500;

// How scalars read: all as text (kubeconfig extensions, chart indexes keep
// what was written), or with YAML's types as Kubernetes tooling reads them
// (plain true/123/~ are a boolean, a number, null; quoted scalars are text).
enum class Scalars { kText, kTyped };

// Why a text or a node was refused.
struct Fault {
  enum class Kind {
    kSyntax,     // not YAML: `message` is the parser's, `what` its full text
    kNestedParse,  // nested deeper than the parser goes (`depth` levels)
    kTooMany,    // more than kMaxValues values; `aliased` when aliases made them
    kTooDeep,    // converted values nested more than kMaxDepth levels
    kKeyNotText, // a mapping key that is a list or a mapping
  };
  Kind kind = Kind::kSyntax;
  bool aliased = false;
  int line = 0;    // 1-based; 0 when unknown
  int column = 0;  // 1-based; 0 when unknown
  int depth = 0;
  std::string message;
  std::string what;
};

// Converts nodes within one budget of values shared by every conversion made
// through one reader, so aliases cannot multiply what a document stands for
// across its parts either.
class Reader {
 public:
  explicit Reader(Scalars scalars) : scalars_(scalars) {}
  std::expected<nlohmann::json, Fault> ToJson(const YAML::Node& node);

 private:
  std::expected<nlohmann::json, Fault> convert(const YAML::Node& node, int depth);
  nlohmann::json scalar(const YAML::Node& node) const;

  Scalars scalars_;
  size_t left_ = kMaxValues;
  // Where the collections seen so far start: an alias is the same node again,
  // so a second visit of one place means the values are being multiplied.
  std::set<std::pair<int, int>> seen_;
  bool aliased_ = false;
};

// The first document of `text` as JSON; an empty document is null. Its
// values (map keys aside, an alias as one) are counted before it is built.
std::expected<nlohmann::json, Fault> Load(std::string_view text, Scalars scalars);

// Text as a JSON string holds it: valid UTF-8, a malformed byte and the
// noncharacters (U+FDD0 to U+FDEF, the last two of every plane, which a
// UTF-16 or UTF-32 file can hold) as U+FFFD, so a value read does not change
// when it is written and read again.
std::string Text(std::string_view text);

// The type a plain (unquoted) scalar reads as.
nlohmann::json ResolvePlainScalar(const std::string& text);

// Whether a plain scalar reads as a boolean or null (so text spelled so must
// be quoted when written).
bool IsBoolOrNullWord(std::string_view text);

}  // namespace lumadm::yaml
