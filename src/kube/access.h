// Rights as RBAC names them, and asking the API server whether the user has
// them (SelfSubjectAccessReview) before a run that must not stop halfway.
#pragma once

#include <compare>
#include <string>
#include <utility>
#include <vector>

#include "kube/client.h"
#include "util/error.h"

namespace lumadm::kube {

// One verb on one resource: "update nodes", "get pods".
struct Access {
  std::string verb;
  std::string resource;  // plural, with "/subresource" where there is one
  std::string group;     // API group; empty for the core group
  bool cluster_scoped = false;
  // Set where the rules name the one object (resourceNames).
  std::string name;
  // Another namespace than the client's, where the right is needed there.
  std::string namespace_;
  auto operator<=>(const Access&) const = default;
};

// A right in the client's namespace, and one cluster-wide (limited to the
// object `name` when one is given).
inline Access InNamespace(std::string verb, std::string resource, std::string group = "") {
  return {std::move(verb), std::move(resource), std::move(group), false, "", ""};
}
inline Access ClusterWide(std::string verb, std::string resource, std::string group = "", std::string name = "") {
  return {std::move(verb), std::move(resource), std::move(group), true, std::move(name), ""};
}

// "update nodes", "create statefulsets.apps", "get pods/status".
std::string Describe(const Access& access);

// Asks the server about each access, for its namespace or else the client's
// (cluster-wide for a cluster-scoped one), and returns those it refuses, in order. A
// request that fails is an error, never a refusal.
Result<std::vector<Access>> Refused(Client& client, const std::vector<Access>& accesses);

// Fails when the user lacks any of the accesses, naming every one it lacks:
// "<what> needs rights this user does not have: update nodes, get pods in
// namespace "x"".
Result<void> RequireAccess(Client& client, const std::vector<Access>& accesses, const std::string& what);

}  // namespace lumadm::kube
