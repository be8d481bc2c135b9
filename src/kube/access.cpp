#include "kube/access.h"

#include <fmt/format.h>

#include "util/json.h"

namespace lumadm::kube {

std::string Describe(const Access& access) {
  return access.group.empty() ? fmt::format("{} {}", access.verb, access.resource)
                              : fmt::format("{} {}.{}", access.verb, access.resource, access.group);
}

Result<std::vector<Access>> Refused(Client& client, const std::vector<Access>& accesses) {
  std::vector<Access> refused;
  for (const Access& a : accesses) {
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
    const nlohmann::json* status = json::Member(*answer, "status");
    const nlohmann::json* allowed = status ? json::Member(*status, "allowed") : nullptr;
    if (allowed == nullptr || !allowed->is_boolean())
      return Failf("asking whether this user may {}: the server's answer says neither yes nor no", Describe(a));
    if (!allowed->get<bool>()) refused.push_back(a);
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
