/*
 * Hands peer bytes to EscapeControls after setting aside a final line feed that is to be kept.
 */
#include "ports/ports.h"

#include "util/strings.h"

namespace lumadm::ports {

std::string Printable(std::string_view bytes, bool keep_final_lf) {
  bool final_lf = keep_final_lf && !bytes.empty() && bytes.back() == '\n';
  if (final_lf) bytes.remove_suffix(1);
  std::string out = EscapeControls(bytes);
  if (final_lf) out += '\n';
  return out;
}

}  // namespace lumadm::ports
