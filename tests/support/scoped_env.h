// Environment variables set (or, with nullopt, unset) for one scope.
#pragma once

#include <cstdlib>
#include <initializer_list>
#include <map>
#include <optional>
#include <string>
#include <utility>

namespace lumadm::testing {

// The constructor saves old values before changing them and the destructor puts them back. The
// environment belongs to the whole process, so nested scopes must end in reverse order.
class ScopedEnv {
 public:
  ScopedEnv(std::initializer_list<std::pair<const std::string, std::optional<std::string>>> vars) {
    for (const auto& [k, v] : vars) {
      // For a variable listed twice, only the value from before the scope is kept.
      if (!saved_.contains(k)) {
        const char* old = std::getenv(k.c_str());
        // Copied, because setenv may invalidate the pointer; nullopt records that the variable was
        // unset.
        saved_[k] = old ? std::optional<std::string>(old) : std::nullopt;
      }
      Set(k, v);
    }
  }
  ~ScopedEnv() {
    for (const auto& [k, v] : saved_) Set(k, v);
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  static void Set(const std::string& name, const std::optional<std::string>& value) {
    if (value) {
      ::setenv(name.c_str(), value->c_str(), 1);
    } else {
      ::unsetenv(name.c_str());
    }
  }
  std::map<std::string, std::optional<std::string>> saved_;
};

}  // namespace lumadm::testing
