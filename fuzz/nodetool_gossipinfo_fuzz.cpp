// nodetool "gossipinfo": datacenter, server type and version, CQL address.
#include "fuzz/check.h"
#include "migrate/cluster/survey.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // As the tool runner hands it over: bytes that are not UTF-8 replaced.
  std::string text = lumadm::ToValidUTF8(std::string_view(reinterpret_cast<const char*>(data), size));
  auto info = lumadm::migrate::ParseGossipInfo(text);
  if (!info) return 0;
  lumadm::fuzz::RequireSendable({{"datacenter", info->datacenter},
                                 {"serverType", info->server_type},
                                 {"serverVersion", info->server_version},
                                 {"address", info->native_transport_address}});
  (void)lumadm::migrate::ValidateServerVersion(info->server_type, info->server_version);
  return 0;
}
