/*
 * Takes one list of steps through passes that stop at the first failure: compare their writes with
 * the checked rights, try the checks (real run only), then walk the steps. No step has run when an
 * earlier pass fails. The functions keep no state of their own; plan lines go to the caller's
 * vector.
 */
#include "migrate/node/steps.h"

#include <fmt/format.h>

namespace lumadm::migrate {

Result<void> RunHostSteps(const std::vector<HostStep>& steps, const HostNodeOptions& options,
                          std::vector<std::string>& planned) {
  if (!options.rights.empty()) {
    const std::set<kube::Access> checked(options.rights.begin(), options.rights.end());
    for (const kube::Access& write : WritesOf(steps)) {
      if (!checked.contains(write))
        return Failf("this run would {}, which is not among the rights its command checks before it starts; nothing "
                     "was changed",
                     kube::Describe(write));
    }
  }
  if (!options.dry_run) {
    for (const HostStep& step : steps) {
      if (step.check) {
        if (auto r = step.check(); !r) return FailWrap("the API server refuses a write this run would make", r.error());
      }
    }
  }
  for (const HostStep& step : steps) {
    // The `continue` keeps a dry run from reaching the fence or `run`; a step without `dry` still
    // adds its plan lines.
    if (options.dry_run) {
      if (step.dry) TRY(step.dry());
      planned.insert(planned.end(), step.plan.begin(), step.plan.end());
      continue;
    }
    // Fenced right before `run`, not once up front, because the lock can be lost while earlier
    // steps run.
    if (!step.fence.empty()) TRY(FenceBefore(options, step.fence));
    if (step.run) TRY(step.run());
  }
  return {};
}

std::set<kube::Access> WritesOf(const std::vector<HostStep>& steps) {
  std::set<kube::Access> all;
  for (const HostStep& step : steps) all.insert(step.writes.begin(), step.writes.end());
  return all;
}

std::string DescribeWrites(const std::set<kube::Access>& writes) {
  std::string out;
  for (const kube::Access& a : writes) out += fmt::format("{}{} {}", out.empty() ? "" : ", ", a.verb, a.resource);
  return out;
}

}  // namespace lumadm::migrate
