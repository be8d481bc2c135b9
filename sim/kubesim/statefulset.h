// The StatefulSet controller as far as lumadm relies on it, written from how
// the real one behaves:
//  - it adopts orphan pods that match the selector and are named after the
//    set with an ordinal ("<set>-<n>"), and releases owned pods that no
//    longer match; pods controlled by someone else are left alone;
//  - the update revision is "<set>-<hash of the pod template>"; pods it
//    creates carry it as controller-revision-hash, with their pod-name and
//    pod-index labels, owner reference, host name and subdomain, and a claim
//    volume per claim template (claims created first when absent);
//  - missing ordinals are created (all at once with the Parallel policy, one
//    at a time behind Running and Ready pods otherwise), ordinals beyond the
//    replica count are deleted;
//  - a pod whose identity labels or claim volumes are wrong is updated in
//    place, which the server refuses for volumes: the set then stays stuck,
//    as on a real cluster;
//  - with the default rolling update it deletes, one per sync and from the
//    highest ordinal down to the partition, every pod whose revision label is
//    not the update revision (adopted pods have none), waiting until the
//    higher ones are Running and Ready; the next sync recreates it;
//  - status moves through the same intermediate values as the real one
//    (observedGeneration, replicas counting pods with a phase, readyReplicas,
//    availableReplicas, currentReplicas, updatedReplicas, the two revisions,
//    collisionCount), written only when it changes, zero counts left out.
// Simplified: no ControllerRevision objects (the revision names live in the
// status and pod labels only, so a rollback makes a new revision), pods are
// always created from the current template, minReadySeconds is not waited
// for, and no events are recorded.
#pragma once

#include <memory>

#include "sim/kubesim/server.h"

namespace lumadm::kubesim {

std::unique_ptr<Controller> MakeStatefulSetController();

// The revision name the controller gives a StatefulSet's pod template.
std::string StatefulSetRevision(const std::string& set_name, const nlohmann::json& pod_template);

}  // namespace lumadm::kubesim
