/*
 * Parses version text into numbers and pre-release identifiers, and orders the results.
 * ParseVersion strips the text from the outside in: the leading v, then the build part, then the
 * pre-release, leaving one to three numbers. Compare relies on what ParseVersion refused, above
 * all numeric identifiers with leading zeros.
 */
#include "helm/semver.h"

#include <charconv>

#include "util/strings.h"

namespace lumadm::helm {

namespace {

bool AllDigits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

bool ValidIdentifier(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s)
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '-')) return false;
  return true;
}

std::optional<uint64_t> Number(std::string_view s) {
  if (!AllDigits(s)) return std::nullopt;
  // Leading zeros are refused, as the strict form of the grammar does.
  if (s.size() > 1 && s[0] == '0') return std::nullopt;
  uint64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // A number too large for 64 bits makes from_chars report an error, so it is refused rather than
  // wrapped.
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

}  // namespace

std::optional<Version> ParseVersion(std::string_view text) {
  Version v;
  v.original = std::string(text);
  std::string_view s = text;
  if (!s.empty() && (s[0] == 'v' || s[0] == 'V')) s.remove_prefix(1);
  // The build part goes first because it may itself contain '-': in "1.2.3+b-2" a search for the
  // dash would otherwise find a pre-release.
  if (auto plus = s.find('+'); plus != std::string_view::npos) {
    std::string_view build = s.substr(plus + 1);
    for (const auto& id : Split(build, "."))
      if (!ValidIdentifier(id)) return std::nullopt;
    s = s.substr(0, plus);
  }
  if (auto dash = s.find('-'); dash != std::string_view::npos) {
    for (const auto& id : Split(s.substr(dash + 1), ".")) {
      if (!ValidIdentifier(id)) return std::nullopt;
      if (AllDigits(id) && id.size() > 1 && id[0] == '0') return std::nullopt;
      v.prerelease.push_back(id);
    }
    s = s.substr(0, dash);
  }
  auto parts = Split(s, ".");
  if (parts.empty() || parts.size() > 3) return std::nullopt;
  uint64_t* fields[] = {&v.major, &v.minor, &v.patch};
  // Fields without a part keep their zero, so "1.2" equals "1.2.0".
  for (size_t i = 0; i < parts.size(); ++i) {
    auto n = Number(parts[i]);
    if (!n) return std::nullopt;
    *fields[i] = *n;
  }
  return v;
}

int Compare(const Version& a, const Version& b) {
  auto cmp = [](uint64_t x, uint64_t y) { return x < y ? -1 : x > y ? 1 : 0; };
  if (int c = cmp(a.major, b.major)) return c;
  if (int c = cmp(a.minor, b.minor)) return c;
  if (int c = cmp(a.patch, b.patch)) return c;
  // With equal numbers, an empty pre-release list is the newer one: "1.0.0" sorts after
  // "1.0.0-rc.1".
  if (a.prerelease.empty() || b.prerelease.empty())
    return a.prerelease.empty() == b.prerelease.empty() ? 0 : a.prerelease.empty() ? 1 : -1;
  for (size_t i = 0; i < a.prerelease.size() && i < b.prerelease.size(); ++i) {
    const std::string& x = a.prerelease[i];
    const std::string& y = b.prerelease[i];
    bool xn = AllDigits(x), yn = AllDigits(y);
    if (xn && yn) {
      // Without leading zeros the longer number is the larger, so "2" sorts before "10". Comparing
      // text this way works for any length without overflow.
      if (x.size() != y.size()) return x.size() < y.size() ? -1 : 1;
      if (int c = x.compare(y)) return c < 0 ? -1 : 1;
    } else if (xn != yn) {
      return xn ? -1 : 1;  // numeric identifiers sort first
    } else if (int c = x.compare(y)) {
      return c < 0 ? -1 : 1;
    }
  }
  // When the shared identifiers are equal the shorter list is older, as "alpha" is before
  // "alpha.1".
  return cmp(a.prerelease.size(), b.prerelease.size());
}

}  // namespace lumadm::helm
