// What every fuzz target checks beyond "no crash": text that lumadm stores
// in Kubernetes or sends must serialise as JSON, which needs valid UTF-8.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <string_view>

#include <nlohmann/json.hpp>

#include "util/strings.h"

namespace lumadm::fuzz {

// Stops the run (a finding) when the condition does not hold.
inline void Require(bool ok, std::string_view what) {
  if (ok) return;
  std::fprintf(stderr, "fuzz check failed: %.*s\n", static_cast<int>(what.size()), what.data());
  std::abort();
}

// The value can be written as JSON: the stored record, the request body.
inline void RequireSendable(const nlohmann::json& value) {
  try {
    (void)value.dump();
  } catch (const nlohmann::json::exception& e) {
    Require(false, e.what());
  }
}

inline void RequireUTF8(std::string_view text, std::string_view what) { Require(IsValidUTF8(text), what); }

}  // namespace lumadm::fuzz
