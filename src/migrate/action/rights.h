// The rights each import command needs, in one place: every command checks
// its own before it changes anything (a right missing halfway would leave a
// database stopped), and deploy/rbac/ grants exactly these.
#pragma once

#include <string>
#include <vector>

#include "kube/access.h"
#include "kube/client.h"
#include "util/error.h"

namespace lumadm::migrate::action {

// What each command reads and writes. Rights a run needs only sometimes are
// in (update nodes: only for a Node without its zone label), except the
// namespace's create: the rules live in the namespace, so it exists; without
// it, `import init` is refused creating it, before anything else.
std::vector<kube::Access> InitRights();
std::vector<kube::Access> AddRights();
std::vector<kube::Access> StartRights();
std::vector<kube::Access> StatusRights();
std::vector<kube::Access> RollbackRights();
std::vector<kube::Access> CommitRights();

// Fails before the command changes anything when the user lacks a right it
// needs, naming each one missing and the rules that grant them.
Result<void> RequireRights(kube::Client& client, const std::vector<kube::Access>& rights, const std::string& command);

}  // namespace lumadm::migrate::action
