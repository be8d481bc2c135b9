/*
 * Turns the log of a dry run into what the user sees: a plan in words, or the objects as JSON or
 * YAML. PrintPlan picks the form by whether the output value is empty. FormatPlanObjects treats
 * whatever is not json as yaml, so it relies on Validate having refused other values first.
 */
#include "cmd/common/dry_run.h"

#include <fmt/format.h>

#include "console/output.h"
#include "kube/kinds.h"
#include "migrate/config/yaml_doc.h"

namespace lumadm::cmd {

using nlohmann::json;

void DryRunFlags::AddFlags(cli::FlagSet& flags) {
  flags.Bool("dry-run", 0, &dry_run, false,
             "run every read and check, then print what would change; nothing is changed (objects are checked "
             "with the API server's dry run)");
  flags.String("output", 'o', &output, "",
               "with --dry-run: print the objects as they would be sent, one of (json, yaml)");
}

Result<> ValidateOutputFormat(const std::string& output) {
  if (output != "" && output != "json" && output != "yaml")
    return Failf("unable to match a printer suitable for the output format \"{}\", allowed formats are: json,yaml",
                 output);
  return {};
}

Result<> DryRunFlags::Validate() const {
  TRY(ValidateOutputFormat(output));
  if (!output.empty() && !dry_run) return Fail("--output is only used together with --dry-run");
  return {};
}

void DryRunFlags::RouteStatusLines() const {
  // Only lines written after this call move, so it has to come before the first status line, which
  // would otherwise mix with the objects.
  if (dry_run && !output.empty())
    console::SetSink(console::Target::Stdout, console::GetSink(console::Target::Stderr));
}

std::string FormatPlan(const kube::DryRunLog& plan) {
  std::string out;
  for (const auto& w : plan) {
    // An object without a namespace shows its bare name: "a" rather than "ns/a".
    std::string name = w.namespace_.empty() ? w.name : w.namespace_ + "/" + w.name;
    out += fmt::format("  {} {} {} ({})\n", w.verb, w.kind.kind, name,
                       w.checked ? "accepted by the API server's dry run"
                                 : "not checked: its namespace does not exist until the real run creates it");
  }
  return out;
}

namespace {

json Shown(const kube::DryRunWrite& w) {
  // A patch holds just the changed parts, so the server's answer is shown in its place.
  json obj = w.verb == "create" || w.verb == "update" || w.sent.is_null() ? w.sent : w.answer;
  // Masks the copy in obj: the key names stay visible and the log keeps its values.
  if (w.kind.kind == "Secret" && w.kind.api_version == "v1")
    for (const char* key : {"data", "stringData"})
      if (obj.contains(key) && obj[key].is_object())
        for (auto& [k, v] : obj[key].items()) v = "<redacted>";
  return obj;
}

}  // namespace

Result<std::string> FormatPlanObjects(const kube::DryRunLog& plan, const std::string& output) {
  json items = json::array();
  // Deletes are left out, so a plan of deletes alone gives an empty List in JSON and empty text in
  // YAML.
  for (const auto& w : plan)
    if (w.verb != "delete") items.push_back(Shown(w));
  if (output == "json") return json{{"apiVersion", "v1"}, {"kind", "List"}, {"items", items}}.dump(4) + "\n";
  std::string out;
  for (const auto& item : items) out += "---\n" + TRY(migrate::config::EncodeYaml(item));
  return out;
}

Result<> PrintPlan(std::ostream& out, const DryRunFlags& flags, const kube::DryRunLog& plan,
                   const std::vector<std::string>& host_actions) {
  if (!flags.output.empty()) {
    // An encoding error returns from here before anything is written.
    out << TRY(FormatPlanObjects(plan, flags.output));
    out.flush();
    return {};
  }
  std::string text = "\nDry run: nothing was changed. The real run would:\n";
  for (const auto& a : host_actions) text += "  " + a + "\n";
  text += plan.empty() ? "  change no Kubernetes object\n" : FormatPlan(plan);
  out << text;
  out.flush();
  return {};
}

}  // namespace lumadm::cmd
