/*
 * Moves named variables from the environment into a process-wide map, which lookups search before
 * falling back to the live environment.
 */
#include "util/secret_env.h"

#include <cstdlib>
#include <map>

namespace lumadm::util {

namespace {

std::map<std::string, std::string, std::less<>>& Held() {
  // Never deleted, so lookups made while static objects are destroyed still work.
  static auto* held = new std::map<std::string, std::string, std::less<>>;
  return *held;
}

}  // namespace

void HoldSecretVariables(std::initializer_list<const char*> names) {
  for (const char* name : names) {
    const char* value = std::getenv(name);
    if (value == nullptr) continue;
    // Copied before unsetenv, which may invalidate value.
    Held()[name] = value;
    ::unsetenv(name);
  }
}

std::optional<std::string> SecretVariable(std::string_view name) {
  if (auto it = Held().find(name); it != Held().end()) return it->second;
  const char* value = std::getenv(std::string(name).c_str());
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

}  // namespace lumadm::util
