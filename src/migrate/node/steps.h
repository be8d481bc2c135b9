// A host command (import add, import rollback) after its checks: one list
// of steps, in the order the real run takes them. Each step carries what a
// dry run says of it and the writes it makes, so the dry-run plan and the
// rights a run needs come from the same list as the run itself and cannot
// drift apart.
#pragma once

#include <functional>
#include <set>
#include <string>
#include <vector>

#include "kube/access.h"
#include "migrate/node/options.h"
#include "util/error.h"

namespace lumadm::migrate {

struct HostStep {
  // What the real run would do, for the dry-run plan (one line each).
  std::vector<std::string> plan;
  // The writes the step makes (its server-side dry run makes the same), as
  // RBAC names them.
  std::vector<kube::Access> writes;
  // Set for a step that cannot be taken back: the lock is fenced first, and
  // a failed fence stops the run with "<fence> not started".
  std::string fence;
  // The real step; in a dry run `dry` runs instead (server-side dry runs of
  // its writes), when there is one.
  std::function<Result<void>()> run;
  std::function<Result<void>()> dry;
  // Where the step's writes can be tried first: server-side dry runs of
  // them. A real run makes every step's check before it runs any step, so a
  // write the cluster refuses (a right the user lacks, an admission rule)
  // stops the run before anything was drained or stopped.
  std::function<Result<void>()> check;
};

// Runs the steps in order: a dry run (options.dry_run) runs each step's
// `dry` and appends its plan to `planned`; a real run first makes every
// step's `check`, then fences where asked and runs each step. The first
// failure ends the run. Before any step, each write of the steps must be
// among the rights the command checked (options.rights, when set): a step
// given a write its command's list lacks fails every run, not only the
// runs of a user who lacks that right.
Result<void> RunHostSteps(const std::vector<HostStep>& steps, const HostNodeOptions& options,
                          std::vector<std::string>& planned);

// Every write of the steps, each once.
std::set<kube::Access> WritesOf(const std::vector<HostStep>& steps);

// "create pods, update nodes": a plan line of the rights the writes need.
std::string DescribeWrites(const std::set<kube::Access>& writes);

}  // namespace lumadm::migrate
