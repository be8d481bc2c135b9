/*
 * Checks names against the DNS label rules and boils free text down to names and label values. The
 * two cleaners keep each run of text that matches a pattern and join the runs, so characters that
 * do not fit drop out. The RE2 patterns are built once, on first use, and never destroyed.
 */
#include "util/names.h"

#include <algorithm>
#include <cctype>

#include <re2/re2.h>

#include "util/strings.h"

namespace lumadm {
namespace {

const RE2& dnsLabel() {
  static const RE2* re = new RE2("[a-z]([-a-z0-9]*[a-z0-9])?");
  return *re;
}

// The outer ? lets the empty string match, which is why joinMatches has to step over empty
// matches.
const RE2& labelValue() {
  static const RE2* re = new RE2("(([A-Za-z0-9][-A-Za-z0-9_.]*)?[A-Za-z0-9])?");
  return *re;
}

// Concatenates every leftmost match of re in text, left to right.
std::string joinMatches(const RE2& re, std::string_view text) {
  std::string out;
  size_t pos = 0;
  while (pos <= text.size()) {
    re2::StringPiece match;
    if (!re.Match(re2::StringPiece(text.data(), text.size()), pos, text.size(), RE2::UNANCHORED, &match, 1)) break;
    out.append(match.data(), match.size());
    size_t end = static_cast<size_t>(match.data() - text.data()) + match.size();
    // An empty match moves on by one character.
    pos = match.empty() ? end + 1 : end;
  }
  return out;
}

}  // namespace

bool IsDNS1035Label(std::string_view text) {
  return !text.empty() && text.size() <= 63 && RE2::FullMatch(re2::StringPiece(text.data(), text.size()), dnsLabel());
}

Result<> CheckDNS1123Label(std::string_view what, std::string_view value) {
  static const RE2* label = new RE2("[a-z0-9]([-a-z0-9]*[a-z0-9])?");
  std::string shown = EscapeControls(value);
  if (value.empty()) return Failf("{} must not be empty", what);
  if (value.size() > 63) return Failf("invalid {} \"{}\": must be no more than 63 characters", what, shown);
  if (!RE2::FullMatch(re2::StringPiece(value.data(), value.size()), *label)) {
    return Failf(
        "invalid {} \"{}\": a lowercase RFC 1123 label must consist of lower case alphanumeric characters or '-', "
        "and must start and end with an alphanumeric character (e.g. 'my-name',  or '123-abc', regex used for "
        "validation is '[a-z0-9]([-a-z0-9]*[a-z0-9])?')",
        what, shown);
  }
  return {};
}

std::string DNSSafeName(std::string_view text) {
  if (IsDNS1035Label(text)) return std::string(text);
  std::string lowered(text);
  for (char& c : lowered) {
    // The cast matters: tolower on a negative char is undefined behaviour.
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (c == '_') c = '-';
  }
  // Prod_East is lowered to prod-east and matches whole; 1a_b- gives a-b, since a run starts with
  // a letter and ends with a letter or digit. Digits alone give an empty string.
  return joinMatches(dnsLabel(), lowered);
}

std::string LabelSafeValue(std::string_view text) {
  std::string compact(text);
  // Spaces go first so that "a - b" becomes a-b; left in, they would split it and the lone dash
  // would be lost.
  compact.erase(std::remove(compact.begin(), compact.end(), ' '), compact.end());
  return joinMatches(labelValue(), compact);
}

}  // namespace lumadm
