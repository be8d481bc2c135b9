/*
 * Moves the cluster configuration record between its structs and JSON. Input goes through readSpec
 * and readNode, whose error carries the path of the bad field; ParseClusterConfig adds the
 * record's name to it, and the from_json overloads turn a failed Result into an exception. Output
 * goes through the to_json overloads, which decide what is left out when empty. Reader and writer
 * spell the keys separately, so a new field needs a line in both.
 */
#include "apis/cluster_config.h"

#include <cstdint>
#include <stdexcept>

#include <fmt/format.h>

#include "util/json.h"

namespace lumadm::apis {
namespace {

using nlohmann::json;

using lumadm::json::Reader;

// Outside input: a missing key or null reads as the zero value, a value of
// the wrong type is an error that names its path.
Result<NodeInfo> readNode(const json& j, const std::string& path) {
  // Runs once per list element with its indexed path, so a bad second node is reported as
  // spec.nodeinfos[1].
  if (!j.is_object()) return Failf("{}: must be an object, got {}", path, j.type_name());
  NodeInfo n;
  Reader r{j, path};
  TRY(r.Text("address", n.address));
  TRY(r.Text("hostId", n.host_id));
  TRY(r.Text("rack", n.rack));
  TRY(r.Text("ordinal", n.ordinal));
  TRY(r.Text("kubenode", n.kube_node));
  TRY(r.Integer("fsgroupId", n.fs_group_id));
  TRY(r.Flag("migrated", n.migrated));
  return n;
}

Result<ClusterConfigSpec> readSpec(const json& j, const std::string& path) {
  ClusterConfigSpec s;
  // A null spec is an empty one, not an error. ParseClusterConfig relies on this and passes null
  // when the key is absent.
  if (j.is_null()) return s;
  if (!j.is_object()) return Failf("{}: must be an object, got {}", path, j.type_name());
  Reader r{j, path};
  TRY(r.Text("cluster", s.cluster));
  TRY(r.Text("serverType", s.server_type));
  TRY(r.Text("serverVersion", s.server_version));
  TRY(r.Text("datacenter", s.datacenter));
  TRY(r.Records("nodeinfos", s.node_infos, readNode));
  TRY(r.Texts("seeds", s.seeds));
  return s;
}

// Bridge to the from_json form, which returns nothing and can report failure only by throwing:
// std::invalid_argument with the Result's message.
template <typename T>
T orThrow(Result<T> r) {
  if (!r) throw std::invalid_argument(r.error().message);
  return std::move(*r);
}

}  // namespace

std::string ClusterConfig::Name() const { return lumadm::json::StringOr(metadata, "name"); }
std::string ClusterConfig::Namespace() const { return lumadm::json::StringOr(metadata, "namespace"); }
std::string ClusterConfig::ResourceVersion() const { return lumadm::json::StringOr(metadata, "resourceVersion"); }

ClusterConfig NewClusterConfig(std::string_view name, std::string_view ns, ClusterConfigSpec spec) {
  ClusterConfig c;
  c.metadata = {{"name", std::string(name)}, {"namespace", std::string(ns)}};
  c.spec = std::move(spec);
  return c;
}

void to_json(json& j, const NodeInfo& n) {
  j = json{{"address", n.address}, {"hostId", n.host_id}, {"rack", n.rack},
           {"ordinal", n.ordinal},  {"kubenode", n.kube_node}, {"migrated", n.migrated}};
  // 0 stands for unset, and reading the missing key gives 0 again. Negative ids are written.
  if (n.fs_group_id != 0) j["fsgroupId"] = n.fs_group_id;
}

void from_json(const json& j, NodeInfo& n) { n = orThrow(readNode(j, "nodeinfo")); }

void to_json(json& j, const ClusterConfigSpec& s) {
  j = json{{"cluster", s.cluster},
           {"serverType", s.server_type},
           {"serverVersion", s.server_version},
           {"datacenter", s.datacenter}};
  // The list key is always present; a record without nodes says so with null.
  j["nodeinfos"] = s.node_infos.empty() ? json(nullptr) : json(s.node_infos);
  if (!s.seeds.empty()) j["seeds"] = s.seeds;
}

void from_json(const json& j, ClusterConfigSpec& s) { s = orThrow(readSpec(j, "spec")); }

void to_json(json& j, const ClusterConfig& c) {
  j = json{{"apiVersion", kClusterConfigAPIVersion}, {"kind", kClusterConfigKind}, {"spec", c.spec}};
  // Null or empty metadata drops the key instead of writing an empty object.
  if (c.metadata.is_object() && !c.metadata.empty()) j["metadata"] = c.metadata;
}

void from_json(const json& j, ClusterConfig& c) { c = orThrow(ParseClusterConfig(j)); }

Result<ClusterConfigSpec> ParseClusterConfigSpec(const json& j) { return readSpec(j, "spec"); }

Result<ClusterConfig> ParseClusterConfig(const json& j) {
  if (!j.is_object()) return Failf("invalid ClusterConfig: must be an object, got {}", j.type_name());
  ClusterConfig c;
  if (const json* m = lumadm::json::Member(j, "metadata"); m != nullptr && !m->is_null()) {
    if (!m->is_object()) return Failf("invalid ClusterConfig: metadata must be an object, got {}", m->type_name());
    c.metadata = *m;
  }
  const json* spec_member = lumadm::json::Member(j, "spec");
  auto spec = readSpec(spec_member != nullptr ? *spec_member : json(nullptr), "spec");
  if (!spec) {
    // Metadata is read before the spec so that the error can name the record, as in "invalid
    // ClusterConfig r: spec.seeds[1]".
    std::string name = c.Name();
    return Failf("invalid ClusterConfig{}: {}", name.empty() ? "" : " " + name, spec.error().message);
  }
  c.spec = std::move(*spec);
  return c;
}

}  // namespace lumadm::apis
