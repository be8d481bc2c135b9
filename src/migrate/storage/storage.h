// StorageManager: the host's data directories as Kubernetes storage.
//
// One local PersistentVolume per directory, pinned to this host's Kubernetes
// node, and one claim bound to it in advance under the name a StatefulSet of
// the node's rack gives its claim, so the rack's StatefulSet adopts it later.
// Before the node is stopped the directories are checked against the stored
// configuration and their common group is recorded (the pod's fsGroup); after
// it is stopped that group gets read and write on every file.
//
// Nothing outside the data directories is ever read or changed: the walks
// never follow a symbolic link (see walk.h).
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "apis/cluster_config.h"
#include "kube/client.h"
#include "migrate/config/config_store.h"
#include "migrate/config/host_config.h"
#include "migrate/record/record.h"
#include "util/clock.h"
#include "util/error.h"

namespace lumadm::migrate::storage {

inline constexpr std::string_view kDataVolumeName = "server-data";
inline constexpr std::string_view kProvisionedBy = "openebs.io/local";
inline constexpr std::string_view kStorageClass = "default";
inline constexpr std::string_view kNominalSize = "5Gi";
// After the claims are made, each is awaited until Bound to its own volume
// (the pod waits in ContainerCreating until then): looked at this often,
// for at most this long.
inline constexpr std::chrono::milliseconds kBindPollInterval{500};
inline constexpr std::chrono::minutes kBindTimeout{1};
// Deleted claims and volumes are looked for this often until gone, for at
// most this long (a claim is kept until no pod uses it).
inline constexpr std::chrono::seconds kDeletePollInterval{2};
inline constexpr std::chrono::minutes kDeleteTimeout{5};

// The group id of the tree at `directory` (see the .cpp for the rule). `trees`
// are further resolved roots that count as inside for the link note.
Result<int64_t> GetFsGroup(const std::string& directory, const std::vector<std::string>& trees = {});

// Gives the group read and write on every regular file and directory of the
// tree (links and other kinds left as they are); entries that have both bits
// are not touched.
Result<void> FixTreeGroupRights(const std::string& directory, const std::vector<std::string>& trees = {});
// How many entries FixTreeGroupRights would change: the same walk, changing
// nothing.
Result<size_t> CountTreeGroupRights(const std::string& directory, const std::vector<std::string>& trees = {});

// The volume name of the data directory at `position`: "server-data", then
// "server-data-1", "server-data-2", ...
std::string DataVolumeName(size_t position);

struct StorageManager {
  kube::Client Client;
  // The run's configuration views (stored and local), not owned; they outlive the manager.
  const config::Configs* configs = nullptr;
  std::string CassandraHome;  // the installation home, for the fallback data folder
  // This host's entry in the record, owned by the caller; ValidateMountTargets
  // writes its fs_group_id.
  apis::NodeInfo* targetNode = nullptr;
  // The run's view of the record: the record's .spec as last read or stored, and the
  // store that keeps other hosts' entries.
  record::ClusterRecord* records = nullptr;
  const apis::ClusterConfigSpec* clusterConfig = nullptr;
  std::string Namespace;
  Clock* clock = &SystemClock();

  Result<void> ValidateMountTargets();
  Result<void> ValidateMountPathsMatch();
  Result<void> ValidateUniqueFSGroupId(int64_t group_id);
  Result<void> FixGroupRights();
  // How many files and directories FixGroupRights would change.
  Result<size_t> CountGroupRightsToFix();
  // Fixes the rights, then creates the volumes and claims that are missing;
  // an existing one must be this node's (CheckExisting).
  Result<void> CreateVolumeMounts();
  // Before anything changes: every volume and claim that exists under this
  // node's names must be what this run would create (path, node, capacity,
  // class, claim reference), or the error names the object and the field.
  // Returns how many of them exist.
  Result<size_t> CheckExisting();

  // Before anything changes: no volume, claim or pod other than this node's
  // own (by name; `ownPod` is the node's pod) may hold its data folders on
  // its Kubernetes node, or the error names the object and the folder.
  Result<void> CheckNoOtherHolder();
  std::string ownPod;
  // The value of the Kubernetes node's "kubernetes.io/hostname" label, which
  // the volumes' node affinity pins (the kubelet and the scheduler match it
  // against the Node's labels, not its name); empty: the node's name.
  std::string nodeHostname;

  // Deletes this node's claims, waiting until each is gone (a claim stays
  // while a pod uses it), then its volumes likewise. Only objects that
  // CheckExisting accepts as this node's are touched, and never a file: the
  // volumes are local with the "Retain" policy. Returns how many objects
  // were deleted. With a dry-run client the deletes are only checked by the
  // server and nothing is waited for.
  Result<size_t> DeleteVolumeMounts();

  // Sends the volumes and claims that do not exist yet to the API server as
  // server-side dry runs: admission and validation run, nothing is stored.
  // What the server would refuse stops the run before anything changes.
  Result<void> DryRunCreate();
  // Creates the object unless one of its name exists; an existing one must
  // match it (see CheckExisting).
  Result<void> CreateOrDoNothing(const nlohmann::json& object);

  std::string GetPVCName(const std::string& volume_name) const;
  std::string getPVName(const std::string& volume_name) const;
  std::string pinnedHostname() const;
  nlohmann::json createPV(const std::string& volume_name, const std::string& directory) const;
  nlohmann::json createPVC(const std::string& volume_name) const;

 private:
  Result<config::DataPaths> localPaths();
  // Each volume name with its directory, in creation order.
  Result<std::vector<std::pair<std::string, std::string>>> volumes();
  Result<void> waitBound(const std::vector<std::pair<std::string, std::string>>& list);
  Result<std::vector<std::string>> resolvedTrees(const config::DataPaths& paths) const;
};

// Whether an existing volume or claim is the one `wanted` describes: empty
// when it is, else the error naming the first field that differs.
std::string MismatchOf(const nlohmann::json& existing, const nlohmann::json& wanted);
// Whether this node's existing volume is bound to its existing claim: empty
// when it is or is not bound yet, else the error (bound to an earlier claim
// of the name).
std::string BindingMismatchOf(const nlohmann::json& volume, const nlohmann::json& claim);

// `records` must have been read (its Cached() spec is the cluster record).
StorageManager NewStorageManager(kube::Client client, std::string namespace_, const config::Configs& configs,
                                 std::string cassandra_home,
                                 apis::NodeInfo& node, record::ClusterRecord& records);

}  // namespace lumadm::migrate::storage
