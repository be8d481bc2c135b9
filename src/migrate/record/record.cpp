/*
 * Reads and stores the namespace's single ClusterConfig object. Both free store functions go
 * through Store, which runs StoreOnce under RetryOnConflict: take the object, let a SpecChange
 * edit its spec in place, then create or update. The callers differ in the SpecChange they pass
 * and in whether an unreadable record may be written over. ClusterRecord keeps one spec in memory
 * on top of this and replaces it with what each successful store returns.
 */
#include "migrate/record/record.h"

#include <map>
#include <set>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "kube/retry.h"

namespace lumadm::migrate::record {
namespace {

const std::string kName(apis::kClusterConfigName);

// One read-change-write of the record; a conflict (or another run creating
// it first) is returned for RetryOnConflict to try again. With
// `replace_unreadable`, a stored record that cannot be read is written over
// (`replaced` tells) rather than refused.
Result<apis::ClusterConfigSpec> StoreOnce(kube::Client& client, const SpecChange& change, bool replace_unreadable,
                                          bool& replaced, const Result<nlohmann::json>* read = nullptr) {
  auto got = read != nullptr ? *read : client.Get(kClusterConfigKind, kName);
  if (!got) {
    if (!IsNotFound(got.error())) return Fail(got.error());
    apis::ClusterConfigSpec spec;
    // UpdateNode finds no entry in this empty spec and fails, so a change to one node never
    // creates a record.
    TRY(change(spec));
    // Strict: a record whose definition drops a field would lose what a
    // later run needs to find or move back a node.
    auto created = client.WithStrictFields().Create(apis::NewClusterConfig(kName, client.Namespace(), spec));
    if (created) return spec;
    // Another run created it first: change theirs.
    if (IsAlreadyExists(created.error())) return Fail(Error{created.error().message, 409, "Conflict"});
    return Fail(created.error());
  }
  auto stored = apis::ParseClusterConfig(*got);
  if (!stored && !replace_unreadable) return Fail(stored.error());
  // For an unreadable record the change gets an empty spec. MergeSurvey then has no stored cluster
  // or datacenter to refuse and no moved nodes to keep, so the survey goes in alone.
  apis::ClusterConfigSpec spec = stored ? stored->spec : apis::ClusterConfigSpec{};
  TRY(change(spec));
  // An unreadable record skips this shortcut: it has to be written even if the change left the
  // empty spec as it was.
  if (stored && spec == stored->spec) return spec;
  // The whole object goes back with the resourceVersion it was read at, so
  // the server refuses the write if anyone stored in between.
  nlohmann::json obj = *got;
  // Only .spec is swapped; labels and other metadata read with the object go back unchanged.
  obj["spec"] = spec;
  auto updated = client.WithStrictFields().Update(obj);
  if (!updated && !stored) {
    // Say what was wrong with the record as well as why it could not be replaced.
    return FailWrap(fmt::format("unable to replace the unreadable record ({})", stored.error().message),
                    updated.error());
  }
  TRY(std::move(updated));
  // Set only once the server has taken the update, so a failed attempt never reports a
  // replacement.
  replaced = !stored;
  return spec;
}

// std::exchange gives the caller's read to the first attempt and null to the later ones. Reusing
// it would send the same outdated resourceVersion and conflict each time.
Result<apis::ClusterConfigSpec> Store(kube::Client& client, const SpecChange& change, bool replace_unreadable,
                                      bool& replaced, const Result<nlohmann::json>* read = nullptr) {
  // A read the caller made serves the first attempt; a conflict reads again.
  auto stored = kube::RetryOnConflict(
      [&] { return StoreOnce(client, change, replace_unreadable, replaced, std::exchange(read, nullptr)); });
  if (!stored && IsConflict(stored.error()))
    return FailWrap("unable to store ClusterConfig " + kName + ", it kept changing while being stored", stored.error());
  return stored;
}

}  // namespace

Result<void> AddClusterConfigKinds(kube::Client& client) { return client.AddKind(kClusterConfigKind); }

Result<apis::ClusterConfig> ReadClusterConfig(kube::Client& client) {
  // A failed Get returns its own error, so a caller can tell a missing record (IsNotFound) from
  // one that does not parse.
  auto obj = TRY(client.Get(kClusterConfigKind, kName));
  return apis::ParseClusterConfig(obj);
}

Result<apis::ClusterConfigSpec> StoreClusterConfig(kube::Client& client, const SpecChange& change) {
  bool replaced = false;
  return Store(client, change, false, replaced);
}

Result<bool> ReplaceClusterConfig(kube::Client& client, const apis::ClusterConfigSpec& spec,
                                  const Result<nlohmann::json>* read) {
  bool replaced = false;
  // The merge runs inside the store, against the spec of each attempt: a node another run marks as
  // moved between our read and our write is still kept after the retry.
  TRY(Store(client, MergeSurvey(spec), true, replaced, read));
  return replaced;
}

Result<void> CheckSameDatacenter(const apis::ClusterConfigSpec& stored, const apis::ClusterConfigSpec& survey) {
  // Only a record with both names empty counts as recording none; with just one of them set, both
  // must still match.
  if (stored.cluster.empty() && stored.datacenter.empty()) return {};
  if (stored.cluster == survey.cluster && stored.datacenter == survey.datacenter) return {};
  return Failf("the record {} of this namespace holds the import of cluster \"{}\", datacenter \"{}\", and this "
               "node belongs to cluster \"{}\", datacenter \"{}\": import each datacenter into a namespace of its own "
               "(--namespace)",
               kName, stored.cluster, stored.datacenter, survey.cluster, survey.datacenter);
}

// Numbering comes last because it needs the ordinals of all moved nodes, listed or not. With
// host-2 moved at r1/1 and an unlisted host-9 moved at r1/3, a survey of host-5, host-1, host-2,
// host-3 in r1 gives host-5 ordinal 0, host-1 2 and host-3 4.
SpecChange MergeSurvey(apis::ClusterConfigSpec survey) {
  return [survey = std::move(survey)](apis::ClusterConfigSpec& s) -> Result<void> {
    TRY(CheckSameDatacenter(s, survey));
    std::map<std::string, const apis::NodeInfo*> known;
    // These pointers aim into s.node_infos, so s must stay untouched until the merge is finished.
    for (const apis::NodeInfo& n : s.node_infos) known.emplace(n.host_id, &n);
    // A copy, since the change may run again and needs the survey whole. Fields outside the node
    // list, such as the seeds, thus come from the survey.
    apis::ClusterConfigSpec merged = survey;
    std::map<std::string, std::set<std::string>> taken;  // rack -> ordinals of moved nodes
    std::set<std::string> found;
    for (apis::NodeInfo& n : merged.node_infos) {
      found.insert(n.host_id);
      auto was = known.find(n.host_id);
      if (was == known.end()) continue;
      const apis::NodeInfo& old = *was->second;
      // Kept for nodes that have not moved too; 0 means none is recorded, and the survey's value
      // stands.
      if (old.fs_group_id != 0) n.fs_group_id = old.fs_group_id;
      if (!old.migrated) continue;
      n.migrated = true;
      n.rack = old.rack;
      n.ordinal = old.ordinal;
      if (!old.kube_node.empty()) n.kube_node = old.kube_node;
      taken[n.rack].insert(n.ordinal);
    }
    for (const apis::NodeInfo& old : s.node_infos) {
      // A node that has not moved and is missing from the survey is dropped here.
      if (!old.migrated || found.contains(old.host_id)) continue;
      merged.node_infos.push_back(old);
      taken[old.rack].insert(old.ordinal);
    }
    std::map<std::string, int> next;
    for (apis::NodeInfo& n : merged.node_infos) {
      if (n.migrated) continue;
      // A reference into the map, so the counter carries on for the rack's next node and no two
      // unmoved nodes get the same ordinal.
      int& i = next[n.rack];
      while (taken[n.rack].contains(std::to_string(i))) ++i;
      n.ordinal = std::to_string(i++);
    }
    s = std::move(merged);
    return {};
  };
}

// Unlike MergeSurvey this keeps nothing of the stored spec: moved flags, ordinals and group ids
// are all overwritten, and no datacenter is compared.
SpecChange ReplaceSpec(apis::ClusterConfigSpec spec) {
  return [spec = std::move(spec)](apis::ClusterConfigSpec& s) -> Result<void> {
    s = spec;
    return {};
  };
}

SpecChange UpdateNode(std::string host_id, std::function<void(apis::NodeInfo&)> update) {
  return [host_id = std::move(host_id), update = std::move(update)](apis::ClusterConfigSpec& s) -> Result<void> {
    for (apis::NodeInfo& n : s.node_infos) {
      if (n.host_id == host_id) {
        update(n);
        return {};
      }
    }
    return Failf("node with host ID {} is not in ClusterConfig {}", host_id, kName);
  };
}

Result<apis::NodeInfo> StoreNodeInfo(kube::Client& client, const std::string& host_id,
                                     const std::function<void(apis::NodeInfo&)>& update) {
  apis::ClusterConfigSpec stored = TRY(StoreClusterConfig(client, UpdateNode(host_id, update)));
  for (apis::NodeInfo& n : stored.node_infos) {
    if (n.host_id == host_id) return std::move(n);
  }
  // Reached only if the update itself changed the entry's host ID; an unlisted one has already
  // failed in UpdateNode.
  return Failf("node with host ID {} is not in ClusterConfig {}", host_id, kName);
}

// The pointer aims into cached_. A later store assigns over the same object, so a holder sees the
// new spec, but references to single node entries may not survive that.
Result<const apis::ClusterConfigSpec*> ClusterRecord::ClusterConfig() {
  if (cached_) return &*cached_;
  apis::ClusterConfig read = TRY(ReadClusterConfig(client_));
  cached_ = std::move(read.spec);
  return &*cached_;
}

Result<void> ClusterRecord::StoreClusterConfig(const SpecChange& change) {
  // On failure TRY returns before the assignment, so the previous view stays. The record:: prefix
  // is needed because the member of the same name hides the free function.
  cached_ = TRY(record::StoreClusterConfig(client_, change));
  return {};
}

Result<void> ClusterRecord::StoreNodeInfo(const std::string& host_id,
                                          const std::function<void(apis::NodeInfo&)>& update) {
  return StoreClusterConfig(UpdateNode(host_id, update));
}

}  // namespace lumadm::migrate::record
