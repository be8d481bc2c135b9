// The file system as an unprivileged user sees it, for tests of what a
// folder's rights keep out.
#pragma once

#include <functional>
#include <string>

namespace lumadm::testing {

// Runs fn in a child process as an unprivileged user (nobody) when the test
// runs as root, so that folders with mode 0700 refuse it; returns fn's text.
std::string AsUnprivileged(const std::function<std::string()>& fn);

// A folder the unprivileged user cannot look into; everything above it stays reachable.
void MakeUnreadable(const std::string& dir);

}  // namespace lumadm::testing
