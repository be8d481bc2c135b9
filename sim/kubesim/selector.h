// Label and field selectors in the query-string syntax of the API.
#pragma once

#include <map>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "util/error.h"

namespace lumadm::kubesim {

class LabelSelector {
 public:
  // Parses "a", "!a", "a=b", "a==b", "a!=b", "a in (x,y)", "a notin (x)",
  // joined by commas (AND). An empty text selects everything.
  static Result<LabelSelector> Parse(const std::string& text);

  bool Matches(const std::map<std::string, std::string>& labels) const;
  bool Matches(const nlohmann::json& object) const;  // reads metadata.labels
  bool Empty() const { return reqs_.empty(); }

 private:
  enum class Op { Exists, NotExists, In, NotIn };
  struct Requirement {
    std::string key;
    Op op;
    std::vector<std::string> values;
  };
  std::vector<Requirement> reqs_;
};

// Field selectors: metadata.name and metadata.namespace with =, == and !=,
// plus a few per-kind fields (status.phase, spec.nodeName, type).
class FieldSelector {
 public:
  static Result<FieldSelector> Parse(const std::string& text);
  bool Matches(const nlohmann::json& object) const;
  bool Empty() const { return reqs_.empty(); }

 private:
  struct Requirement {
    std::string field;
    bool equal;
    std::string value;
  };
  std::vector<Requirement> reqs_;
};

}  // namespace lumadm::kubesim
