// The operator's image configuration (cass-operator's ImageConfig document),
// loaded once per run by ConfigStore::InitImageConfig and read by the pod
// builder when it picks container images.
#pragma once

#include <string_view>

#include <nlohmann/json.hpp>

#include "util/error.h"

namespace lumadm::migrate::config {

// Decodes an "image_config.yaml" text; errors read
// "could not decode file into runtime.Object: ...".
Result<nlohmann::json> DecodeImageConfig(std::string_view text);

}  // namespace lumadm::migrate::config
