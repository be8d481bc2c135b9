// nodetool "describecluster": the cluster name, stored and used in names.
#include "fuzz/check.h"
#include "migrate/cluster/survey.h"
#include "util/names.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // As the tool runner hands it over: bytes that are not UTF-8 replaced.
  std::string text = lumadm::ToValidUTF8(std::string_view(reinterpret_cast<const char*>(data), size));
  auto name = lumadm::migrate::ParseClusterName(text);
  if (!name) return 0;
  lumadm::fuzz::RequireSendable({{"clusterName", *name},
                                 {"name", lumadm::DNSSafeName(*name)},
                                 {"label", lumadm::LabelSafeValue(*name)}});
  return 0;
}
