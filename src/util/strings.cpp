/*
 * Splits, trims, replaces and lowercases text, and checks, repairs, escapes or decodes UTF-8. The
 * UTF-8 functions share one decision, multiByteUTF8: they handle bytes below 0x80 themselves, ask
 * it about the rest, then step by the length it returns, or by one byte when it returns 0. So they
 * agree on which bytes are well-formed. No state is kept between calls; TrimSpace returns a view
 * into its argument, while the other text functions return copies.
 */
#include "util/strings.h"

#include <cctype>

#include <fmt/format.h>

namespace lumadm {
namespace {
// std::isspace is undefined for negative values, which a plain char above 0x7F can be.
bool isSpace(char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; }

// Length of the well-formed UTF-8 sequence of two or more bytes at s[i], or 0.
size_t multiByteUTF8(std::string_view s, size_t i) {
  auto b = static_cast<unsigned char>(s[i]);
  // 0xC0 and 0xC1 could only begin overlong forms and 0xF5 upwards lies past U+10FFFF, so they get
  // 0, as do continuation bytes.
  size_t n = b >= 0xF0 && b <= 0xF4 ? 4 : b >= 0xE0 && b <= 0xEF ? 3 : b >= 0xC2 && b < 0xE0 ? 2 : 0;
  // This bound also covers the reads of s[i + k] and s[i + 1] below.
  if (n == 0 || i + n > s.size()) return 0;
  for (size_t k = 1; k < n; ++k) {
    if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return 0;
  }
  auto b1 = static_cast<unsigned char>(s[i + 1]);
  if (n == 3 && b == 0xE0 && b1 < 0xA0) return 0;   // overlong
  if (n == 3 && b == 0xED && b1 >= 0xA0) return 0;  // surrogates
  if (n == 4 && b == 0xF0 && b1 < 0x90) return 0;   // overlong
  if (n == 4 && b == 0xF4 && b1 >= 0x90) return 0;  // beyond U+10FFFF
  return n;
}
}  // namespace

std::string EscapeControls(std::string_view text, bool keep_line_feeds) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    auto c = static_cast<unsigned char>(text[i]);
    if (c == '\t' || (c >= 0x20 && c < 0x7F) || (c == '\n' && keep_line_feeds)) {
      out += static_cast<char>(c);
      ++i;
    } else if (c == '\n') {
      out += "\\n";
      ++i;
    } else if (c == '\r') {
      out += "\\r";
      ++i;
    } else if (size_t n = c >= 0x80 ? multiByteUTF8(text, i) : 0;
               // C1 controls (U+0080 to U+009F; U+009B acts as CSI) are escaped too.
               n > 0 && !(n == 2 && c == 0xC2 && static_cast<unsigned char>(text[i + 1]) < 0xA0)) {
      out.append(text.substr(i, n));
      i += n;
    } else {
      // Consumes one byte, so U+009B, the bytes C2 9B, comes out as \xc2\x9b in two rounds.
      out += fmt::format("\\x{:02x}", c);
      ++i;
    }
  }
  return out;
}

bool IsValidUTF8(std::string_view text) {
  for (size_t i = 0; i < text.size();) {
    if (static_cast<unsigned char>(text[i]) < 0x80) {
      ++i;
      continue;
    }
    size_t n = multiByteUTF8(text, i);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

std::string ToValidUTF8(std::string_view text) {
  if (IsValidUTF8(text)) return std::string(text);
  std::string out;
  out.reserve(text.size() + 8);
  for (size_t i = 0; i < text.size();) {
    if (static_cast<unsigned char>(text[i]) < 0x80) {
      out += text[i++];
      continue;
    }
    if (size_t n = multiByteUTF8(text, i); n > 0) {
      out.append(text.substr(i, n));
      i += n;
      continue;
    }
    // One U+FFFD for each bad byte, not for each run: E2 82 at the end of a text becomes two of
    // them.
    out += "\xEF\xBF\xBD";
    ++i;
  }
  return out;
}

UTF8Char NextUTF8(std::string_view text, size_t at) {
  auto b = static_cast<unsigned char>(text[at]);
  if (b < 0x80) return {b, 1};
  size_t n = multiByteUTF8(text, at);
  if (n == 0) return {U'\uFFFD', 1};
  // Keeps the payload bits of the lead byte: for C3 A9, n is 2, the mask is 0x1F and cp starts at
  // 3; the loop then gives (3 << 6) | 0x29 = U+00E9.
  char32_t cp = b & (0xFF >> (n + 1));
  for (size_t k = 1; k < n; ++k) cp = (cp << 6) | (static_cast<unsigned char>(text[at + k]) & 0x3F);
  return {cp, n};
}

std::string_view TrimSpace(std::string_view s) {
  while (!s.empty() && isSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && isSpace(s.back())) s.remove_suffix(1);
  return s;
}

std::string ToLower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::vector<std::string> Split(std::string_view s, std::string_view sep) {
  std::vector<std::string> out;
  // An empty separator would be found at start again and again, so the loop below would never end.
  if (sep.empty()) {
    out.emplace_back(s);
    return out;
  }
  size_t start = 0;
  while (true) {
    size_t at = s.find(sep, start);
    if (at == std::string_view::npos) {
      out.emplace_back(s.substr(start));
      return out;
    }
    out.emplace_back(s.substr(start, at - start));
    start = at + sep.size();
  }
}

std::vector<std::string> SplitLines(std::string_view s) {
  std::vector<std::string> out;
  size_t start = 0;
  // A text that ends in a line feed leaves start at s.size(), which ends the loop without an extra
  // empty line.
  while (start < s.size()) {
    size_t nl = s.find('\n', start);
    std::string_view line = s.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    out.emplace_back(line);
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  return out;
}

std::vector<std::string> Fields(std::string_view s) {
  std::vector<std::string> out;
  size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && isSpace(s[i])) ++i;
    size_t start = i;
    while (i < s.size() && !isSpace(s[i])) ++i;
    if (i > start) out.emplace_back(s.substr(start, i - start));
  }
  return out;
}

std::string ReplaceAll(std::string_view s, std::string_view from, std::string_view to) {
  if (from.empty()) return std::string(s);
  std::string out;
  size_t start = 0;
  while (true) {
    size_t at = s.find(from, start);
    if (at == std::string_view::npos) break;
    out.append(s.substr(start, at - start)).append(to);
    // Goes on after the match in s, so inserted text is not searched again: "aaa" with "aa" to "b"
    // gives "ba".
    start = at + from.size();
  }
  out.append(s.substr(start));
  return out;
}

}  // namespace lumadm
