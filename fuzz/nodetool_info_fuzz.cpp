// nodetool "info": the host ID that finds this node in the stored record.
#include "fuzz/check.h"
#include "migrate/exec/info.h"
#include "util/strings.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // As the tool runner hands it over: bytes that are not UTF-8 replaced.
  std::string text = lumadm::ToValidUTF8(std::string_view(reinterpret_cast<const char*>(data), size));
  std::string host_id = lumadm::migrate::exec::ParseHostID(text);
  // Logged and compared with the record's host IDs.
  lumadm::fuzz::RequireUTF8(host_id, "the host ID is not UTF-8");
  return 0;
}
