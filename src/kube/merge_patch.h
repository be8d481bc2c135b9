// JSON merge patches (RFC 7386): making one from two documents.
#pragma once

#include <nlohmann/json.hpp>

namespace lumadm::kube {

// The patch that turns `original` into `modified`: changed and new keys with
// their new values, removed keys as null, lists and scalars replaced whole.
// An empty object when they are equal.
nlohmann::json CreateMergePatch(const nlohmann::json& original, const nlohmann::json& modified);

}  // namespace lumadm::kube
