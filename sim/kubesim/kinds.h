// The kinds the server knows: built-in ones and those added by CRDs.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace lumadm::kubesim {

struct ResourceType {
  std::string group;    // "" for the core group
  std::string version;  // "v1"
  std::string kind;     // "ConfigMap"
  std::string plural;   // "configmaps"
  std::string singular; // "configmap"
  bool namespaced = true;
  std::vector<std::string> short_names;
  std::vector<std::string> categories;
  bool status_subresource = false;
  // Defined by a CustomResourceDefinition: updates need a resourceVersion and
  // strategic merge patch is refused, as a real server does.
  bool custom = false;
  std::string crd_name;  // the defining CRD, for custom kinds

  std::string ApiVersion() const { return group.empty() ? version : group + "/" + version; }
  // "configmaps" or "leases.coordination.k8s.io": the form used in error messages.
  std::string QualifiedResource() const { return group.empty() ? plural : plural + "." + group; }
  // Kind qualified by group for Invalid messages: "StatefulSet.apps".
  std::string QualifiedKind() const { return group.empty() ? kind : kind + "." + group; }
  // Storage key shared by every version of the kind.
  std::string StorageKey() const { return group + "/" + plural; }
  // Path prefix of the group version: "/api/v1" or "/apis/apps/v1".
  std::string PathPrefix() const { return group.empty() ? "/api/" + version : "/apis/" + group + "/" + version; }
};

// Registry of served kinds. Not thread-safe: the store guards it.
class Registry {
 public:
  Registry();  // the built-in kinds

  const ResourceType* Find(const std::string& group, const std::string& version,
                           const std::string& plural) const;
  const ResourceType* FindKind(const std::string& group, const std::string& version,
                               const std::string& kind) const;
  // Any version of the kind (first registered).
  const ResourceType* FindKindAnyVersion(const std::string& group, const std::string& kind) const;
  const std::vector<ResourceType>& All() const { return types_; }

  // Group versions in discovery order: core first, then groups in order of
  // first registration.
  std::vector<std::string> Groups() const;  // non-core group names
  std::vector<std::string> Versions(const std::string& group) const;

  void Add(ResourceType t);
  void RemoveCrd(const std::string& crd_name);

 private:
  std::vector<ResourceType> types_;
};

}  // namespace lumadm::kubesim
