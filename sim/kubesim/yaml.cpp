/*
 * Turns YAML text into a list of JSON objects. ParseYamlDocuments loads the documents and walks
 * each tree through the recursive ToJson, which leaves it to Scalar to pick the JSON type of a
 * single value. A yaml-cpp exception from any depth is caught in ParseYamlDocuments and becomes a
 * failed Result, so no partial list is returned.
 */
#include "sim/kubesim/yaml.h"

#include <regex>

#include <yaml-cpp/yaml.h>

namespace lumadm::kubesim {

namespace {

using json = nlohmann::json;

json Scalar(const YAML::Node& n) {
  const std::string& s = n.Scalar();
  if (n.Tag() == "!" || n.Tag() == "tag:yaml.org,2002:str") return s;  // quoted
  // yaml-cpp tags a plain scalar with "?", and just these get a type: an unquoted 80 becomes a
  // number, a quoted one stays text.
  if (n.Tag() == "?" || n.Tag().empty()) {
    if (s.empty() || s == "~" || s == "null" || s == "Null" || s == "NULL") return nullptr;
    if (s == "true" || s == "True" || s == "TRUE") return true;
    if (s == "false" || s == "False" || s == "FALSE") return false;
    static const std::regex kInt("[-+]?[0-9]+");
    static const std::regex kFloat("[-+]?(\\.[0-9]+|[0-9]+(\\.[0-9]*)?)([eE][-+]?[0-9]+)?");
    // Tried before kFloat, which matches whole numbers too. 007 becomes 7; a value beyond 64 bits
    // makes stoll throw and stays text.
    if (std::regex_match(s, kInt)) {
      try {
        return std::stoll(s);
      } catch (...) {
        return s;
      }
    }
    if (std::regex_match(s, kFloat)) {
      try {
        return std::stod(s);
      } catch (...) {
        return s;
      }
    }
  }
  return s;
}

json ToJson(const YAML::Node& n) {
  switch (n.Type()) {
    case YAML::NodeType::Null:
    case YAML::NodeType::Undefined:
      return nullptr;
    case YAML::NodeType::Scalar:
      return Scalar(n);
    case YAML::NodeType::Sequence: {
      json a = json::array();
      for (const auto& e : n) a.push_back(ToJson(e));
      return a;
    }
    case YAML::NodeType::Map: {
      json o = json::object();
      for (const auto& kv : n) o[kv.first.as<std::string>()] = ToJson(kv.second);
      return o;
    }
  }
  return nullptr;
}

}  // namespace

Result<std::vector<json>> ParseYamlDocuments(const std::string& text) {
  std::vector<json> out;
  try {
    for (const auto& doc : YAML::LoadAll(text)) {
      json j = ToJson(doc);
      if (j.is_null()) continue;
      if (!j.is_object()) return Fail("a YAML document is not a mapping");
      // One level only: a List inside items is pushed as it stands.
      if (j.value("kind", "") == "List" && j.contains("items") && j["items"].is_array()) {
        for (auto& item : j["items"]) out.push_back(item);
      } else {
        out.push_back(std::move(j));
      }
    }
  } catch (const YAML::Exception& e) {
    return Failf("invalid YAML: {}", e.what());
  }
  return out;
}

}  // namespace lumadm::kubesim
