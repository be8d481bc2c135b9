/*
 * Lists the Kubernetes API rights the import commands need and checks them through
 * kube::RequireAccess. Small builders make single entries, Joined strings shared groups and a
 * command's own entries together, and RequireRights turns a refusal into a printed error. Add,
 * Commit and Init check before they take the lock, so a new API call in a command needs its entry
 * here too, or a missing right shows up only midway.
 */
#include "migrate/action/rights.h"

#include <fmt/format.h>

#include "console/status.h"
#include "migrate/config/config_store.h"

namespace lumadm::migrate::action {

namespace {

using kube::Access;

// Short names for the lists below.
Access In(std::string verb, std::string resource, std::string group = "") {
  // An empty group is the core API group (pods, secrets, configmaps); other resources must name
  // theirs, as leases do.
  return kube::InNamespace(std::move(verb), std::move(resource), std::move(group));
}
// A name narrows the right to one object, as InitRights does for a single custom resource
// definition.
Access Cluster(std::string verb, std::string resource, std::string group = "", std::string name = "") {
  return kube::ClusterWide(std::move(verb), std::move(resource), std::move(group), std::move(name));
}

// The operators' image configuration, read from their namespace by every
// command that builds a pod or a cluster resource.
Access ImageConfig() {
  // Written out in full because it names a namespace of its own, which In has no parameter for.
  return {"list", "configmaps", "", false, "", std::string(config::kImageConfigNamespace)};
}

// Keeps the order and drops no duplicates, so a command's own entries should leave out what a
// shared group already holds.
std::vector<Access> Joined(std::initializer_list<std::vector<Access>> parts) {
  std::vector<Access> all;
  for (const auto& part : parts) all.insert(all.end(), part.begin(), part.end());
  return all;
}

// The migrator lock: taken, renewed, made when it is missing.
std::vector<Access> LockRights() {
  return {In("create", "leases", "coordination.k8s.io"), In("get", "leases", "coordination.k8s.io"),
          In("update", "leases", "coordination.k8s.io")};
}

// The record and the stored configuration, as the host commands read them.
std::vector<Access> RecordReadRights() {
  return {In("get", "clusterconfigs", "vantrel.com"), In("get", "configmaps"), In("list", "configmaps")};
}

}  // namespace

// The one list with the right to create the record; it spells out its record and configmap rights
// instead of using RecordReadRights.
std::vector<Access> InitRights() {
  return Joined({LockRights(),
                 {In("get", "namespaces"), In("patch", "namespaces"), ImageConfig(),
                  // The database login, when one is given.
                  In("get", "secrets"), In("create", "secrets"), In("patch", "secrets"),
                  Cluster("get", "customresourcedefinitions", "apiextensions.k8s.io", "clusterconfigs.vantrel.com"),
                  Cluster("list", "nodes"), In("create", "configmaps"), In("get", "configmaps"),
                  In("list", "configmaps"), In("update", "configmaps"), In("create", "services"), In("get", "services"),
                  In("create", "endpoints"), In("get", "endpoints"), In("create", "clusterconfigs", "vantrel.com"),
                  In("get", "clusterconfigs", "vantrel.com"), In("update", "clusterconfigs", "vantrel.com")}});
}

// Add::Run also hands this list to the node migrator. Pods and claims have list beside watch
// because a wait lists before it watches.
std::vector<Access> AddRights() {
  return Joined({LockRights(), RecordReadRights(),
                 {ImageConfig(), In("update", "clusterconfigs", "vantrel.com"), In("get", "secrets"), Cluster("get", "nodes"),
                  Cluster("update", "nodes"), Cluster("create", "persistentvolumes"),
                  Cluster("get", "persistentvolumes"), Cluster("list", "persistentvolumes"),
                  In("create", "persistentvolumeclaims"), In("get", "persistentvolumeclaims"),
                  In("list", "persistentvolumeclaims"), In("watch", "persistentvolumeclaims"), In("create", "pods"),
                  In("get", "pods"), In("list", "pods"), In("watch", "pods"), In("update", "pods")}});
}

// Apart from the lock's lease, these rights only read.
std::vector<Access> StartRights() {
  return Joined({LockRights(),
                 {In("get", "clusterconfigs", "vantrel.com"), In("get", "pods"), In("list", "pods"), In("watch", "pods")}});
}

// Only get and list, and no lock rights: nothing here allows a write.
std::vector<Access> StatusRights() {
  return {In("get", "clusterconfigs", "vantrel.com"),
          Cluster("list", "nodes"),
          Cluster("list", "persistentvolumes"),
          In("list", "persistentvolumeclaims"),
          In("list", "pods"),
          In("list", "statefulsets", "apps"),
          In("get", "lumidorclusters", "lumidor.vantrel.com"),
          In("get", "cassandradatacenters", "cassandra.vantrel.com")};
}

// StatefulSets and the LumidorCluster, which a commit creates, are only read here; the deletions
// cover pods, claims and volumes.
std::vector<Access> RollbackRights() {
  return Joined({LockRights(), RecordReadRights(),
                 {ImageConfig(), In("update", "clusterconfigs", "vantrel.com"), Cluster("get", "nodes"),
                  Cluster("get", "persistentvolumes"), Cluster("delete", "persistentvolumes"),
                  In("get", "persistentvolumeclaims"), In("delete", "persistentvolumeclaims"), In("get", "pods"),
                  In("list", "pods"), In("watch", "pods"), In("delete", "pods"), In("list", "statefulsets", "apps"),
                  In("get", "lumidorclusters", "lumidor.vantrel.com")}});
}

// Creates StatefulSets and the LumidorCluster but only reads and watches the datacenters; unlike
// add and rollback, it has no right to update the record.
std::vector<Access> CommitRights() {
  return Joined({LockRights(), RecordReadRights(),
                 {ImageConfig(), In("get", "secrets"), Cluster("get", "nodes"), In("get", "pods"), In("list", "pods"),
                  In("watch", "pods"), In("update", "pods"), In("create", "statefulsets", "apps"),
                  In("get", "statefulsets", "apps"), In("list", "statefulsets", "apps"),
                  In("watch", "statefulsets", "apps"), In("create", "lumidorclusters", "lumidor.vantrel.com"),
                  In("get", "lumidorclusters", "lumidor.vantrel.com"),
                  In("get", "cassandradatacenters", "cassandra.vantrel.com"),
                  In("list", "cassandradatacenters", "cassandra.vantrel.com"),
                  In("watch", "cassandradatacenters", "cassandra.vantrel.com")}});
}

// Call it before the command's first write: the error text promises that nothing was changed.
Result<void> RequireRights(kube::Client& client, const std::vector<Access>& rights, const std::string& command) {
  if (auto r = kube::RequireAccess(client, rights, command); !r) {
    Error e = Error{fmt::format("{} (the rules in deploy/rbac/ grant them; nothing was changed)", r.error().message)};
    // Printed here because Add, Commit and Init pass the failure on through TRY without printing
    // it.
    console::Error(e.message);
    return Fail(e);
  }
  return {};
}

}  // namespace lumadm::migrate::action
