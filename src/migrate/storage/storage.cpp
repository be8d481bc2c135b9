#include "migrate/storage/storage.h"

#include <optional>

#include <fmt/format.h>

#include "kube/kinds.h"
#include "kube/wait.h"
#include "migrate/pods/names.h"
#include "migrate/storage/walk.h"
#include "migrate/storage/walk_parallel.h"
#include "util/json.h"
#include "util/poll.h"
#include "util/names.h"
#include "util/strings.h"

namespace lumadm::migrate::storage {

using nlohmann::json;

namespace {

// The running group starts at 0 and takes the first non-zero group met; from
// then on every entry must have that group. Entries of group 0 before it are
// accepted (a root-owned top folder over the database's files is common).
// A run keeps its first entry, its own running group and its first entry
// that breaks it, which is all a run before it needs to judge it.
class GroupRun final : public RunSummary {
 public:
  Result<void> Visit(const WalkEntry& e) override {
    const auto gid = static_cast<int64_t>(e.st.st_gid);
    if (!any_) {
      any_ = true;
      first_gid_ = gid;
      first_path_ = e.Path();
    }
    if (group_ == 0) group_ = gid;
    if (gid != group_ && bad_.empty()) bad_ = e.Path();
    return {};
  }
  void Append(RunSummary& next_run) override {
    auto& next = static_cast<GroupRun&>(next_run);
    if (!next.any_) return;
    if (!any_) {
      *this = std::move(next);
      return;
    }
    if (!bad_.empty()) return;  // this run's offender comes first
    if (group_ == 0) {
      group_ = next.group_;
      bad_ = std::move(next.bad_);
    } else if (next.first_gid_ != group_) {
      bad_ = std::move(next.first_path_);  // group 0 after the group, or another group
    } else {
      bad_ = std::move(next.bad_);
    }
  }
  int64_t group() const { return group_; }
  const std::string& bad() const { return bad_; }

 private:
  bool any_ = false;
  int64_t first_gid_ = 0;
  std::string first_path_;
  int64_t group_ = 0;
  std::string bad_;
};

// A mode lacking group read or write becomes its permission bits plus both;
// the set-id and sticky bits are dropped by that change. Only regular files
// and directories: the database reads nothing else, and a device node's mode
// is the device's access, not the data's.
bool LacksGroupRights(const WalkEntry& e) {
  if (!S_ISREG(e.st.st_mode) && !S_ISDIR(e.st.st_mode)) return false;
  return (e.st.st_mode & 060) != 060;
}

// Counts the entries lacking the rights; with `fix`, gives them the rights.
class RightsRun final : public RunSummary {
 public:
  explicit RightsRun(bool fix) : fix_(fix) {}
  Result<void> Visit(const WalkEntry& e) override {
    if (!LacksGroupRights(e)) return {};
    if (fix_) TRY(ChangeMode(e, (e.st.st_mode & 0777) | 060));
    ++lacking_;
    return {};
  }
  void Append(RunSummary& next) override { lacking_ += static_cast<RightsRun&>(next).lacking_; }
  size_t lacking() const { return lacking_; }

 private:
  bool fix_;
  size_t lacking_ = 0;
};

Result<size_t> GroupRights(const std::string& directory, const std::vector<std::string>& trees, bool fix) {
  RightsRun all(fix);
  TRY(WalkInParallel(directory, [fix] { return std::make_unique<RightsRun>(fix); }, all, trees));
  return all.lacking();
}

}  // namespace

Result<int64_t> GetFsGroup(const std::string& directory, const std::vector<std::string>& trees) {
  GroupRun all;
  auto walked = WalkInParallel(directory, [] { return std::make_unique<GroupRun>(); }, all, trees);
  // An offender before a failure to read comes first, as in the walk's order.
  if (!all.bad().empty()) return Failf("found multiple groups in {}", EscapeControls(all.bad()));
  TRY(walked);
  return all.group();
}

Result<size_t> CountTreeGroupRights(const std::string& directory, const std::vector<std::string>& trees) {
  return GroupRights(directory, trees, false);
}

Result<void> FixTreeGroupRights(const std::string& directory, const std::vector<std::string>& trees) {
  TRY(GroupRights(directory, trees, true));
  return {};
}

std::string DataVolumeName(size_t position) {
  if (position == 0) return std::string(kDataVolumeName);
  return fmt::format("{}-{}", kDataVolumeName, position);
}

StorageManager NewStorageManager(kube::Client client, std::string namespace_, const config::Configs& configs,
                                 std::string cassandra_home,
                                 apis::NodeInfo& node, record::ClusterRecord& records) {
  StorageManager m;
  m.Client = std::move(client);
  m.Namespace = std::move(namespace_);
  m.configs = &configs;
  m.CassandraHome = std::move(cassandra_home);
  m.targetNode = &node;
  m.records = &records;
  // Points into the record's cache and is null if nothing was read or stored yet; the name
  // builders and ValidateUniqueFSGroupId dereference it unchecked. Later stores through `records`
  // update that cache in place, so this pointer sees them. The manager owns none of configs, node
  // and records, which must all outlive it.
  m.clusterConfig = records.Cached();
  return m;
}

// Used where having no data directory must stop the run. FixGroupRights and CountGroupRightsToFix
// parse the paths themselves and accept an empty list.
Result<config::DataPaths> StorageManager::localPaths() {
  config::DataPaths paths = TRY(config::ParseDataPaths(configs->localYamls, CassandraHome));
  if (paths.data_directories.empty()) return Fail("no data_file_directories found");
  return paths;
}

// Every directory of the node, resolved, so a link from one data directory
// into another is not reported as leading outside.
Result<std::vector<std::string>> StorageManager::resolvedTrees(const config::DataPaths& paths) const {
  std::vector<std::string> out;
  auto add = [&out](const std::string& dir) {
    // A directory that does not resolve is left out here without an error.
    if (auto r = ResolveRoot(dir)) out.push_back(*r);
  };
  for (const auto& d : paths.data_directories) add(d);
  for (const auto& [_, d] : paths.other_directories) add(d);
  return out;
}

Result<void> StorageManager::ValidateMountPathsMatch() {
  // Both views go through the same parser with the same home folder, so a data folder that falls
  // back to a default does so alike on both sides and causes no false difference.
  config::DataPaths stored = TRY(config::ParseDataPaths(configs->yamls, CassandraHome));
  config::DataPaths local = TRY(config::ParseDataPaths(configs->localYamls, CassandraHome));
  if (stored.data_directories != local.data_directories || stored.other_directories != local.other_directories) {
    return Fail("node's mount paths differ from global configuration");
  }
  return {};
}

// Requires this node's group to equal the one recorded for the other nodes. An entry with group 0
// has none recorded and is passed over: with others at 0 and 1000, a group of 1000 passes and 1001
// fails. The node's own entry is skipped, so a value left by an earlier run cannot block a new
// one.
Result<void> StorageManager::ValidateUniqueFSGroupId(int64_t group_id) {
  for (const apis::NodeInfo& n : clusterConfig->node_infos) {
    if (n.host_id == targetNode->host_id) continue;
    if (n.fs_group_id != 0 && n.fs_group_id != group_id) return Fail("filesystem group id does not match other nodes");
  }
  return {};
}

// All checks come before the group is written to the node's entry and the record, so a failed
// check leaves both as they were.
Result<void> StorageManager::ValidateMountTargets() {
  config::DataPaths paths = TRY(localPaths());
  TRY(ValidateMountPathsMatch());
  const std::vector<std::string> trees = TRY(resolvedTrees(paths));

  int64_t group = 0;
  for (const auto& dir : paths.data_directories) {
    const int64_t g = TRY(GetFsGroup(dir, trees));
    // The rule of GetFsGroup applied across directories: groups 0 then 1000 settle on 1000, but
    // 1000 then 0 fails.
    if (group == 0) group = g;
    if (g != group) return Fail("found multiple group ids in target directories");
  }
  // A named directory must match even when the data directories are all group 0.
  for (const auto& [_, dir] : paths.other_directories) {
    const int64_t g = TRY(GetFsGroup(dir, trees));
    if (g != group) return Fail("found multiple group ids in target directories");
  }
  TRY(ValidateUniqueFSGroupId(group));

  targetNode->fs_group_id = group;
  // The change sets a fixed value, so it can be applied again when a conflicting write makes the
  // store retry.
  return records->StoreNodeInfo(targetNode->host_id, [group](apis::NodeInfo& n) { n.fs_group_id = group; });
}

Result<void> StorageManager::FixGroupRights() {
  config::DataPaths paths = TRY(config::ParseDataPaths(configs->localYamls, CassandraHome));
  const std::vector<std::string> trees = TRY(resolvedTrees(paths));
  for (const auto& dir : paths.data_directories) TRY(FixTreeGroupRights(dir, trees));
  for (const auto& [_, dir] : paths.other_directories) TRY(FixTreeGroupRights(dir, trees));
  // The pod's fsGroup then already fits each volume's root, so the kubelet
  // does not walk every file on each mount (during the node's downtime).
  const auto group = static_cast<gid_t>(targetNode->fs_group_id);
  for (const auto& dir : paths.data_directories) TRY(FitRootForMount(dir, group));
  for (const auto& [_, dir] : paths.other_directories) TRY(FitRootForMount(dir, group));
  return {};
}

Result<size_t> StorageManager::CountGroupRightsToFix() {
  config::DataPaths paths = TRY(config::ParseDataPaths(configs->localYamls, CassandraHome));
  const std::vector<std::string> trees = TRY(resolvedTrees(paths));
  size_t lacking = 0;
  for (const auto& dir : paths.data_directories) lacking += TRY(CountTreeGroupRights(dir, trees));
  for (const auto& [_, dir] : paths.other_directories) lacking += TRY(CountTreeGroupRights(dir, trees));
  return lacking;
}

Result<std::vector<std::pair<std::string, std::string>>> StorageManager::volumes() {
  config::DataPaths paths = TRY(localPaths());
  std::vector<std::pair<std::string, std::string>> out;
  // The position in the configured list decides the name, so reordering the directories would pair
  // existing names with other paths, which MismatchOf then reports. Two data directories give
  // "server-data" and "server-data-1"; the other directories follow under their own keys.
  for (size_t i = 0; i < paths.data_directories.size(); ++i) out.emplace_back(DataVolumeName(i), paths.data_directories[i]);
  for (const auto& [volume, dir] : paths.other_directories) out.emplace_back(volume, dir);
  return out;
}

Result<void> StorageManager::CreateVolumeMounts() {
  auto list = TRY(volumes());
  TRY(FixGroupRights());
  for (const auto& [volume, dir] : list) {
    TRY(CreateOrDoNothing(createPV(volume, dir)));
    TRY(CreateOrDoNothing(createPVC(volume)));
  }
  if (Client.IsDryRun()) return {};
  return waitBound(list);
}

// Each claim Bound to its own volume: the binder's work, which a pod needs
// before its volumes mount. The claims are followed with watches (read
// every half second where they cannot be).
Result<void> StorageManager::waitBound(const std::vector<std::pair<std::string, std::string>>& list) {
  std::vector<kube::Watched> claims;
  for (const auto& [volume, dir] : list)
    claims.push_back({kube::kinds::PersistentVolumeClaim, GetPVCName(volume), ""});
  std::string claim_waited, waiting;
  auto bound = kube::WaitForObjects(
      Client, claims,
      [&](const kube::Seen& seen) -> Result<bool> {
        for (size_t i = 0; i < list.size(); ++i) {
          const std::string& claim = claims[i].name;
          const std::string volume = getPVName(list[i].first);
          if (seen[i].empty()) return Failf("the claim {} was deleted while it waited for its volume {}", claim, volume);
          const json& got = seen[i].front();
          const json* phase = lumadm::json::At(got, {"status", "phase"});
          const json* to = lumadm::json::At(got, {"spec", "volumeName"});
          const std::string p = phase != nullptr && phase->is_string() ? phase->get<std::string>() : "";
          const std::string v = to != nullptr && to->is_string() ? to->get<std::string>() : "";
          if (p != "Bound" || v != volume) {
            claim_waited = claim;
            waiting = fmt::format("the claim {} is {}, not Bound to its volume {}", claim,
                                  p.empty() ? "without a phase" : p, volume);
            return false;
          }
        }
        return true;
      },
      kBindPollInterval, kBindTimeout, *clock);
  if (!bound && IsWaitTimeout(bound.error()))
    return Failf("{} after {} minute: the cluster's volume binder did not bind it (kubectl describe pvc {} -n {})",
                 waiting, kBindTimeout.count(), claim_waited, Client.Namespace());
  if (!bound) return Fail(bound.error());
  return {};
}

Result<size_t> StorageManager::CheckExisting() {
  size_t found = 0;
  for (const auto& [volume, dir] : TRY(volumes())) {
    std::optional<json> pv;
    for (const json& wanted : {createPV(volume, dir), createPVC(volume)}) {
      auto got = Client.Get(kube::KindOf(wanted), kube::NameOf(wanted));
      if (!got) {
        if (IsNotFound(got.error())) continue;
        return Fail(got.error());
      }
      if (std::string why = MismatchOf(*got, wanted); !why.empty()) return Fail(why);
      if (kube::KindOf(wanted).kind == kube::kinds::PersistentVolume.kind) {
        pv = *got;
      } else if (pv) {
        if (std::string why = BindingMismatchOf(*pv, *got); !why.empty()) return Fail(why);
      }
      ++found;
    }
  }
  return found;
}

Result<size_t> StorageManager::DeleteVolumeMounts() {
  // Run for its error alone: one object that is not this node's stops the whole deletion before
  // anything is removed.
  TRY(CheckExisting());
  const auto list = TRY(volumes());
  size_t deleted = 0;
  // Claims first: a volume is held while a claim is bound to it.
  for (bool claims : {true, false}) {
    std::vector<std::string> names;
    const kube::Kind& kind = claims ? kube::kinds::PersistentVolumeClaim : kube::kinds::PersistentVolume;
    for (const auto& [volume, dir] : list) {
      const std::string name = claims ? GetPVCName(volume) : getPVName(volume);
      if (auto r = Client.Delete(kind, name); !r) {
        // Objects already gone are neither counted nor waited for, so an interrupted deletion can
        // be repeated.
        if (IsNotFound(r.error())) continue;
        return FailWrap(fmt::format("deleting {} {}", kind.kind, name), r.error());
      }
      ++deleted;
      names.push_back(name);
    }
    // A dry run removes nothing, so waiting for the objects to vanish would last until the
    // timeout.
    if (Client.IsDryRun() || names.empty()) continue;
    // Claims and volumes each get their own wait, so the two passes together may take up to about
    // twice kDeleteTimeout, 10 minutes.
    TRY(kube::PollAPI(
        Client, kDeletePollInterval, kDeleteTimeout,
        [&](kube::Client& bounded) -> Result<bool> {
          for (const auto& name : names) {
            auto got = bounded.Get(kind, name);
            // One object still present is enough to poll again; the pass ends only when every
            // deleted name is reported as not found.
            if (got) return false;
            if (!IsNotFound(got.error())) return Fail(got.error());
          }
          return true;
        },
        *clock));
  }
  return deleted;
}

Result<void> StorageManager::DryRunCreate() {
  // A dry run's client is one already, with its plan log.
  kube::Client dry = Client.IsDryRun() ? Client : Client.WithDryRun();
  for (const auto& [volume, dir] : TRY(volumes())) {
    for (const json& wanted : {createPV(volume, dir), createPVC(volume)}) {
      // The lookup goes through the manager's own client; only the create needs the dry-run one.
      auto got = Client.Get(kube::KindOf(wanted), kube::NameOf(wanted));
      if (got) continue;  // this node's own (CheckExisting compared it)
      if (!IsNotFound(got.error())) return Fail(got.error());
      TRY(dry.Create(wanted));
    }
  }
  return {};
}

// An object of this node's name that points elsewhere (another folder,
// another Kubernetes node) must never be taken for this node's: the pod's
// database would start on a foreign or empty folder.
Result<void> StorageManager::CreateOrDoNothing(const json& object) {
  auto got = Client.Get(kube::KindOf(object), kube::NameOf(object));
  if (got) {
    if (std::string why = MismatchOf(*got, object); !why.empty()) return Fail(why);
    return {};
  }
  if (!IsNotFound(got.error())) return Fail(got.error());
  TRY(Client.Create(object));
  return {};
}

namespace {

std::string Shown(const json& value) { return value.is_null() ? "unset" : value.dump(); }

}  // namespace

std::string MismatchOf(const json& existing, const json& wanted) {
  const std::string kind = kube::KindOf(wanted).kind;
  struct Field {
    std::vector<std::string_view> path;
    const char* name;
  };
  std::vector<Field> fields;
  if (kind == "PersistentVolume") {
    fields = {{{"spec", "local", "path"}, "spec.local.path"},
              {{"spec", "nodeAffinity"}, "spec.nodeAffinity"},
              {{"spec", "capacity", "storage"}, "spec.capacity.storage"},
              {{"spec", "storageClassName"}, "spec.storageClassName"}};
  } else {
    fields = {{{"spec", "volumeName"}, "spec.volumeName"},
              {{"metadata", "annotations", "volume.kubernetes.io/selected-node"},
               "metadata.annotations[volume.kubernetes.io/selected-node]"},
              {{"spec", "resources", "requests", "storage"}, "spec.resources.requests.storage"},
              {{"spec", "storageClassName"}, "spec.storageClassName"}};
  }
  auto differs = [&](const char* name, const json& is, const json& want) {
    return fmt::format("{} \"{}\" exists and is not this node's: its {} is {}, this node's would be {}", kind,
                       kube::NameOf(wanted), name, Shown(is), Shown(want));
  };
  for (const Field& f : fields) {
    json is = ::lumadm::json::ValueAt(existing, f.path), want = ::lumadm::json::ValueAt(wanted, f.path);
    if (is != want) return differs(f.name, is, want);
  }
  // A volume already bound (or reserved) for a claim must be bound to this
  // node's claim.
  if (kind == "PersistentVolume") {
    json ref = ::lumadm::json::ValueAt(existing, {"spec", "claimRef"});
    if (!ref.is_null()) {
      std::string claim = kube::NameOf(wanted).substr(std::string_view("pvc-").size());
      json want = {{"namespace", ::lumadm::json::ValueAt(wanted, {"metadata", "namespace"})}, {"name", claim}};
      json is = {{"namespace", ::lumadm::json::ValueAt(ref, {"namespace"})},
                 {"name", ::lumadm::json::ValueAt(ref, {"name"})}};
      if (is != want) return differs("spec.claimRef", is, want);
    }
    // A volume whose claim went away keeps the old claim's uid and is never
    // bound again: a new claim of the name would wait for it forever.
    if (::lumadm::json::ValueAt(existing, {"status", "phase"}) == "Released") {
      return fmt::format("PersistentVolume \"{}\" exists and is not this node's: it is Released (the claim it was bound "
                         "to is gone); delete the volume (its folder on the host stays) and run again",
                         kube::NameOf(wanted));
    }
  }
  return "";
}

std::string BindingMismatchOf(const json& volume, const json& claim) {
  const json uid = ::lumadm::json::ValueAt(volume, {"spec", "claimRef", "uid"});
  const json live = ::lumadm::json::ValueAt(claim, {"metadata", "uid"});
  if (!uid.is_string() || uid.get<std::string>().empty() || uid == live) return "";
  return fmt::format("PersistentVolume \"{}\" exists and is not this node's: it is bound to an earlier claim \"{}\" "
                     "(uid {}), not to the claim of that name now (uid {})",
                     kube::NameOf(volume), kube::NameOf(claim), Shown(uid), Shown(live));
}

std::string StorageManager::pinnedHostname() const {
  return nodeHostname.empty() ? targetNode->kube_node : nodeHostname;
}

std::string StorageManager::GetPVCName(const std::string& volume_name) const {
  return pods::ClaimName(volume_name, *clusterConfig, *targetNode);
}

std::string StorageManager::getPVName(const std::string& volume_name) const {
  return pods::VolumeName(GetPVCName(volume_name));
}

json StorageManager::createPV(const std::string& volume_name, const std::string& directory) const {
  return json{
      {"apiVersion", kube::kinds::PersistentVolume.api_version},
      {"kind", kube::kinds::PersistentVolume.kind},
      {"metadata",
       {{"name", getPVName(volume_name)},
        {"namespace", Namespace},
        {"annotations", {{"pv.kubernetes.io/provisioned-by", kProvisionedBy}}}}},
      {"spec",
       {{"capacity", {{"storage", kNominalSize}}},
        {"accessModes", json::array({"ReadWriteOnce"})},
        {"storageClassName", kStorageClass},
        {"local", {{"path", directory}}},
        // Bound ahead to this node's claim, both ways: no other claim of the
        // class may take it while this one is being made.
        {"claimRef",
         {{"apiVersion", "v1"}, {"kind", "PersistentVolumeClaim"}, {"namespace", Namespace}, {"name", GetPVCName(volume_name)}}},
        {"persistentVolumeReclaimPolicy", "Retain"},
        {"volumeMode", "Filesystem"},
        {"nodeAffinity",
         {{"required",
           {{"nodeSelectorTerms",
             json::array({{{"matchExpressions",
                            json::array({{{"key", "kubernetes.io/hostname"},
                                          {"operator", "In"},
                                          {"values", json::array({pinnedHostname()})}}})}}})}}}}}}}};
}

// Storage class, access mode, volume mode and size must agree with createPV, or Kubernetes will
// not bind the claim to the volume it names.
json StorageManager::createPVC(const std::string& volume_name) const {
  return json{{"apiVersion", kube::kinds::PersistentVolumeClaim.api_version},
              {"kind", kube::kinds::PersistentVolumeClaim.kind},
              {"metadata",
               {{"name", GetPVCName(volume_name)},
                {"namespace", Namespace},
                {"annotations",
                 {{"pv.kubernetes.io/provisioned-by", kProvisionedBy},
                  {"volume.kubernetes.io/selected-node", targetNode->kube_node}}}}},
              {"spec",
               {{"accessModes", json::array({"ReadWriteOnce"})},
                {"resources", {{"requests", {{"storage", kNominalSize}}}}},
                {"storageClassName", kStorageClass},
                {"volumeMode", "Filesystem"},
                {"volumeName", getPVName(volume_name)}}}};
}

}  // namespace lumadm::migrate::storage
