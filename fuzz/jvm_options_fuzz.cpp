// Lines of a host's JVM options files (jvm*-server.options), matched against
// the known option tables. What is read is stored, so it must be sendable.
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "fuzz/check.h"
#include "migrate/config/jvm_tables.h"
#include "util/strings.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  static const char* const kFiles[] = {"jvm-server.options", "jvm8-server.options", "jvm11-server.options",
                                       "jvm17-server.options"};
  // The first byte picks the file the lines come from.
  const char* file = kFiles[size == 0 ? 0 : static_cast<unsigned char>(text[0]) % 4];
  auto matcher = lumadm::migrate::config::MetadataMatcher::NewMetadataMatcher(file);
  size_t start = size == 0 ? 0 : 1;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    // As the file reader hands lines on: bad bytes replaced first.
    auto opt = matcher.Parse(lumadm::ToValidUTF8(text.substr(start, end - start)));
    lumadm::fuzz::RequireSendable(nlohmann::json{{"key", opt.key}, {"value", opt.value}});
    start = end + 1;
  }
  return 0;
}
