/*
 * Parses label and field selectors into lists of requirements and tests objects against them. Both
 * Parse functions stop at the first error and return it with a message in the API server's style,
 * so a selector that exists is well formed. Both Matches functions walk the list and fail at the
 * first requirement that does not hold, which makes the list an AND and lets an empty one match
 * everything. Label selectors go through a small lexer because they have set syntax with commas
 * inside parentheses; field selectors are simply split at commas.
 */
#include "sim/kubesim/selector.h"

#include <algorithm>
#include <cctype>
#include <cstring>

namespace lumadm::kubesim {

namespace {

// Accepts "name" or "prefix/name". The split is at the first slash, so in "a/b/c" the name is
// "b/c" and the second slash fails the character check. The prefix allows lower case only, while
// the name may mix cases and use underscores.
bool ValidLabelKey(const std::string& key) {
  if (key.empty()) return false;
  std::string name = key;
  auto slash = key.find('/');
  if (slash != std::string::npos) {
    std::string prefix = key.substr(0, slash);
    name = key.substr(slash + 1);
    if (prefix.empty() || prefix.size() > 253) return false;
    for (char c : prefix)
      if (!(std::islower(static_cast<unsigned char>(c)) || std::isdigit(static_cast<unsigned char>(c)) || c == '-' ||
            c == '.'))
        return false;
  }
  if (name.empty() || name.size() > 63) return false;
  if (!std::isalnum(static_cast<unsigned char>(name.front())) || !std::isalnum(static_cast<unsigned char>(name.back())))
    return false;
  for (char c : name)
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_' || c == '.')) return false;
  return true;
}

bool ValidLabelValue(const std::string& v) {
  // An empty value is legal, so "app=" parses and asks for a label that is present but empty.
  if (v.empty()) return true;
  if (v.size() > 63) return false;
  if (!std::isalnum(static_cast<unsigned char>(v.front())) || !std::isalnum(static_cast<unsigned char>(v.back())))
    return false;
  for (char c : v)
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_' || c == '.')) return false;
  return true;
}

// A small tokenizer over the selector text.
struct Lexer {
  // Refers to the caller's text without copying it, so the text must outlive the lexer. The
  // position i never passes the end, which PeekStr needs because compare throws for a start beyond
  // it.
  const std::string& s;
  size_t i = 0;
  void SkipSpace() {
    while (i < s.size() && std::isspace(static_cast<unsigned char>(s[i]))) ++i;
  }
  bool AtEnd() {
    SkipSpace();
    return i >= s.size();
  }
  // The peeks skip white space but consume nothing else; the caller moves i past what it has
  // recognised.
  bool Peek(char c) {
    SkipSpace();
    return i < s.size() && s[i] == c;
  }
  bool PeekStr(const char* t) {
    SkipSpace();
    return s.compare(i, std::strlen(t), t) == 0;
  }
  // An identifier or value: anything up to white space or a delimiter.
  std::string Word() {
    // Returns an empty string when the next character is a delimiter. Callers rely on the key and
    // value checks to accept or refuse that.
    SkipSpace();
    size_t start = i;
    while (i < s.size() && !std::isspace(static_cast<unsigned char>(s[i])) && s[i] != ',' && s[i] != '(' &&
           s[i] != ')' && s[i] != '=' && s[i] != '!')
      ++i;
    return s.substr(start, i - start);
  }
};

}  // namespace

Result<LabelSelector> LabelSelector::Parse(const std::string& text) {
  LabelSelector sel;
  Lexer lx{text};
  // Each message ends with the whole selector text, so the caller can see which one failed.
  auto bad = [&](const std::string& why) {
    return Failf("unable to parse requirement: {}: {}", why, text);
  };
  if (lx.AtEnd()) return sel;
  while (true) {
    Requirement r;
    if (lx.Peek('!')) {
      ++lx.i;
      r.key = lx.Word();
      r.op = Op::NotExists;
    } else {
      r.key = lx.Word();
      // A key followed by the end or a comma is a bare existence test.
      if (lx.AtEnd() || lx.Peek(',')) {
        r.op = Op::Exists;
      } else if (lx.PeekStr("==") || lx.PeekStr("=") || lx.PeekStr("!=")) {
        bool neq = lx.PeekStr("!=");
        // A single "=" also matches the start of "==", so the longer form is looked for again to
        // decide how far to move: "a==b" skips two characters, "a=b" one.
        lx.i += (neq || lx.PeekStr("==")) ? 2 : 1;
        std::string v = lx.Word();
        if (!ValidLabelValue(v)) return bad("invalid label value: \"" + v + "\"");
        r.op = neq ? Op::NotIn : Op::In;
        // Equality is stored as a set of one, so Matches needs no cases of its own for = and !=.
        r.values = {v};
      } else {
        std::string op = lx.Word();
        if (op != "in" && op != "notin") return bad("found '" + op + "', expected: in, notin, =, ==, !=, gt, lt");
        r.op = op == "in" ? Op::In : Op::NotIn;
        if (!lx.Peek('(')) return bad("found '" + lx.s.substr(lx.i, 1) + "', expected: '('");
        ++lx.i;
        if (lx.Peek(')')) return bad("for 'in', 'notin' operators, values set can't be empty");
        // Reads at least one value. An empty place counts as an empty value: "a in (x,)" yields
        // "x" and "".
        while (true) {
          std::string v = lx.Word();
          if (!ValidLabelValue(v)) return bad("invalid label value: \"" + v + "\"");
          r.values.push_back(v);
          if (lx.Peek(',')) {
            ++lx.i;
            continue;
          }
          if (lx.Peek(')')) {
            ++lx.i;
            break;
          }
          return bad("expected ')' or ','");
        }
        if (r.values.empty()) return bad("for 'in', 'notin' operators, values set can't be empty");
      }
    }
    // Checked once here for every form of requirement. It also catches an empty key, as in "=b" or
    // a lone "!".
    if (!ValidLabelKey(r.key)) return bad("invalid label key \"" + r.key + "\"");
    sel.reqs_.push_back(std::move(r));
    if (lx.AtEnd()) break;
    if (!lx.Peek(',')) return bad("found '" + lx.s.substr(lx.i, 1) + "', expected: ',' or 'end of string'");
    ++lx.i;
    // A comma promises another requirement, so "a=b," is an error instead of ending quietly.
    if (lx.AtEnd()) return bad("found 'end of string', expected: identifier");
  }
  return sel;
}

bool LabelSelector::Matches(const std::map<std::string, std::string>& labels) const {
  for (const auto& r : reqs_) {
    auto it = labels.find(r.key);
    bool has = it != labels.end();
    switch (r.op) {
      case Op::Exists:
        if (!has) return false;
        break;
      case Op::NotExists:
        if (has) return false;
        break;
      case Op::In:
        if (!has || std::find(r.values.begin(), r.values.end(), it->second) == r.values.end()) return false;
        break;
      case Op::NotIn:
        // An object without the key passes, so "app!=db" also selects objects that have no app
        // label.
        if (has && std::find(r.values.begin(), r.values.end(), it->second) != r.values.end()) return false;
        break;
    }
  }
  return true;
}

bool LabelSelector::Matches(const nlohmann::json& object) const {
  std::map<std::string, std::string> labels;
  // Each level is tested before it is indexed, because operator[] on a const json must not be
  // given an absent key. Labels that are not strings are left out and so count as absent.
  if (object.contains("metadata") && object["metadata"].contains("labels") && object["metadata"]["labels"].is_object())
    for (auto& [k, v] : object["metadata"]["labels"].items())
      if (v.is_string()) labels[k] = v.get<std::string>();
  return Matches(labels);
}

Result<FieldSelector> FieldSelector::Parse(const std::string& text) {
  FieldSelector sel;
  size_t start = 0;
  if (text.find_first_not_of(" ") == std::string::npos) return sel;
  // The bound includes the end of the text, so that the empty part after a trailing comma is still
  // examined and refused.
  while (start <= text.size()) {
    size_t comma = text.find(',', start);
    std::string part = text.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
    Requirement r;
    size_t pos;
    // The order of the tests matters: "a!=b" and "a==b" both contain "=", and trying that first
    // would leave part of the operator in the field or the value.
    if ((pos = part.find("!=")) != std::string::npos) {
      r.equal = false;
      r.field = part.substr(0, pos);
      r.value = part.substr(pos + 2);
    } else if ((pos = part.find("==")) != std::string::npos) {
      r.equal = true;
      r.field = part.substr(0, pos);
      r.value = part.substr(pos + 2);
    } else if ((pos = part.find('=')) != std::string::npos) {
      r.equal = true;
      r.field = part.substr(0, pos);
      r.value = part.substr(pos + 1);
    } else {
      return Failf("invalid selector: '{}'; can't understand '{}'", text, part);
    }
    auto trim = [](std::string s) {
      // For a string of spaces only, the first erase removes everything and the second then works
      // from position 0, so the result is empty.
      s.erase(0, s.find_first_not_of(' '));
      s.erase(s.find_last_not_of(' ') + 1);
      return s;
    };
    r.field = trim(r.field);
    r.value = trim(r.value);
    static const char* kKnown[] = {"metadata.name", "metadata.namespace", "status.phase", "spec.nodeName", "type",
                                   "involvedObject.name", "involvedObject.kind", "involvedObject.namespace"};
    if (std::find_if(std::begin(kKnown), std::end(kKnown), [&](const char* k) { return r.field == k; }) ==
        std::end(kKnown))
      return Failf("\"{}\" is not a known field selector: only \"metadata.name\", \"metadata.namespace\"", r.field);
    sel.reqs_.push_back(std::move(r));
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  return sel;
}

bool FieldSelector::Matches(const nlohmann::json& object) const {
  for (const auto& r : reqs_) {
    // Follows the dotted path one segment at a time: "metadata.name" steps into metadata and then
    // into name.
    const nlohmann::json* cur = &object;
    size_t start = 0;
    std::string value;
    bool found = true;
    while (true) {
      size_t dot = r.field.find('.', start);
      std::string seg = r.field.substr(start, dot == std::string::npos ? std::string::npos : dot - start);
      if (!cur->is_object() || !cur->contains(seg)) {
        found = false;
        break;
      }
      cur = &(*cur)[seg];
      if (dot == std::string::npos) break;
      start = dot + 1;
    }
    // An absent or non-string field compares as the empty string. So "spec.nodeName=" selects
    // objects with no node, and "status.phase!=Running" also selects those with no phase.
    if (found && cur->is_string()) value = cur->get<std::string>();
    if ((value == r.value) != r.equal) return false;
  }
  return true;
}

}  // namespace lumadm::kubesim
