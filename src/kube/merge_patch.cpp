/*
 * Compares two JSON documents key by key and recurses where both sides hold objects.
 */
#include "kube/merge_patch.h"

namespace lumadm::kube {

// For example, {"a":1,"b":{"c":1,"d":2}} changed to {"b":{"c":1,"d":3}} gives
// {"a":null,"b":{"d":3}}.
nlohmann::json CreateMergePatch(const nlohmann::json& original, const nlohmann::json& modified) {
  if (!original.is_object() || !modified.is_object()) return modified;
  nlohmann::json patch = nlohmann::json::object();
  for (const auto& [key, value] : original.items()) {
    if (!modified.contains(key)) patch[key] = nullptr;
  }
  for (const auto& [key, value] : modified.items()) {
    if (!original.contains(key)) {
      // A null in the document would read as "delete" in a patch.
      if (!value.is_null()) patch[key] = value;
      continue;
    }
    const auto& old = original[key];
    if (old == value) continue;
    if (old.is_object() && value.is_object()) {
      nlohmann::json sub = CreateMergePatch(old, value);
      // Nested objects that differ just by a new null key yield an empty sub-patch, which is
      // dropped.
      if (!sub.empty()) patch[key] = sub;
    } else {
      patch[key] = value;
    }
  }
  return patch;
}

}  // namespace lumadm::kube
