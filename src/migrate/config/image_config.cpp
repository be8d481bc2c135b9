/*
 * Decodes the YAML text and accepts it only if its kind, API group and section types fit, then
 * returns the whole document unchanged.
 */
#include "migrate/config/image_config.h"

#include "migrate/config/yaml_doc.h"
#include "util/json.h"

namespace lumadm::migrate::config {

namespace {

constexpr std::string_view kWhere = "the image configuration";

Result<nlohmann::json> Decode(std::string_view text) {
  auto doc = TRY(DecodeYamlDocument(text));
  const std::string kind = TRY(json::OptionalString(doc, "kind", kWhere));
  if (kind.empty()) return Fail("Object 'Kind' is missing in the image configuration");
  const std::string api_version = TRY(json::OptionalString(doc, "apiVersion", kWhere));
  // Only the group up to the slash is fixed, so "config.k8ssandra.io/v1beta1" and any other
  // version of it pass.
  if (kind != "ImageConfig" || !api_version.starts_with("config.k8ssandra.io/")) {
    return Failf("no kind \"{}\" is registered for version \"{}\"", kind, api_version);
  }
  // The values are dropped; these calls matter only for the errors they return.
  for (const char* section : {"images", "defaults"}) TRY(json::OptionalObject(doc, section, kWhere));
  TRY(json::OptionalString(doc, "imageRegistry", kWhere));
  return doc;
}

}  // namespace

Result<nlohmann::json> DecodeImageConfig(std::string_view text) {
  auto doc = Decode(text);
  // Puts one prefix before every failure of Decode, whichever step it came from.
  if (!doc) return Failf("could not decode file into runtime.Object: {}", doc.error().message);
  return doc;
}

}  // namespace lumadm::migrate::config
