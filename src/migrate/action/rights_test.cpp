// The rules shipped in deploy/rbac/ grant exactly the rights the commands
// check before they run: a rule too few and the command is refused, a rule
// too many and the administrator grants what nothing uses.
#include "migrate/action/rights.h"

#include <filesystem>
#include <set>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <yaml-cpp/yaml.h>

namespace lumadm::migrate::action {
namespace {

using kube::Access;

// Every (verb, resource, group, scope, name, namespace) the rule files'
// roles grant: a ClusterRole's rules are cluster-wide, those of a Role
// without a namespace the import namespace's.
std::set<Access> Granted(std::initializer_list<const char*> files) {
  std::set<Access> out;
  for (const char* file : files)
  for (const YAML::Node& doc : YAML::LoadAllFromFile(std::string(LUMADM_SOURCE_DIR) + "/deploy/rbac/" + file)) {
    const bool cluster = doc["kind"].as<std::string>() == "ClusterRole";
    const std::string ns = doc["metadata"]["namespace"] ? doc["metadata"]["namespace"].as<std::string>() : "";
    for (const YAML::Node& rule : doc["rules"]) {
      std::vector<std::string> names = {""};
      if (rule["resourceNames"]) names = rule["resourceNames"].as<std::vector<std::string>>();
      for (const auto& group : rule["apiGroups"].as<std::vector<std::string>>())
        for (const auto& resource : rule["resources"].as<std::vector<std::string>>())
          for (const auto& verb : rule["verbs"].as<std::vector<std::string>>())
            for (const auto& name : names) out.insert({verb, resource, group, cluster, name, ns});
    }
  }
  return out;
}

std::set<Access> Union(std::initializer_list<std::vector<Access>> lists) {
  std::set<Access> out;
  for (const auto& l : lists) out.insert(l.begin(), l.end());
  return out;
}

std::string Show(const std::set<Access>& s) {
  std::string out;
  for (const Access& a : s)
    out += fmt::format("  {}{}{}{}\n", kube::Describe(a), a.cluster_scoped ? " (cluster)" : "",
                       a.name.empty() ? "" : " " + a.name, a.namespace_.empty() ? "" : " in " + a.namespace_);
  return out;
}

TEST(Rights, TheShippedRulesGrantExactlyWhatTheCommandsCheck) {
  struct Case {
    const char* who;
    std::set<Access> granted, needed;
  } cases[] = {
      {"an administrator on a database host", Granted({"import-host.yaml", "image-config.yaml"}),
       Union({InitRights(), AddRights(), StartRights(), StatusRights(), RollbackRights()})},
      {"the one who commits", Granted({"import-commit.yaml", "image-config.yaml"}), Union({CommitRights()})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.who);
    std::set<Access> missing, unused;
    const std::set<Access>& granted = c.granted;
    for (const Access& a : c.needed)
      if (!granted.count(a)) missing.insert(a);
    for (const Access& a : granted)
      if (!c.needed.count(a)) unused.insert(a);
    EXPECT_TRUE(missing.empty()) << "not granted:\n" << Show(missing);
    EXPECT_TRUE(unused.empty()) << "granted, used by no command:\n" << Show(unused);
  }
}

}  // namespace
}  // namespace lumadm::migrate::action
