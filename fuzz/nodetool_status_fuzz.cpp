// nodetool "status": the ring that becomes the record's node entries.
#include <nlohmann/json.hpp>

#include "fuzz/check.h"
#include "migrate/exec/status.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // As the tool runner hands it over: bytes that are not UTF-8 replaced.
  std::string text = lumadm::ToValidUTF8(std::string_view(reinterpret_cast<const char*>(data), size));
  auto nodes = lumadm::migrate::exec::parseNodetoolOutput(text);
  if (!nodes) return 0;
  nlohmann::json stored = *nodes;
  lumadm::fuzz::RequireSendable(stored);
  return 0;
}
