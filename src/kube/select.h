// Picking the context, cluster and user from the merged kubeconfig and the
// flags (shared by settings and namespace resolution).
#pragma once

#include <string>

#include "kube/flags.h"
#include "kube/kubeconfig.h"
#include "util/error.h"

namespace lumadm::kube {

struct Selection {
  bool in_cluster = false;  // no kubeconfig content, running in a pod
  std::string context_name, cluster_name, user_name;
  bool cluster_found = false;
  KubeContext context;
  KubeCluster cluster;
  KubeUser user;
};

// From the kubeconfig the flags name (or the usual search).
Result<Selection> Select(const ConnectionFlags& flags);
// From a kubeconfig already read.
Result<Selection> SelectFrom(const KubeConfig& cfg, const ConnectionFlags& flags);

}  // namespace lumadm::kube
