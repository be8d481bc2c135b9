// RFC 3339 times as Kubernetes and Helm write them:
// 2006-01-02T15:04:05[.999999999](Z|+07:00).
#pragma once

#include <chrono>
#include <optional>
#include <string>

namespace lumadm {

struct Rfc3339Time {
  std::chrono::system_clock::time_point seconds;  // whole seconds, in UTC
  std::string fraction;                           // the digits after the point, as written
};

// nullopt for anything else, including out-of-range fields and text after
// the zone.
std::optional<Rfc3339Time> ParseRfc3339(const std::string& text);

}  // namespace lumadm
