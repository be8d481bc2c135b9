/*
 * Answers the requests by which clients learn what the server offers: API groups, versions,
 * resources, the server version and OpenAPI documents. Discovery and OpenApi split the path with
 * PathSegments and choose an answer by the number of segments and the first few names. Their
 * content is computed from the store's type list on each call, with nothing cached, so newly
 * registered types show up in the next answer. Both return an empty optional for paths that are
 * not theirs and a 404 error for paths that are theirs but name something unknown.
 */
#include "sim/kubesim/discovery.h"

#include <fmt/format.h>

namespace lumadm::kubesim {

using json = nlohmann::json;

namespace {

json ResourceList(const std::vector<ResourceType>& types, const std::string& group, const std::string& version) {
  json resources = json::array();
  for (const auto& t : types) {
    if (t.group != group || t.version != version) continue;
    json r = {{"name", t.plural},
              {"singularName", t.singular},
              {"namespaced", t.namespaced},
              {"kind", t.kind},
              {"verbs", {"create", "delete", "deletecollection", "get", "list", "patch", "update", "watch"}}};
    if (!t.short_names.empty()) r["shortNames"] = t.short_names;
    if (!t.categories.empty()) r["categories"] = t.categories;
    resources.push_back(r);
    // A status subresource is listed as a resource of its own, named like "deployments/status",
    // which is how Kubernetes clients see that it exists. It offers only get, patch and update, as
    // it cannot be created or deleted apart from its object.
    if (t.status_subresource)
      resources.push_back({{"name", t.plural + "/status"},
                           {"singularName", ""},
                           {"namespaced", t.namespaced},
                           {"kind", t.kind},
                           {"verbs", {"get", "patch", "update"}}});
  }
  return {{"kind", "APIResourceList"},
          {"apiVersion", "v1"},
          {"groupVersion", group.empty() ? version : group + "/" + version},
          {"resources", resources}};
}

// Gives the distinct versions in the order the types list them. The result is empty for an unknown
// group, which callers use as the test for its existence.
std::vector<std::string> VersionsOf(const std::vector<ResourceType>& types, const std::string& group) {
  std::vector<std::string> out;
  for (const auto& t : types)
    if (t.group == group && std::find(out.begin(), out.end(), t.version) == out.end()) out.push_back(t.version);
  return out;
}

json Group(const std::vector<ResourceType>& types, const std::string& group) {
  json versions = json::array();
  for (const auto& v : VersionsOf(types, group))
    versions.push_back({{"groupVersion", group + "/" + v}, {"version", v}});
  // The version listed first is the preferred one, so the order of the store's types decides: with
  // v1 ahead of v1beta1, clients are pointed to v1.
  return {{"name", group}, {"versions", versions}, {"preferredVersion", versions.empty() ? json::object() : versions[0]}};
}


ApiError NotFoundPath() { return MakeStatus(404, "NotFound", "the server could not find the requested resource"); }

}  // namespace

// Empty segments are dropped, so leading, doubled and trailing slashes make no difference:
// "/apis//apps/" gives "apis" and "apps". HandleResource splits its paths here too, so a change
// affects both.
std::vector<std::string> PathSegments(const std::string& path) {
  std::vector<std::string> out;
  size_t i = 0;
  while (i < path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string::npos) j = path.size();
    if (j > i) out.push_back(path.substr(i, j - i));
    i = j + 1;
  }
  return out;
}

std::optional<ApiResult<json>> Discovery(const Store& store, const std::string& path,
                                         const std::string& server_address) {
  // The lengths handled here end where resource paths begin: /apis/apps/v1 has three segments and
  // is answered here, while /apis/apps/v1/deployments has four and falls through to the empty
  // optional.
  auto seg = PathSegments(path);
  auto types = store.Types();
  if (seg.size() == 1 && seg[0] == "api")
    return json{{"kind", "APIVersions"},
                {"versions", {"v1"}},
                {"serverAddressByClientCIDRs", {{{"clientCIDR", "0.0.0.0/0"}, {"serverAddress", server_address}}}}};
  if (seg.size() == 2 && seg[0] == "api") {
    if (seg[1] != "v1") return Unexpected(NotFoundPath());
    return ResourceList(types, "", "v1");
  }
  if (seg.size() == 1 && seg[0] == "apis") {
    json groups = json::array();
    std::vector<std::string> seen;
    for (const auto& t : types) {
      // Core types have an empty group and are reached through /api, so they do not appear among
      // the groups. A group with several types or versions is listed once.
      if (t.group.empty() || std::find(seen.begin(), seen.end(), t.group) != seen.end()) continue;
      seen.push_back(t.group);
      groups.push_back(Group(types, t.group));
    }
    return json{{"kind", "APIGroupList"}, {"apiVersion", "v1"}, {"groups", groups}};
  }
  if (seg.size() == 2 && seg[0] == "apis") {
    if (VersionsOf(types, seg[1]).empty()) return Unexpected(NotFoundPath());
    json g = Group(types, seg[1]);
    g["kind"] = "APIGroup";
    g["apiVersion"] = "v1";
    return g;
  }
  if (seg.size() == 3 && seg[0] == "apis") {
    auto versions = VersionsOf(types, seg[1]);
    if (std::find(versions.begin(), versions.end(), seg[2]) == versions.end()) return Unexpected(NotFoundPath());
    return ResourceList(types, seg[1], seg[2]);
  }
  return std::nullopt;
}

// Derives major and minor from the version string: "v1.32.0" loses its "v" and gives "1" and "32".
// Without a dot the minor is empty, and gitVersion keeps the string as it was given.
json VersionInfo(const std::string& git_version) {
  std::string v = git_version;
  if (!v.empty() && v[0] == 'v') v = v.substr(1);
  std::string major = v.substr(0, v.find('.'));
  std::string rest = v.find('.') == std::string::npos ? "" : v.substr(v.find('.') + 1);
  std::string minor = rest.substr(0, rest.find('.'));
  return {{"major", major},
          {"minor", minor},
          {"gitVersion", git_version},
          {"gitCommit", "0000000000000000000000000000000000000000"},
          {"gitTreeState", "clean"},
          {"buildDate", "2026-01-01T00:00:00Z"},
          {"goVersion", "go1.23.0"},
          {"compiler", "gc"},
          {"platform", "linux/amd64"}};
}

namespace {

json GroupVersionDoc(const std::vector<ResourceType>& types, const std::string& group, const std::string& version) {
  json paths = json::object();
  for (const auto& t : types) {
    if (t.group != group || t.version != version) continue;
    // Clients find the operations for a kind through this extension and read from the parameters
    // which query options, such as dryRun, a write accepts.
    json gvk = {{"group", t.group}, {"version", t.version}, {"kind", t.kind}};
    json params = json::array({{{"name", "fieldValidation"}, {"in", "query"}, {"schema", {{"type", "string"}}}},
                               {{"name", "dryRun"}, {"in", "query"}, {"schema", {{"type", "string"}}}},
                               {{"name", "fieldManager"}, {"in", "query"}, {"schema", {{"type", "string"}}}}});
    json op = {{"x-kubernetes-group-version-kind", gvk},
               {"parameters", params},
               {"responses", {{"200", {{"description", "OK"}}}}}};
    // For a namespaced type the base ends in /namespaces/{namespace}/deployments, for a
    // cluster-scoped one in a form like /nodes. The braces are OpenAPI path templates and stay in
    // the text.
    std::string base = t.PathPrefix() + (t.namespaced ? "/namespaces/{namespace}/" : "/") + t.plural;
    // The action is set on a copy, so that only the patch operation carries it and put, get and
    // delete keep the plain form.
    json item_op = op;
    item_op["x-kubernetes-action"] = "patch";
    paths[base + "/{name}"] = {{"patch", item_op}, {"put", op}, {"get", op}, {"delete", op}};
    json coll_op = op;
    coll_op["x-kubernetes-action"] = "post";
    paths[base] = {{"post", coll_op}, {"get", op}};
  }
  // The schemas are empty, so a client learns paths and parameters from this document but no field
  // definitions.
  return {{"openapi", "3.0.0"},
          {"info", {{"title", "Kubernetes"}, {"version", "v1.32.0"}}},
          {"paths", paths},
          {"components", {{"schemas", json::object()}}}};
}

}  // namespace

std::optional<ApiResult<json>> OpenApi(const Store& store, const std::string& path) {
  auto seg = PathSegments(path);
  if (seg.size() < 2 || seg[0] != "openapi") return std::nullopt;
  if (seg[1] != "v3") return Unexpected(NotFoundPath());
  auto types = store.Types();
  if (seg.size() == 2) {
    json paths = json::object();
    auto add = [&](const std::string& group, const std::string& version) {
      std::string key = group.empty() ? "api/" + version : "apis/" + group + "/" + version;
      // The whole document is built just to hash it. The hash in the URL changes when the document
      // does, so a client may cache by URL: the key "apis/apps/v1" gives
      // /openapi/v3/apis/apps/v1?hash= and 16 hex digits.
      std::string doc = GroupVersionDoc(types, group, version).dump();
      paths[key] = {{"serverRelativeURL",
                     fmt::format("/openapi/v3/{}?hash={:016X}", key, std::hash<std::string>{}(doc))}};
    };
    // The core version is added by hand, and the loop below skips types with an empty group so
    // that it is not added twice.
    add("", "v1");
    std::vector<std::string> seen;
    for (const auto& t : types) {
      if (t.group.empty()) continue;
      std::string gv = t.group + "/" + t.version;
      if (std::find(seen.begin(), seen.end(), gv) != seen.end()) continue;
      seen.push_back(gv);
      add(t.group, t.version);
    }
    return json{{"paths", paths}};
  }
  // The keys listed above lead back here: openapi/v3/api/v1 has four segments, and
  // openapi/v3/apis/apps/v1 has five because of its group.
  if (seg.size() == 4 && seg[2] == "api") return GroupVersionDoc(types, "", seg[3]);
  if (seg.size() == 5 && seg[2] == "apis") {
    auto versions = VersionsOf(types, seg[3]);
    if (std::find(versions.begin(), versions.end(), seg[4]) == versions.end()) return Unexpected(NotFoundPath());
    return GroupVersionDoc(types, seg[3], seg[4]);
  }
  return Unexpected(NotFoundPath());
}

}  // namespace lumadm::kubesim
