// A kubeconfig document.
#include <string>

#include "fuzz/check.h"
#include "kube/kubeconfig.h"

// Parses arbitrary bytes as a kubeconfig; rejecting them is fine, but a rejection with an empty
// message aborts the run.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  auto config = lumadm::kube::ParseKubeConfig(text, "fuzz.yaml", "/nonexistent");
  if (!config) lumadm::fuzz::Require(!config.error().message.empty(), "an error without a message");
  return 0;
}
