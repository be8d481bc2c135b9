// A chart repository's index.yaml, and the newest release picked from it.
#include <string>

#include "fuzz/check.h"
#include "helm/index.h"

// Feeds arbitrary bytes to ParseIndex and, if they are accepted, asks NewestRelease for two charts
// from the result. A refusal at either step is fine as long as its error carries a message.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  auto index = lumadm::helm::ParseIndex(text);
  if (!index) {
    lumadm::fuzz::Require(!index.error().message.empty(), "an error without a message");
    return 0;
  }
  for (const char* chart : {"cert-manager", "k8ssandra-operator"}) {
    auto entry = lumadm::helm::NewestRelease(*index, chart, "https://charts.example/repo");
    if (!entry) lumadm::fuzz::Require(!entry.error().message.empty(), "an error without a message");
  }
  return 0;
}
