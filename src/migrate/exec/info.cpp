#include "migrate/exec/info.h"

#include <string_view>

#include "util/strings.h"

namespace lumadm::migrate::exec {

std::string ParseHostID(const std::string& info_output) {
  std::string host_id;
  size_t start = 0;
  while (start <= info_output.size()) {
    size_t nl = info_output.find('\n', start);
    std::string_view line(info_output.data() + start,
                          (nl == std::string::npos ? info_output.size() : nl) - start);
    start = nl == std::string::npos ? info_output.size() + 1 : nl + 1;
    size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    std::string_view key = line.substr(0, colon);
    while (!key.empty() && key.front() == ' ') key.remove_prefix(1);
    while (!key.empty() && key.back() == ' ') key.remove_suffix(1);
    if (key != "ID") continue;
    std::string_view second = line.substr(colon + 1);
    second = second.substr(0, second.find(':'));
    // The first character (the blank after the colon) goes whole: cutting
    // one byte of a longer character would leave text that is not UTF-8.
    host_id = second.empty() ? "" : std::string(second.substr(NextUTF8(second, 0).size));
  }
  return host_id;
}

}  // namespace lumadm::migrate::exec
