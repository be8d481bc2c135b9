// The custom kinds of this folder as the Kubernetes client registers them.
#pragma once

#include <string>

#include "apis/cluster_config.h"
#include "apis/lumidor_cluster.h"
#include "kube/kinds.h"

namespace lumadm::apis {

inline const kube::Kind kLumidorClusterClientKind{std::string(kLumidorAPIVersion), std::string(kLumidorClusterKind)};

}  // namespace lumadm::apis
