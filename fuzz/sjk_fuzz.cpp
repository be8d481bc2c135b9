// nodetool "sjk mx ... -f SpecVersion": the Java version.
#include "fuzz/check.h"
#include "migrate/cluster/survey.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // As the tool runner hands it over: bytes that are not UTF-8 replaced.
  std::string text = lumadm::ToValidUTF8(std::string_view(reinterpret_cast<const char*>(data), size));
  auto version = lumadm::migrate::ParseJavaSpecVersion(text);
  if (!version) lumadm::fuzz::RequireSendable({{"error", version.error().message}});
  return 0;
}
