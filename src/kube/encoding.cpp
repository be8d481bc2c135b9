/*
 * Turns YAML text into JSON while bounding how much memory and depth a text can cost. LoadYaml
 * first runs the parser with ValueCounter, which builds nothing, then loads the nodes, and last
 * has YamlReader convert them. The second bound, in convert, is needed because an alias counts as
 * one value in the text but is written out in full in the JSON.
 */
#include "kube/encoding.h"

#include <yaml-cpp/depthguard.h>
#include <yaml-cpp/eventhandler.h>
#include <yaml-cpp/yaml.h>

#include <sstream>
#include <vector>

#include "util/strings.h"

namespace lumadm::kube {

namespace {

// Counts the values a text writes down (map keys aside, an alias as one)
// without building them: yaml-cpp's nodes cost a few hundred bytes each, so a
// text of a few MiB could otherwise take gigabytes before any bound applies.
class ValueCounter : public YAML::EventHandler {
 public:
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
  // One open map or sequence; key_next has a meaning only for maps, where keys and values take
  // turns.
  struct Frame {
    bool map;
    bool key_next;
  };

  // In "a: [1, 2]" the map, the sequence, 1 and 2 count and the key does not, giving 4.
  void Count() {
    bool key = !frames_.empty() && frames_.back().map && frames_.back().key_next;
    if (!key && ++values_ > kMaxYamlValues) throw TooMany{};
  }
  void Toggle() {
    if (!frames_.empty() && frames_.back().map) frames_.back().key_next = !frames_.back().key_next;
  }
  void Leaf() {
    Count();
    Toggle();
  }
  void Open(bool map) {
    Count();
    frames_.push_back({map, true});
  }
  // The pop comes first, so the toggle applies to the parent, for which the whole collection was
  // one key or one value.
  void Close() {
    if (!frames_.empty()) frames_.pop_back();
    Toggle();
  }

  std::vector<Frame> frames_;
  size_t values_ = 0;
};

}  // namespace

Result<nlohmann::json> YamlReader::ToJson(const YAML::Node& node, std::string_view what) {
  return convert(node, what, 0);
}

Result<nlohmann::json> YamlReader::convert(const YAML::Node& node, std::string_view what, int depth) {
  if (left_ == 0) {
    if (aliased_) return Failf("{} expands to more than {} values (excessive aliasing)", what, kMaxYamlValues);
    return Failf("{} holds more than {} values", what, kMaxYamlValues);
  }
  if (node.IsMap() || node.IsSequence()) {
    auto mark = node.Mark();
    // Meeting a collection again at the same position means an alias led back to it. This affects
    // only the wording of the error above.
    if (!seen_.emplace(mark.line, mark.column).second) aliased_ = true;
  }
  --left_;
  if (depth > kMaxYamlDepth) return Failf("{} is nested more than {} levels deep", what, kMaxYamlDepth);
  switch (node.Type()) {
    case YAML::NodeType::Map: {
      nlohmann::json out = nlohmann::json::object();
      for (const auto& kv : node) {
        // yaml-cpp reads an empty key as null, spelled "null".
        if (!kv.first.IsScalar() && !kv.first.IsNull())
          return Failf("{}: line {}: a key is not text", what, kv.first.Mark().line + 1);
        std::string key = kv.first.IsNull() ? "null" : kv.first.Scalar();
        // Assigning by key means that of two entries with the same text the later one stays.
        out[ToValidUTF8(key)] = TRY(convert(kv.second, what, depth + 1));
      }
      return out;
    }
    case YAML::NodeType::Sequence: {
      nlohmann::json out = nlohmann::json::array();
      for (const auto& item : node) out.push_back(TRY(convert(item, what, depth + 1)));
      return out;
    }
    case YAML::NodeType::Scalar:
      // Scalars stay text whatever they look like: 15 becomes "15" and true becomes "true".
      return nlohmann::json(ToValidUTF8(node.Scalar()));
    default:
      return nlohmann::json(nullptr);
  }
}

Result<nlohmann::json> LoadYaml(const std::string& text, std::string_view what) {
  YAML::Node root;
  try {
    std::istringstream in(text);
    YAML::Parser parser(in);
    ValueCounter counter;
    // Must come before Load, which builds the nodes the count is there to limit.
    parser.HandleNextDocument(counter);
    root = YAML::Load(text);
  } catch (const ValueCounter::TooMany&) {
    return Failf("{} holds more than {} values", what, kMaxYamlValues);
  } catch (const YAML::DeepRecursion& e) {
    // This handler stands before the general one because DeepRecursion is itself a
    // YAML::Exception. Marks count lines from 0, hence the + 1.
    return Failf("{} is not valid YAML: yaml: line {}: nested too deeply ({} levels)", what, e.mark.line + 1,
                 e.depth());
  } catch (const YAML::Exception& e) {
    return Failf("{} is not valid YAML: {}", what, e.what());
  }
  YamlReader reader;
  return reader.ToJson(root, what);
}

}  // namespace lumadm::kube
