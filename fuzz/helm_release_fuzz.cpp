// Helm's release records: a Secret or ConfigMap object, and the encoded
// release inside it (base64, gzip, JSON); and helm's own list and metadata
// output, read where the records cannot be.
#include <string>

#include <nlohmann/json.hpp>

#include "fuzz/check.h"
#include "helm/release.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  auto release = lumadm::helm::DecodeReleaseData(text);
  if (!release) lumadm::fuzz::Require(!release.error().message.empty(), "an error without a message");
  nlohmann::json object = nlohmann::json::parse(text, nullptr, false);
  if (!object.is_discarded()) {
    (void)lumadm::helm::DecodeRecord(object);
    // The same text as helm's own list entry and metadata output.
    (void)lumadm::helm::ReleaseFromHelm(object, object);
  }
  if (release) (void)lumadm::helm::LocalTimeText(release->last_deployed);
  return 0;
}
