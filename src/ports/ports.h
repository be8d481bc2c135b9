// The fixed ports checked between two hosts, and the seam through which the
// server and client report what they do.
#pragma once

#include <array>
#include <string>
#include <string_view>

namespace lumadm::ports {

// The same lists, in this order, on both sides; there is deliberately no
// option to change them.
inline constexpr std::array<int, 14> kTCPPorts = {2379,  2380,  6443,  9091,  9099,  9443,  10248,
                                                  10249, 10250, 10256, 10257, 10259, 30000, 50000};
inline constexpr std::array<int, 1> kUDPPorts = {4789};

// Where the server and client write: the levelled diagnostic log and the
// command's own output stream. The command points it at the console; tests
// record it.
class Reporter {
 public:
  virtual ~Reporter() = default;
  virtual void Info(std::string_view message) = 0;
  virtual void Error(std::string_view message) = 0;
  // A plain write to the command's output; false when it failed.
  virtual bool Print(std::string_view text) = 0;
};

// Peer bytes made safe to show on a terminal: printable text, tabs and UTF-8
// stay, control and invalid bytes become escapes (\n, \r, \xNN). With
// keep_final_lf a single line feed at the very end stays as is, so an echoed
// line still reads as one.
std::string Printable(std::string_view bytes, bool keep_final_lf = true);

}  // namespace lumadm::ports
