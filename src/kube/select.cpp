/*
 * Resolves names to kubeconfig entries in a fixed order: the context first, since it supplies the
 * cluster and user names that flags do not override. Names given by flag must exist, while a
 * dangling name from the context is tolerated where other flags make up for it.
 */
#include "kube/select.h"

#include "kube/incluster.h"

namespace lumadm::kube {

Result<Selection> Select(const ConnectionFlags& flags) { return SelectFrom(TRY(LoadKubeConfig(flags.kubeconfig)), flags); }

Result<Selection> SelectFrom(const KubeConfig& cfg, const ConnectionFlags& flags) {
  Selection sel;
  bool empty = cfg.clusters.empty() && cfg.users.empty() && cfg.contexts.empty() && cfg.current_context.empty();
  // This returns before any flag is looked at, so context, cluster and user flags have no effect
  // on an in-cluster selection.
  if (empty && InClusterPossible()) {
    sel.in_cluster = true;
    return sel;
  }

  // With no name from either source the context stays blank, and cluster and user can then come
  // from flags alone.
  sel.context_name = flags.context.empty() ? cfg.current_context : flags.context;
  if (!sel.context_name.empty()) {
    auto it = cfg.contexts.find(sel.context_name);
    if (it == cfg.contexts.end()) {
      if (!flags.context.empty()) return Failf("context \"{}\" does not exist", sel.context_name);
      return Failf("invalid configuration: context was not found for specified context: {}", sel.context_name);
    }
    sel.context = it->second;
  }

  sel.cluster_name = flags.cluster.empty() ? sel.context.cluster : flags.cluster;
  if (!sel.cluster_name.empty()) {
    auto it = cfg.clusters.find(sel.cluster_name);
    if (it != cfg.clusters.end()) {
      sel.cluster = it->second;
      sel.cluster_found = true;
    } else if (!flags.cluster.empty()) {
      return Failf("cluster \"{}\" does not exist", sel.cluster_name);
    } else if (flags.server.empty()) {
      // A server flag makes the missing entry acceptable: the selection goes on with a blank
      // cluster and cluster_found false.
      return Failf("invalid configuration: cluster \"{}\" of context \"{}\" does not exist", sel.cluster_name,
                   sel.context_name);
    }
  }

  sel.user_name = flags.user.empty() ? sel.context.user : flags.user;
  if (!sel.user_name.empty()) {
    auto it = cfg.users.find(sel.user_name);
    if (it != cfg.users.end()) {
      sel.user = it->second;
    } else if (!flags.user.empty()) {
      return Failf("auth info \"{}\" does not exist", sel.user_name);
    } else if (flags.token.empty() && flags.client_certificate.empty()) {
      // Going on would send no credentials at all, a failure that only shows
      // up later as an unexplained refusal.
      return Failf("invalid configuration: user \"{}\" of context \"{}\" does not exist", sel.user_name,
                   sel.context_name);
    }
  }
  return sel;
}

}  // namespace lumadm::kube
