// nodetool "gossipinfo": datacenter, server type and version, CQL address.
#include "fuzz/check.h"
#include "migrate/cluster/survey.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // As the tool runner hands it over: bytes that are not UTF-8 replaced.
  std::string text = lumadm::ToValidUTF8(std::string_view(reinterpret_cast<const char*>(data), size));
  // The local node is the last block's host ID, as `nodetool info` would give it.
  std::string host_id;
  for (size_t at = text.find("HOST_ID:"); at != std::string::npos; at = text.find("HOST_ID:", at + 1)) {
    size_t value = text.find(':', at + 8);
    if (value == std::string::npos) break;
    host_id = text.substr(value + 1, text.find('\n', value) - value - 1);
  }
  auto info = lumadm::migrate::ParseGossipInfo(text, host_id);
  if (!info) return 0;
  lumadm::fuzz::RequireSendable({{"datacenter", info->datacenter},
                                 {"serverType", info->server_type},
                                 {"serverVersion", info->server_version},
                                 {"address", info->native_transport_address}});
  (void)lumadm::migrate::ValidateServerVersion(info->server_type, info->server_version);
  return 0;
}
