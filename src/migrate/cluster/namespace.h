// The import namespace, created when missing and marked as a project of the
// management platform so its console shows the import.
#pragma once

#include <string>

#include "kube/client.h"
#include "util/error.h"

namespace lumadm::migrate {

inline constexpr const char* kProjectLabel = "lumidor.vantrel.com/is-project";
inline constexpr const char* kProjectNameAnnotation = "lumidor.vantrel.com/project-name";

// Creates the namespace with the marking, or adds the marking to an existing
// one (its other labels and annotations stay; nothing is sent when the
// marking is already there).
Result<void> CreateNamespaceIfNotExists(kube::Client& client, const std::string& ns);

}  // namespace lumadm::migrate
