// The in-cluster (service-account) settings of a process running in a pod.
#pragma once

#include <string>

#include "kube/settings.h"
#include "util/error.h"

namespace lumadm::kube {

// True when KUBERNETES_SERVICE_HOST and _PORT are set and the service-account
// token file exists.
bool InClusterPossible();

// https://host:port, the token file (re-read), and ca.crt when it loads.
Result<Settings> InClusterSettings();

// The service-account namespace: $POD_NAMESPACE, else the namespace file,
// else "default".
std::string InClusterNamespace();

// Tests point this at a fixture folder instead of the real mount.
void SetServiceAccountDirForTesting(std::string dir);

}  // namespace lumadm::kube
