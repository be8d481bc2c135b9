// The YAML reader of the host's configuration files (cassandra.yaml,
// kelva.yaml) and of stored copies: what it reads must write back and read
// again to the same value.
#include "fuzz/check.h"
#include "migrate/config/yaml_doc.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto doc = lumadm::migrate::config::DecodeYaml(text);
  if (!doc) return 0;
  lumadm::fuzz::RequireSendable(*doc);
  auto written = lumadm::migrate::config::EncodeYaml(*doc);
  lumadm::fuzz::Require(written.has_value(), "a value read could not be written back");
  auto again = lumadm::migrate::config::DecodeYaml(*written);
  lumadm::fuzz::Require(again.has_value(), "what was written could not be read again");
  lumadm::fuzz::Require(*again == *doc, "reading back what was written changed the value");
  return 0;
}
