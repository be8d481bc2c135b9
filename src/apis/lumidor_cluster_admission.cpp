/*
 * Decides whether a cluster object may be created, changed or deleted, returning either an error
 * or an empty warnings list. Create and update share one check of the datacenters' names and
 * namespaces; update first compares the old and new sets of datacenter names, while delete accepts
 * the object as it is. Nothing here modifies the cluster, and the only shared state is the
 * replaceable logger that the entry points write through.
 */
#include "apis/lumidor_cluster_admission.h"

#include <algorithm>
#include <cstdio>

#include <fmt/format.h>

#include "util/json.h"

namespace lumadm::apis {
namespace {

using nlohmann::json;

// Returns a reference to the one function-local logger, so an assignment through it changes what
// every later call uses.
WebhookLogger& webhookLogger() {
  static WebhookLogger logger = [](const std::string& message,
                                   const std::vector<std::pair<std::string, std::string>>& pairs) {
    std::string line = "INFO lumidorcluster-webhook " + message;
    for (const auto& [k, v] : pairs) line += fmt::format(" {}={}", k, v);
    std::fprintf(stderr, "%s\n", line.c_str());
  };
  return logger;
}

std::string join(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) out += (i ? std::string(sep) : "") + parts[i];
  return out;
}

// Stops at the first failure. Names are checked for all datacenters before any namespace, so a bad
// name in the last one is reported ahead of a namespace mismatch in the first.
Result<void> validateCluster(const LumidorCluster& c) {
  if (!c.spec.k8ssandra.cassandra) return {};  // no datacenters to check
  for (const auto& dc : c.spec.k8ssandra.cassandra->datacenters) {
    auto violations = DNS1035LabelViolations(dc.metadata.name);
    if (!violations.empty())
      return Failf(
          "invalid DC name (you might want to use .spec.k8ssandra.cassandra.datacenterName to override the name used "
          "in Cassandra): {}",
          join(violations, ", "));
  }
  // validateDcNamespaces
  for (const auto& dc : c.spec.k8ssandra.cassandra->datacenters) {
    // An empty namespace is accepted; only one that is set has to equal the cluster's own.
    if (!dc.metadata.namespace_.empty() && dc.metadata.namespace_ != c.Namespace())
      return Failf("dc {} namespace {} does not match LumidorCluster namespace {}", dc.metadata.name,
                   dc.metadata.namespace_, c.Namespace());
  }
  return {};
}

std::vector<std::string> datacenterNames(const LumidorCluster& c) {
  std::vector<std::string> names;
  if (c.spec.k8ssandra.cassandra)
    for (const auto& dc : c.spec.k8ssandra.cassandra->datacenters) names.push_back(dc.metadata.name);
  return names;
}

}  // namespace

void Default(const LumidorCluster& cluster) {
  webhookLogger()("LumidorCluster default values", {{std::string(kLumidorClusterKind), cluster.Name()}});
}

Result<std::vector<std::string>> ValidateCreate(const LumidorCluster& cluster) {
  webhookLogger()("validate LumidorCluster create", {{std::string(kLumidorClusterKind), cluster.Name()}});
  TRY(validateCluster(cluster));
  return std::vector<std::string>{};
}

Result<std::vector<std::string>> ValidateUpdate(const LumidorCluster& cluster, const json& old_object) {
  // The kind is tested before parsing, so an object of another kind gets this message rather than
  // a parse error about some member.
  if (lumadm::json::StringOr(old_object, "kind") != kLumidorClusterKind)
    return Failf("expected a LumidorCluster but got a {}",
                 old_object.is_object() ? lumadm::json::StringOr(old_object, "kind", "object without kind")
                                        : std::string(old_object.type_name()));
  auto old_cluster = ParseLumidorCluster(old_object);
  if (!old_cluster) return FailWrap("old LumidorCluster", old_cluster.error());
  auto new_names = datacenterNames(cluster);
  auto old_names = datacenterNames(*old_cluster);
  // True once any name in `from` is absent from `in`; order and duplicates have no effect.
  auto missing = [](const std::vector<std::string>& from, const std::vector<std::string>& in) {
    for (const auto& n : from)
      if (std::find(in.begin(), in.end(), n) == in.end()) return true;
    return false;
  };
  // Old dc1, dc2 against new dc1, dc3 is refused: dc2 is gone and dc3 is new, which a rename would
  // also look like. Going from dc1 to dc1, dc2 passes, since only one direction has a missing
  // name.
  if (missing(old_names, new_names) && missing(new_names, old_names))
    return Fail("renaming, as well as adding and removing DCs at the same time is prohibited as it can cause data loss");
  TRY(validateCluster(cluster));
  return std::vector<std::string>{};
}

Result<std::vector<std::string>> ValidateDelete(const LumidorCluster& cluster) {
  webhookLogger()("validate LumidorCluster delete", {{"name", cluster.Name()}});
  return std::vector<std::string>{};
}

// Length and form are judged separately, so 64 capital letters yield two messages.
std::vector<std::string> DNS1035LabelViolations(std::string_view text) {
  std::vector<std::string> errs;
  if (text.size() > 63) errs.push_back("must be no more than 63 characters");
  // The empty test must come first, because front() and back() are undefined on an empty view. A
  // single letter such as "a" passes as both ends, while "dc-" fails on its last character.
  bool matches = !text.empty() && text.front() >= 'a' && text.front() <= 'z' &&
                 ((text.back() >= 'a' && text.back() <= 'z') || (text.back() >= '0' && text.back() <= '9'));
  for (char c : text)
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-')) matches = false;
  if (!matches)
    errs.push_back(
        "a DNS-1035 label must consist of lower case alphanumeric characters or '-', start with an alphabetic "
        "character, and end with an alphanumeric character (e.g. 'my-name',  or 'abc-123', regex used for "
        "validation is '[a-z]([-a-z0-9]*[a-z0-9])?')");
  return errs;
}

// The logger must hold a callable: invoking an empty std::function throws std::bad_function_call.
void SetWebhookLogger(WebhookLogger logger) { webhookLogger() = std::move(logger); }

}  // namespace lumadm::apis
