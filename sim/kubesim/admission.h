// Per-kind defaults and validation applied on every write, as the real
// server's registry strategies do.
#pragma once

#include <cstdint>

#include "sim/kubesim/kinds.h"
#include "sim/kubesim/status.h"

namespace lumadm::kubesim {

// Checks that the fields the server reads have the JSON types the real
// object's schema gives them: a mismatch is a 400, as a decoding error is.
ApiResult<void> CheckShape(const ResourceType& t, const json& obj);

// Validates metadata (name form, labels, annotations) of an object being written.
std::vector<Cause> ValidateMetadata(const ResourceType& t, const json& obj);

// Defaults and validates a new object. `next_ip` hands out Service cluster IPs.
ApiResult<void> AdmitCreate(const ResourceType& t, json& obj, uint32_t& next_ip);

// Checks an update against the stored object (immutable fields) and defaults it.
ApiResult<void> AdmitUpdate(const ResourceType& t, const json& old, json& obj);

// Secrets: type defaults to Opaque, stringData is merged into data, data must be base64.
ApiResult<void> NormalizeSecret(json& obj);

// Leases: acquireTime and renewTime are MicroTime, stored with six fractional digits.
ApiResult<void> NormalizeLease(json& obj);

std::string Base64Encode(const std::string& in);
std::optional<std::string> Base64Decode(const std::string& in);

}  // namespace lumadm::kubesim
