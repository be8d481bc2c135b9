// Users bound to the rules of deploy/rbac/ on a real control plane, and what
// they asked of it (its audit log).
#pragma once

#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "harness.h"
#include "kube/access.h"
#include "kube/encoding.h"
#include "tests/support/temp_dir.h"

namespace lumadm::testing {

// The roles of a file of deploy/rbac/.
inline std::vector<nlohmann::json> RuleDocs(const std::string& file) {
  const std::string text = ReadFile(SourcePath("deploy/rbac/") + file);
  std::vector<nlohmann::json> docs;
  for (size_t at = 0; at < text.size();) {
    size_t end = text.find("\n---\n", at);
    if (end == std::string::npos) end = text.size();
    auto doc = kube::LoadYaml(text.substr(at, end - at), file);
    EXPECT_TRUE(doc) << doc.error().message;
    if (doc && doc->is_object()) docs.push_back(*doc);
    at = end + 5;
  }
  EXPECT_FALSE(docs.empty()) << file;
  return docs;
}

// Every right the files grant, one verb on one resource each; a Role's
// namespace_ is its own (empty when the file leaves it to the one applying).
inline std::vector<kube::Access> Rights(const std::vector<std::string>& files) {
  std::vector<kube::Access> out;
  for (const std::string& file : files)
    for (const nlohmann::json& role : RuleDocs(file)) {
      const bool cluster = role["kind"] == "ClusterRole";
      const std::string ns = role["metadata"].value("namespace", "");
      for (const nlohmann::json& rule : role["rules"]) {
        nlohmann::json names = rule.value("resourceNames", nlohmann::json::array({""}));
        for (const std::string group : rule["apiGroups"])
          for (const std::string resource : rule["resources"])
            for (const std::string verb : rule["verbs"])
              for (const std::string name : names) out.push_back({verb, resource, group, cluster, name, ns});
      }
    }
  return out;
}

// Binds `user` to the files' rights but `without` (when given): a
// ClusterRole and one Role per namespace, with their bindings; a Role the
// files leave without a namespace goes to `ns`.
inline void BindUser(World& world, const std::string& user, const std::vector<std::string>& files,
                     const std::string& ns, const kube::Access* without = nullptr) {
  std::map<std::string, nlohmann::json> rules;  // "" for the ClusterRole, else a namespace
  for (const kube::Access& a : Rights(files)) {
    if (without && *without == a) continue;
    nlohmann::json one = {{"apiGroups", {a.group}}, {"resources", {a.resource}}, {"verbs", {a.verb}}};
    if (!a.name.empty()) one["resourceNames"] = {a.name};
    rules[a.cluster_scoped ? "" : (a.namespace_.empty() ? ns : a.namespace_)].push_back(one);
  }
  nlohmann::json items = nlohmann::json::array();
  for (const auto& [where, list] : rules) {
    const bool cluster = where.empty();
    nlohmann::json meta = {{"name", user}};
    if (!cluster) meta["namespace"] = where;
    const std::string kind = cluster ? "ClusterRole" : "Role";
    items.push_back({{"apiVersion", "rbac.authorization.k8s.io/v1"}, {"kind", kind}, {"metadata", meta}, {"rules", list}});
    items.push_back({{"apiVersion", "rbac.authorization.k8s.io/v1"},
                     {"kind", kind + "Binding"},
                     {"metadata", meta},
                     {"roleRef", {{"apiGroup", "rbac.authorization.k8s.io"}, {"kind", kind}, {"name", user}}},
                     {"subjects", {{{"kind", "User"}, {"apiGroup", "rbac.authorization.k8s.io"}, {"name", user}}}}});
  }
  const std::string path = world.Dir() + "/rbac-" + user + ".json";
  WriteFile(path, nlohmann::json{{"apiVersion", "v1"}, {"kind", "List"}, {"items", items}}.dump());
  ProcessResult r = world.Kubectl({"apply", "-f", path});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
}

// One request as RBAC judged it; `write` for a change that was no dry run.
struct Seen {
  kube::Access access;
  bool write = false;
};

// Where the audit log ends now: later reads start there (a line cut in half
// is an earlier request's, passed over as unreadable).
inline size_t AuditSize(World& world) { return std::filesystem::file_size(world.RealControlPlane().AuditLog()); }

// What `user` (by its own credentials, or impersonated) asked of the API
// server since the audit log was `from` bytes long, reviews of its own
// rights left out; a namespaced access in `ns` has an empty namespace_.
inline std::vector<Seen> SeenOf(World& world, const std::string& user, size_t from, const std::string& ns) {
  world.Requests();  // the log holds everything answered so far
  std::vector<Seen> out;
  std::stringstream lines(ReadFile(world.RealControlPlane().AuditLog()).substr(from));
  for (std::string line; std::getline(lines, line);) {
    nlohmann::json e = nlohmann::json::parse(line, nullptr, false);
    if (!e.is_object() || e.value("stage", "") != "ResponseComplete" || !e.contains("objectRef")) continue;
    const std::string who = e.contains("impersonatedUser") ? e["impersonatedUser"].value("username", "")
                                                           : e["user"].value("username", "");
    if (who != user) continue;
    const nlohmann::json& o = e["objectRef"];
    std::string resource = o.value("resource", "");
    if (resource.starts_with("selfsubject")) continue;  // reviews of its own rights
    if (!o.value("subresource", "").empty()) resource += "/" + o.value("subresource", "");
    const std::string verb = e.value("verb", "");
    const bool dry = e.value("requestURI", "").find("dryRun=All") != std::string::npos;
    const std::string where = o.value("namespace", "");
    // A namespace object is judged in its own namespace.
    const bool cluster = where.empty();
    out.push_back({{verb, resource, o.value("apiGroup", ""), cluster, o.value("name", ""), where == ns ? "" : where},
                   !dry && verb != "get" && verb != "list" && verb != "watch"});
  }
  return out;
}

// Whether `rights` hold what was seen (a right naming one object holds only it).
inline bool Holds(const std::vector<kube::Access>& rights, const kube::Access& seen) {
  for (const kube::Access& r : rights)
    if (r.verb == seen.verb && r.resource == seen.resource && r.group == seen.group &&
        r.cluster_scoped == seen.cluster_scoped && r.namespace_ == seen.namespace_ &&
        (r.name.empty() || r.name == seen.name))
      return true;
  return false;
}

inline std::string Show(const kube::Access& a) {
  return kube::Describe(a) + (a.cluster_scoped ? " (cluster)" : "") + (a.namespace_.empty() ? "" : " in " + a.namespace_) +
         (a.name.empty() ? "" : " " + a.name);
}

}  // namespace lumadm::testing
