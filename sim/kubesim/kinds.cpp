/*
 * Builds and searches the table of resource types that the simulated API server serves. The
 * constructor fills types_ with the built-in kinds, Add and RemoveCrd change it at run time, and
 * the lookups scan it from the front, so registration order decides which match comes first and
 * how Groups and Versions are ordered. Find and its variants hand out pointers into types_. Add
 * and RemoveCrd can move or overwrite the elements, so such a pointer must not be kept across a
 * change.
 */
#include "sim/kubesim/kinds.h"

#include <algorithm>

namespace lumadm::kubesim {

namespace {

// Builds one table row. The singular is the kind in lower case, so "ConfigMap" gives "configmap".
// The custom flag keeps its default of false, which is what keeps RemoveCrd away from these rows.
ResourceType T(std::string group, std::string version, std::string kind, std::string plural, bool namespaced,
               std::vector<std::string> short_names = {}, bool status = false) {
  ResourceType t;
  t.group = std::move(group);
  t.version = std::move(version);
  t.kind = std::move(kind);
  t.plural = std::move(plural);
  t.singular = t.kind;
  // The parameter is unsigned char because tolower is undefined for negative char values.
  std::transform(t.singular.begin(), t.singular.end(), t.singular.begin(), [](unsigned char c) { return std::tolower(c); });
  t.namespaced = namespaced;
  t.short_names = std::move(short_names);
  t.status_subresource = status;
  return t;
}

}  // namespace

Registry::Registry() {
  const bool ns = true, cluster = false, status = true;
  types_ = {
      T("", "v1", "Namespace", "namespaces", cluster, {"ns"}, status),
      T("", "v1", "Node", "nodes", cluster, {"no"}, status),
      T("", "v1", "Pod", "pods", ns, {"po"}, status),
      T("", "v1", "Service", "services", ns, {"svc"}, status),
      T("", "v1", "Endpoints", "endpoints", ns, {"ep"}),
      T("", "v1", "ConfigMap", "configmaps", ns, {"cm"}),
      T("", "v1", "Secret", "secrets", ns),
      T("", "v1", "ServiceAccount", "serviceaccounts", ns, {"sa"}),
      T("", "v1", "PersistentVolume", "persistentvolumes", cluster, {"pv"}, status),
      T("", "v1", "PersistentVolumeClaim", "persistentvolumeclaims", ns, {"pvc"}, status),
      T("", "v1", "Event", "events", ns, {"ev"}),
      T("apps", "v1", "StatefulSet", "statefulsets", ns, {"sts"}, status),
      T("apps", "v1", "Deployment", "deployments", ns, {"deploy"}, status),
      T("apps", "v1", "ReplicaSet", "replicasets", ns, {"rs"}, status),
      T("apps", "v1", "DaemonSet", "daemonsets", ns, {"ds"}, status),
      T("batch", "v1", "Job", "jobs", ns, {}, status),
      T("coordination.k8s.io", "v1", "Lease", "leases", ns),
      T("apiextensions.k8s.io", "v1", "CustomResourceDefinition", "customresourcedefinitions", cluster,
        {"crd", "crds"}, status),
      T("rbac.authorization.k8s.io", "v1", "Role", "roles", ns),
      T("rbac.authorization.k8s.io", "v1", "RoleBinding", "rolebindings", ns),
      T("rbac.authorization.k8s.io", "v1", "ClusterRole", "clusterroles", cluster),
      T("rbac.authorization.k8s.io", "v1", "ClusterRoleBinding", "clusterrolebindings", cluster),
      T("storage.k8s.io", "v1", "StorageClass", "storageclasses", cluster, {"sc"}),
  };
  // Puts these workload kinds and services into the "all" category that "kubectl get all" expands.
  for (auto& t : types_) {
    if (t.kind == "Pod" || t.kind == "Service" || t.kind == "StatefulSet" || t.kind == "Deployment" ||
        t.kind == "ReplicaSet" || t.kind == "DaemonSet" || t.kind == "Job")
      t.categories = {"all"};
  }
}

// Compares exactly and by plural only: a short name such as "cm" or a different letter case finds
// nothing and gives a null pointer.
const ResourceType* Registry::Find(const std::string& group, const std::string& version,
                                   const std::string& plural) const {
  for (const auto& t : types_)
    if (t.group == group && t.version == version && t.plural == plural) return &t;
  return nullptr;
}

const ResourceType* Registry::FindKind(const std::string& group, const std::string& version,
                                       const std::string& kind) const {
  for (const auto& t : types_)
    if (t.group == group && t.version == version && t.kind == kind) return &t;
  return nullptr;
}

const ResourceType* Registry::FindKindAnyVersion(const std::string& group, const std::string& kind) const {
  for (const auto& t : types_)
    if (t.group == group && t.kind == kind) return &t;
  return nullptr;
}

// The linear search drops repeats but keeps first-registration order, so the four apps rows yield
// one "apps". The core group is left out because its name is empty.
std::vector<std::string> Registry::Groups() const {
  std::vector<std::string> out;
  for (const auto& t : types_)
    if (!t.group.empty() && std::find(out.begin(), out.end(), t.group) == out.end()) out.push_back(t.group);
  return out;
}

// An empty group asks for the core versions; an unknown group gives an empty list.
std::vector<std::string> Registry::Versions(const std::string& group) const {
  std::vector<std::string> out;
  for (const auto& t : types_)
    if (t.group == group && std::find(out.begin(), out.end(), t.version) == out.end()) out.push_back(t.version);
  return out;
}

// Group, version and plural identify a type. A second Add with the same three replaces the entry
// in place, so its position in discovery order stays.
void Registry::Add(ResourceType t) {
  for (auto& existing : types_) {
    if (existing.group == t.group && existing.version == t.version && existing.plural == t.plural) {
      existing = std::move(t);
      return;
    }
  }
  types_.push_back(std::move(t));
}

// Removes every version the CRD defined. A name that matches nothing leaves the table as it is.
void Registry::RemoveCrd(const std::string& crd_name) {
  std::erase_if(types_, [&](const ResourceType& t) { return t.custom && t.crd_name == crd_name; });
}

}  // namespace lumadm::kubesim
