#include "ports/ports.h"

#include <fmt/format.h>

namespace lumadm::ports {

namespace {

// Length of the valid UTF-8 sequence at s[i] that is safe to show, or 0.
size_t safeUTF8(std::string_view s, size_t i) {
  auto b = static_cast<unsigned char>(s[i]);
  size_t n = b >= 0xF0 && b <= 0xF4 ? 4 : b >= 0xE0 ? 3 : b >= 0xC2 && b < 0xE0 ? 2 : 0;
  if (n == 0 || i + n > s.size()) return 0;
  for (size_t k = 1; k < n; ++k) {
    if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return 0;
  }
  auto b1 = static_cast<unsigned char>(s[i + 1]);
  if (n == 2 && b == 0xC2 && b1 < 0xA0) return 0;  // C1 controls, e.g. U+009B acts as CSI
  if (n == 3 && b == 0xE0 && b1 < 0xA0) return 0;  // overlong
  if (n == 3 && b == 0xED && b1 >= 0xA0) return 0;  // surrogates
  if (n == 4 && b == 0xF0 && b1 < 0x90) return 0;  // overlong
  if (n == 4 && b == 0xF4 && b1 >= 0x90) return 0;  // beyond U+10FFFF
  return n;
}

}  // namespace

std::string Printable(std::string_view bytes, bool keep_final_lf) {
  bool final_lf = keep_final_lf && !bytes.empty() && bytes.back() == '\n';
  if (final_lf) bytes.remove_suffix(1);
  std::string out;
  out.reserve(bytes.size() + 1);
  for (size_t i = 0; i < bytes.size();) {
    auto c = static_cast<unsigned char>(bytes[i]);
    if (c == '\t' || (c >= 0x20 && c < 0x7F)) {
      out += static_cast<char>(c);
      ++i;
    } else if (c == '\n') {
      out += "\\n";
      ++i;
    } else if (c == '\r') {
      out += "\\r";
      ++i;
    } else if (size_t n = c >= 0x80 ? safeUTF8(bytes, i) : 0; n > 0) {
      out.append(bytes.substr(i, n));
      i += n;
    } else {
      out += fmt::format("\\x{:02x}", c);
      ++i;
    }
  }
  if (final_lf) out += '\n';
  return out;
}

}  // namespace lumadm::ports
