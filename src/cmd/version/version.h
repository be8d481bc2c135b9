#pragma once

#include <memory>
#include <string>

#include "cli/command.h"
#include "cmd/common/options.h"
#include "util/error.h"

namespace lumadm::cmd {

// What this executable is and how it was built.
struct BuildInfo {
  std::string version;     // "v0.1.0", "v0.1.0-3-gabc1234", "v0.1.0-dev-gabc1234-dirty"
  std::string commit;      // the full commit, or "unknown" outside a git checkout
  std::string build_date;  // RFC 3339, UTC
  std::string compiler;    // "g++ 12.2.0"
  bool static_build = false;
  std::string platform;  // "linux/amd64"
};

BuildInfo CurrentBuild();

// The text `lumadm version` prints: output "" (a block of "Key: value"
// lines), "json" or "yaml"; short_form prints the version alone.
Result<std::string> RenderVersion(const BuildInfo& info, const std::string& output, bool short_form);

// "version": the build information, as `kubectl version --client` gives it.
std::unique_ptr<cli::Command> NewVersionCmd(const Streams& streams);

}  // namespace lumadm::cmd
