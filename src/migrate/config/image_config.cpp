#include "migrate/config/image_config.h"

#include "migrate/config/yaml_doc.h"

namespace lumadm::migrate::config {

namespace {

Result<nlohmann::json> Decode(std::string_view text) {
  auto doc = TRY(DecodeYamlDocument(text));
  auto kind = doc.find("kind");
  if (kind == doc.end() || !kind->is_string() || kind->get<std::string>().empty()) {
    return Fail("Object 'Kind' is missing in the image configuration");
  }
  auto api = doc.find("apiVersion");
  std::string api_version = (api != doc.end() && api->is_string()) ? api->get<std::string>() : "";
  if (*kind != "ImageConfig" || !api_version.starts_with("config.k8ssandra.io/")) {
    return Failf("no kind \"{}\" is registered for version \"{}\"", kind->get<std::string>(), api_version);
  }
  for (const char* section : {"images", "defaults"}) {
    if (doc.contains(section) && !doc[section].is_object() && !doc[section].is_null()) {
      return Failf("the image configuration's \"{}\" is not a mapping", section);
    }
  }
  if (doc.contains("imageRegistry") && !doc["imageRegistry"].is_string() && !doc["imageRegistry"].is_null()) {
    return Fail("the image configuration's \"imageRegistry\" is not text");
  }
  return doc;
}

}  // namespace

Result<nlohmann::json> DecodeImageConfig(std::string_view text) {
  auto doc = Decode(text);
  if (!doc) return Failf("could not decode file into runtime.Object: {}", doc.error().message);
  return doc;
}

}  // namespace lumadm::migrate::config
