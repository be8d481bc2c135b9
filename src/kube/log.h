// The client library's own progress and failure records, on standard error.
// Never pass a credential here.
#pragma once

#include <functional>
#include <string>

namespace lumadm::kube {

void LogInfo(const std::string& message);
void LogError(const std::string& message);

// Tests capture the records instead of writing them.
void SetLogSinkForTesting(std::function<void(const std::string& level, const std::string& message)> sink);

}  // namespace lumadm::kube
