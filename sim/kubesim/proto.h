// Reads the protobuf bodies that typed Kubernetes clients send (kubectl's
// generators, helm's release storage) for the few kinds they write that way.
#pragma once

#include <string>

#include <nlohmann/json.hpp>

#include "util/error.h"

namespace lumadm::kubesim {

// Decodes a "k8s\0"-prefixed protobuf envelope into the JSON form of the
// object. Understood: Secret, ConfigMap, Namespace, ServiceAccount and
// DeleteOptions; anything else is an error naming the kind.
Result<nlohmann::json> DecodeProtobuf(const std::string& body);

}  // namespace lumadm::kubesim
