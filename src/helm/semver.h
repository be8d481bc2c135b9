// Semantic versions as chart repositories use them: "1.2.3", "v1.2.3",
// "1.2" (missing parts are zero), with pre-release and build parts. The order
// is the one Helm sorts index entries by.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace lumadm::helm {

struct Version {
  uint64_t major = 0, minor = 0, patch = 0;
  std::vector<std::string> prerelease;  // dot-separated identifiers, empty for a release
  std::string original;

  bool IsPrerelease() const { return !prerelease.empty(); }
};

// Nothing when the text is not a version.
std::optional<Version> ParseVersion(std::string_view text);

// <0, 0, >0 as a is older, equal or newer than b. Build metadata is ignored;
// a pre-release sorts before its release.
int Compare(const Version& a, const Version& b);

}  // namespace lumadm::helm
