// The --dry-run and -o flags of the import commands that write, and the plan
// such a run prints: what the real run would change, or with -o json|yaml
// the objects themselves, as they would be sent.
#pragma once

#include <ostream>
#include <string>

#include "cli/flags.h"
#include "kube/client.h"
#include "util/error.h"

namespace lumadm::cmd {

struct DryRunFlags {
  bool dry_run = false;
  std::string output;  // "", "json" or "yaml"; only with dry_run

  void AddFlags(cli::FlagSet& flags);
  Result<> Validate() const;
  // With -o the objects alone go to standard output: the status lines move
  // to standard error for the run.
  void RouteStatusLines() const;
};

// The -o values every command that prints a document takes ("" for the
// command's own text): anything else is refused as kubectl refuses it.
Result<> ValidateOutputFormat(const std::string& output);

// "  create Secret ns/name" lines, each with how the API server judged it.
std::string FormatPlan(const kube::DryRunLog& plan);

// The objects as they would be sent (a patch as the object it would make),
// as a JSON List or YAML documents; a Secret's values are never printed.
Result<std::string> FormatPlanObjects(const kube::DryRunLog& plan, const std::string& output);

// Prints the plan: the text form (after `host_actions`, one per line), or
// the objects alone.
Result<> PrintPlan(std::ostream& out, const DryRunFlags& flags, const kube::DryRunLog& plan,
                   const std::vector<std::string>& host_actions = {});

}  // namespace lumadm::cmd
