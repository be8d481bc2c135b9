#include "kube/access.h"

#include <map>

#include <fmt/format.h>

#include "util/json.h"

namespace lumadm::kube {

std::string Describe(const Access& access) {
  return access.group.empty() ? fmt::format("{} {}", access.verb, access.resource)
                              : fmt::format("{} {}.{}", access.verb, access.resource, access.group);
}

namespace {

bool Lists(const nlohmann::json& rule, const char* key, const std::string& value) {
  const nlohmann::json* list = json::Member(rule, key);
  if (list == nullptr || !list->is_array()) return false;
  for (const auto& v : *list)
    if (v.is_string() && (v == "*" || v == value)) return true;
  return false;
}

// Whether one rule of a rules review grants the access. Stricter than the
// authorizer where in doubt (a refusal here is asked again one by one).
bool Grants(const nlohmann::json& rule, const Access& a) {
  if (!Lists(rule, "verbs", a.verb) || !Lists(rule, "apiGroups", a.group) || !Lists(rule, "resources", a.resource))
    return false;
  const nlohmann::json* names = json::Member(rule, "resourceNames");
  if (names == nullptr || !names->is_array() || names->empty()) return true;
  if (a.name.empty()) return false;
  for (const auto& n : *names)
    if (n.is_string() && n == a.name) return true;
  return false;
}

// One review, one yes or no.
Result<bool> Allowed(Client& client, const Access& a) {
  nlohmann::json attributes = {{"verb", a.verb}, {"group", a.group}};
  const size_t slash = a.resource.find('/');
  attributes["resource"] = a.resource.substr(0, slash);
  if (slash != std::string::npos) attributes["subresource"] = a.resource.substr(slash + 1);
  if (!a.cluster_scoped) attributes["namespace"] = a.namespace_.empty() ? client.Namespace() : a.namespace_;
  if (!a.name.empty()) attributes["name"] = a.name;
  nlohmann::json review = {{"apiVersion", "authorization.k8s.io/v1"},
                           {"kind", "SelfSubjectAccessReview"},
                           {"spec", {{"resourceAttributes", attributes}}}};
  // Stores nothing, so a dry-run client asks the same.
  auto answer = client.PostPath("/apis/authorization.k8s.io/v1/selfsubjectaccessreviews", review);
  if (!answer) return FailWrap(fmt::format("asking whether this user may {}", Describe(a)), answer.error());
  const nlohmann::json* allowed = json::At(*answer, {"status", "allowed"});
  if (allowed == nullptr || !allowed->is_boolean())
    return Failf("asking whether this user may {}: the server's answer says neither yes nor no", Describe(a));
  return allowed->get<bool>();
}

// The resource rules the user holds in a namespace; none when the server
// cannot list them all (another authorizer than RBAC).
Result<nlohmann::json> RulesIn(Client& client, const std::string& ns) {
  nlohmann::json review = {{"apiVersion", "authorization.k8s.io/v1"},
                           {"kind", "SelfSubjectRulesReview"},
                           {"spec", {{"namespace", ns}}}};
  auto answer = client.PostPath("/apis/authorization.k8s.io/v1/selfsubjectrulesreviews", review);
  if (!answer) return FailWrap(fmt::format("listing this user's rights in namespace {}", ns), answer.error());
  const nlohmann::json* incomplete = json::At(*answer, {"status", "incomplete"});
  const nlohmann::json* rules = json::At(*answer, {"status", "resourceRules"});
  if ((incomplete != nullptr && incomplete->is_boolean() && incomplete->get<bool>()) || rules == nullptr ||
      !rules->is_array())
    return nlohmann::json::array();
  return *rules;
}

}  // namespace

Result<std::vector<Access>> Refused(Client& client, const std::vector<Access>& accesses) {
  // One rules review per namespace answers most of them at once. A
  // namespace's rules also hold those bound there from cluster roles, which
  // grant nothing cluster-wide: cluster-scoped rights, and any the rules do
  // not plainly grant, are asked one by one.
  std::map<std::string, nlohmann::json> rules;
  std::vector<Access> refused;
  for (const Access& a : accesses) {
    if (!a.cluster_scoped) {
      const std::string ns = a.namespace_.empty() ? client.Namespace() : a.namespace_;
      if (!rules.contains(ns)) rules[ns] = TRY(RulesIn(client, ns));
      bool granted = false;
      for (const auto& rule : rules[ns]) granted = granted || Grants(rule, a);
      if (granted) continue;
    }
    if (!TRY(Allowed(client, a))) refused.push_back(a);
  }
  return refused;
}

Result<void> RequireAccess(Client& client, const std::vector<Access>& accesses, const std::string& what) {
  std::vector<Access> refused = TRY(Refused(client, accesses));
  if (refused.empty()) return {};
  std::string list;
  for (const Access& a : refused) {
    list += list.empty() ? "" : ", ";
    list += a.cluster_scoped ? Describe(a)
                             : fmt::format("{} in namespace \"{}\"", Describe(a),
                                           a.namespace_.empty() ? client.Namespace() : a.namespace_);
  }
  return Failf("{} needs rights this user does not have: {}", what, list);
}

}  // namespace lumadm::kube
