/*
 * Prints the state of an import as tables, JSON or YAML. Run gathers the whole report before it
 * writes, so a failed query leaves the output empty. FormatStatusTable only turns a finished
 * report into text and needs no connection.
 */
#include "cmd/import/status/status.h"

#include <ostream>

#include <fmt/format.h>

#include "cmd/common/dry_run.h"
#include "cmd/common/import_client.h"
#include "cmd/common/leaf.h"
#include "console/status.h"
#include "migrate/config/yaml_doc.h"

namespace lumadm::cmd {

namespace {

using migrate::action::StatusReport;

std::string Or(const std::string& s, const char* none = "<none>") { return s.empty() ? none : s; }

}  // namespace

std::string FormatStatusTable(const StatusReport& r) {
  std::string racks;
  for (const auto& rack : r.racks) racks += (racks.empty() ? "" : ",") + rack;
  // Both node columns use the recorded count: with 6 recorded and 2 moved, NODES shows 6 and MOVED
  // shows 2/6.
  std::string out = console::RenderColumns({{"CLUSTER", "DATACENTER", "RACKS", "NODES", "MOVED", "STAGE"},
                           {r.cluster, r.datacenter, Or(racks), std::to_string(r.nodes_recorded),
                            fmt::format("{}/{}", r.nodes_moved, r.nodes_recorded), r.stage_text}});
  std::vector<std::vector<std::string>> rows{
      {"ADDRESS", "RACK", "ORDINAL", "KUBE-NODE", "POD", "STEP", "READY", "STARTED"}};
  // Without a pod, READY and STARTED show "-" rather than "false", which keeps a node with no pod
  // apart from one whose pod is not ready. STARTED is true only for the exact state "Started".
  for (const auto& n : r.nodes)
    rows.push_back({n.address, n.rack, n.ordinal, Or(n.kube_node), n.pod_exists ? n.pod : "<none>",
                    std::string(migrate::action::StepText(n.step)), n.pod_exists ? (n.ready ? "true" : "false") : "-",
                    n.pod_exists ? (n.node_state == "Started" ? "true" : "false") : "-"});
  out += "\n" + console::RenderColumns(rows);
  // One existing StatefulSet is enough to show the rack table. With three racks and one set at 2/3
  // ready, that row reads 2/3 and the other two read "-" and "not created"; with none existing the
  // table is left out.
  bool committing = false;
  for (const auto& s : r.statefulsets) committing = committing || s.exists;
  if (committing) {
    std::vector<std::vector<std::string>> sets{{"RACK", "STATEFULSET", "READY", "SETTLED"}};
    for (const auto& s : r.statefulsets)
      sets.push_back({s.rack, s.name, s.exists ? fmt::format("{}/{}", s.ready_replicas, s.replicas) : "-",
                      s.exists ? (s.settled ? "true" : "false") : "not created"});
    out += "\n" + console::RenderColumns(sets);
  }
  out += "\nNext: " + r.next + "\n";
  for (const auto& i : r.inconsistencies) out += "Inconsistency: " + i + "\n";
  return out;
}

void StatusOptions::AddFlags(cli::FlagSet& flags) {
  flags.String("output", 'o', &output, "", "output format: one of (json, yaml); a table when not given");
}

Result<> StatusOptions::Complete(cli::Command&, const std::vector<std::string>&) { return CompleteNamespace(*this); }

// Run prints the table for whatever is neither json nor yaml, so an unknown format has to be
// refused before it gets there.
Result<> StatusOptions::Validate() { return ValidateOutputFormat(output); }

Result<> StatusOptions::Run() {
  auto cfg = TRY(OpenImportConfiguration(*this, nullptr));
  StatusReport report = TRY(migrate::action::Status(cfg.client).Run());
  std::ostream& out = *streams.out;
  if (output == "json") {
    out << migrate::action::StatusJson(report).dump(4) << "\n";
  } else if (output == "yaml") {
    // Encodes the same document as the JSON branch, so the two formats carry the same fields; an
    // encoding error returns before anything is written.
    out << TRY(migrate::config::EncodeYaml(migrate::action::StatusJson(report)));
  } else {
    out << FormatStatusTable(report);
  }
  out.flush();
  return {};
}

std::unique_ptr<cli::Command> NewStatusCmd(const Streams& streams) {
  return NewLeaf(LeafSpec{.use = "status [flags]",
                          .short_desc = "show where the import of Cassandra installation to Kubernetes stands",
                          .example = "\n\t# show the import's stage, each node's step and what to do next\n\tlumadm "
                                     "import status -n <namespace>\n\n\t# the same facts as one document\n\tlumadm "
                                     "import status -n <namespace> -o json\n\t",
                          .silence_usage = true},
                 std::make_shared<StatusOptions>(), streams);
}

}  // namespace lumadm::cmd
