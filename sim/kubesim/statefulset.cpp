/*
 * Reconciles each StatefulSet with its pods: events mark the controller dirty, Tick lists the
 * sets, and Sync sorts a set's pods by ordinal, acts on them and writes the status back. In
 * ordered mode a sync makes at most one pod creation or deletion, then blocks; the next step comes
 * from a later sync once the cluster has moved on. Within a sync the order is fixed: claim pods,
 * count them, fill the wanted ordinals, remove the surplus, then roll old revisions. Pod listings
 * are read afresh each time, so a step that failed is tried again. The revision hash of the pod
 * template, stored as a pod label, decides which pods are out of date.
 */
#include "sim/kubesim/statefulset.h"

#include <algorithm>
#include <chrono>
#include <map>
#include <optional>

#include <fmt/format.h>
#include <re2/re2.h>

#include "sim/kubesim/selector.h"

namespace lumadm::kubesim {

namespace {

// Written by CreatePod and compared in Sync with the current and update revisions, both for the
// status counts and to choose pods for replacement.
constexpr char kRevisionLabel[] = "controller-revision-hash";
constexpr char kPodNameLabel[] = "statefulset.kubernetes.io/pod-name";
constexpr char kPodIndexLabel[] = "apps.kubernetes.io/pod-index";

// Empty string when metadata or the key is absent, so callers compare the result without checking
// for presence first.
std::string Meta(const json& o, const char* key) {
  const json m = o.value("metadata", json::object());
  return m.is_object() ? m.value(key, "") : "";
}

// Only the presence of the timestamp counts: such a pod still exists and still holds its name
// until it is really gone.
bool Terminating(const json& pod) { return pod.value("metadata", json::object()).contains("deletionTimestamp"); }

std::string Phase(const json& pod) { return pod.value("status", json::object()).value("phase", ""); }

// The phase alone is not enough, since a running pod may still fail its readiness checks. Without
// a Ready condition the pod counts as not ready.
bool RunningAndReady(const json& pod) {
  if (Phase(pod) != "Running") return false;
  for (const auto& c : pod.value("status", json::object()).value("conditions", json::array()))
    if (c.is_object() && c.value("type", "") == "Ready") return c.value("status", "") == "True";
  return false;
}

// "<parent>-<ordinal>"; ordinal -1 when the name does not parse or the
// number does not fit 32 bits.
std::pair<std::string, int> ParentAndOrdinal(const std::string& name) {
  // The first group is greedy, so the split falls at the last dash: "web-0-1" gives parent "web-0"
  // and ordinal 1.
  static const RE2 re("(.*)-([0-9]+)");
  std::string parent, digits;
  if (!RE2::FullMatch(name, re, &parent, &digits)) return {"", -1};
  // Ten digits at most keeps stoll from overflowing and throwing. A ten-digit number such as
  // 2147483648 passes here and is caught by the int limit below.
  if (digits.size() > 10) return {parent, -1};
  long long n = std::stoll(digits);
  if (n > 2147483647LL) return {parent, -1};
  return {parent, static_cast<int>(n)};
}

// The set's selector in query syntax; nullopt for a selector we cannot read.
std::optional<LabelSelector> SelectorOf(const json& set) {
  // Labels app=web plus an In expression on tier with values a and b become "app=web,tier in
  // (a,b)". The comma means that all terms must hold.
  const json sel = set.value("spec", json::object()).value("selector", json::object());
  std::vector<std::string> parts;
  const json match_labels = sel.value("matchLabels", json::object());
  for (const auto& [k, v] : match_labels.items())
    if (v.is_string()) parts.push_back(k + "=" + v.get<std::string>());
  for (const auto& e : sel.value("matchExpressions", json::array())) {
    std::string key = e.value("key", ""), op = e.value("operator", "");
    std::vector<std::string> values;
    for (const auto& v : e.value("values", json::array()))
      if (v.is_string()) values.push_back(v.get<std::string>());
    std::string list = fmt::format("({})", fmt::join(values, ","));
    if (op == "In") parts.push_back(key + " in " + list);
    else if (op == "NotIn") parts.push_back(key + " notin " + list);
    else if (op == "Exists") parts.push_back(key);
    else if (op == "DoesNotExist") parts.push_back("!" + key);
    else return std::nullopt;
  }
  if (parts.empty()) return std::nullopt;  // an empty selector selects nothing here
  auto s = LabelSelector::Parse(fmt::format("{}", fmt::join(parts, ",")));
  if (!s) return std::nullopt;
  return *s;
}

// The result points into obj, so it is valid only while obj lives and its metadata stays
// unchanged. References that do not have controller set to true are passed over.
const json* ControllerRef(const json& obj) {
  const json& meta = obj["metadata"];
  if (!meta.contains("ownerReferences") || !meta["ownerReferences"].is_array()) return nullptr;
  for (const auto& ref : meta["ownerReferences"])
    if (ref.is_object() && ref.value("controller", false)) return &ref;
  return nullptr;
}

// Template "data" of set "web" at ordinal 0 gives "data-web-0". The name depends on nothing else,
// so a replacement pod with the same ordinal finds the same claim again.
std::string ClaimName(const json& claim_template, const std::string& set, int ordinal) {
  return fmt::format("{}-{}-{}", Meta(claim_template, "name"), set, ordinal);
}

class StatefulSetController : public Controller {
 public:
  std::string Name() const override { return "statefulset"; }

  // Pod events matter as much as set events: a pod turning ready or disappearing is what lets an
  // ordered rollout take its next step. Core resources have an empty group, hence the leading
  // slash in their keys.
  void OnEvent(Server&, const WatchEvent& e) override {
    if (e.storage_key == "apps/statefulsets" || e.storage_key == "/pods" ||
        e.storage_key == "/persistentvolumeclaims")
      dirty_ = true;
  }

  void Tick(Server& server) override {
    auto now = std::chrono::steady_clock::now();
    // Besides reacting to writes, resync now and then, as informers do.
    if (!dirty_ && now - last_sync_ < std::chrono::seconds(1)) return;
    // Cleared before the work starts, so that an event arriving during the sync sets it again and
    // is not lost.
    dirty_ = false;
    last_sync_ = now;
    auto sets = server.List("apps/v1", "StatefulSet");
    if (!sets) return;
    for (const auto& set : (*sets)["items"]) Sync(server, set);
  }

 private:
  // Takes the set by value because the copy is completed with its type and later becomes the base
  // of the status update.
  void Sync(Server& server, json set) {
    set["apiVersion"] = "apps/v1";
    set["kind"] = "StatefulSet";
    const std::string ns = Meta(set, "namespace"), name = Meta(set, "name"), uid = Meta(set, "uid");
    const json spec = set.value("spec", json::object());
    const int replicas = spec.value("replicas", 1);
    const json tmpl = spec.value("template", json::object());
    // Depends only on the set name and the template, so scaling or a changed strategy does not
    // make existing pods out of date.
    const std::string update_revision = StatefulSetRevision(name, tmpl);
    const json old_status = set.value("status", json::object());
    std::string current_revision = old_status.value("currentRevision", "");
    // A set without a recorded revision starts with both revisions equal, so no rollout appears to
    // be under way.
    if (current_revision.empty()) current_revision = update_revision;
    const bool parallel = spec.value("podManagementPolicy", "OrderedReady") == "Parallel";
    const json strategy = spec.value("updateStrategy", json::object());
    const bool rolling = strategy.value("type", "RollingUpdate") == "RollingUpdate";
    // Ordinals below the partition are left out of the rolling update. With 5 replicas and
    // partition 2, pods 4, 3 and 2 are candidates while 1 and 0 stay.
    const int partition =
        strategy.value("rollingUpdate", json::object()).is_object()
            ? strategy.value("rollingUpdate", json::object()).value("partition", 0)
            : 0;

    auto selector = SelectorOf(set);
    auto pods = server.List("v1", "Pod", ns);
    if (!pods) return;

    // Claim: adopt matching orphans, release owned pods that stopped matching.
    std::map<int, json> in_range;
    std::vector<std::pair<int, json>> condemned;
    // A set being deleted neither adopts nor releases pods, and it starts out blocked below, so
    // only its status is still maintained.
    const bool deleting = set["metadata"].contains("deletionTimestamp");
    for (json pod : (*pods)["items"]) {
      pod["apiVersion"] = "v1";
      pod["kind"] = "Pod";
      auto [parent, ordinal] = ParentAndOrdinal(Meta(pod, "name"));
      // The name must fit as well as the labels. With an unreadable selector nothing matches: no
      // orphan is adopted, and pods the set owns are released.
      bool matches = selector && selector->Matches(pod) && parent == name;
      const json* ref = ControllerRef(pod);
      if (ref && ref->value("uid", "") != uid) continue;  // someone else's
      if (ref && !matches) {
        if (!deleting) Release(server, pod, uid);
        continue;
      }
      // An orphan that is already terminating is not worth adopting. After adoption the server's
      // copy replaces the listed one, so later updates build on what was stored.
      if (!ref) {
        if (!matches || deleting || Terminating(pod)) continue;
        auto adopted = Adopt(server, pod, set);
        if (!adopted) continue;
        pod = *adopted;
      }
      // A name such as "web-2147483648" has the right parent but no usable ordinal, so the pod is
      // neither kept as a replica nor removed as surplus.
      if (ordinal < 0) continue;
      if (ordinal < replicas) in_range[ordinal] = pod;
      else condemned.emplace_back(ordinal, pod);
    }
    // Scaling down goes from the top: going from 5 replicas to 3 removes ordinal 4 before 3, which
    // keeps the remaining ordinals contiguous.
    std::sort(condemned.begin(), condemned.end(), [](const auto& a, const auto& b) { return a.first > b.first; });

    // Status from what exists now, before this sync acts.
    int created = 0, ready = 0, current = 0, updated = 0;
    // A pod without a phase is not counted at all. A terminating pod counts as created, and as
    // ready if it is, but for neither revision; this keeps the revision from being promoted while
    // a pod is going away.
    auto count = [&](const json& pod) {
      if (Phase(pod).empty()) return;
      ++created;
      if (RunningAndReady(pod)) ++ready;
      if (Terminating(pod)) return;
      std::string rev = pod["metadata"].value("labels", json::object()).value(kRevisionLabel, "");
      if (rev == current_revision) ++current;
      if (rev == update_revision) ++updated;
    };
    for (const auto& [_, pod] : in_range) count(pod);
    for (const auto& [_, pod] : condemned) count(pod);

    // Once set, nothing further is created or deleted in this sync; the status is still written.
    bool blocked = deleting;
    // Replicas in ascending ordinal.
    for (int ord = 0; ord < replicas && !blocked; ++ord) {
      auto it = in_range.find(ord);
      if (it == in_range.end()) {
        if (!CreatePod(server, set, ord)) {
          blocked = true;
          break;
        }
        if (!parallel) blocked = true;  // one at a time, and wait for it
        continue;
      }
      json& pod = it->second;
      const std::string phase = Phase(pod);
      // A finished pod will not run again, and its replacement needs the same name. It is
      // therefore deleted here, and a later sync finds the ordinal missing and creates it.
      if ((phase == "Failed" || phase == "Succeeded") && !Terminating(pod)) {
        (void)server.Delete("v1", "Pod", ns, Meta(pod, "name"));
        if (!parallel) blocked = true;
        continue;
      }
      // Reached only for existing pods; parallel mode skips this wait and goes on to check the
      // identity.
      if (!parallel && (Terminating(pod) || !RunningAndReady(pod))) {
        blocked = true;
        break;
      }
      if (!FixIdentity(server, set, ord, pod)) {
        blocked = true;  // the server refused: the set stays stuck here
        break;
      }
    }
    // Ordinals beyond the replica count, highest first.
    for (const auto& [ord, pod] : condemned) {
      if (blocked) break;
      // Already on its way out, so it needs no second delete, but ordered mode waits until it is
      // gone before touching the next lower ordinal.
      if (Terminating(pod)) {
        if (!parallel) blocked = true;
        continue;
      }
      (void)server.Delete("v1", "Pod", ns, Meta(pod, "name"));
      if (!parallel) blocked = true;
    }
    // Rolling update: one pod at a time from the highest ordinal.
    if (!blocked && rolling) {
      for (int ord = replicas - 1; ord >= partition; --ord) {
        auto it = in_range.find(ord);
        if (it == in_range.end()) break;  // just created: wait for it
        const json& pod = it->second;
        std::string rev = pod["metadata"].value("labels", json::object()).value(kRevisionLabel, "");
        // Deleting is the whole update step: once the pod is gone, a later sync recreates its
        // ordinal from the new template. The break limits this to one pod per sync.
        if (rev != update_revision && !Terminating(pod)) {
          (void)server.Delete("v1", "Pod", ns, Meta(pod, "name"));
          if (rev == current_revision) --current;
          break;
        }
        // A pod already on the new revision must be ready before a lower ordinal is replaced, so a
        // bad template stops the rollout at the first pod that fails to come up.
        if (Terminating(pod) || !RunningAndReady(pod)) break;
      }
    }

    // The rollout is complete only when all counts agree, for example 3 updated, 3 ready, 3
    // created and 3 wanted. Then the new revision becomes the current one.
    if (rolling && updated == ready && ready == created && created == replicas) {
      current = updated;
      current_revision = update_revision;
    }
    // The counts were taken before this sync acted, so pods created or deleted above show up in
    // the status of a later sync.
    json status = {{"observedGeneration", set["metadata"].value("generation", 1)},
                   {"replicas", created},
                   {"availableReplicas", ready},
                   {"collisionCount", 0}};
    // Zero counts are left out rather than written as 0; the comparison with the old status relies
    // on this form staying the same.
    if (ready) status["readyReplicas"] = ready;
    if (current) status["currentReplicas"] = current;
    if (updated) status["updatedReplicas"] = updated;
    status["currentRevision"] = current_revision;
    status["updateRevision"] = update_revision;
    // Skipping an unchanged status matters because a write to the set can raise an event that
    // marks the controller dirty, which would keep it syncing forever.
    if (old_status == status) return;
    auto t = server.store().ResolveKind("apps/v1", "StatefulSet");
    json next = set;
    next["status"] = status;
    WriteOptions o;
    o.status = true;
    o.internal = true;
    (void)server.store().Update(*t, ns, name, next, o);
  }

  std::optional<json> Adopt(Server& server, json pod, const json& set) {
    // The set must still be there, the same one, not being deleted.
    auto live = server.Get("apps/v1", "StatefulSet", Meta(set, "namespace"), Meta(set, "name"));
    // The uid tells a recreated set of the same name from the one listed earlier; adopting for the
    // wrong one would leave the pod with a stale owner.
    if (!live || Meta(*live, "uid") != Meta(set, "uid") || (*live)["metadata"].contains("deletionTimestamp"))
      return std::nullopt;
    json& refs = pod["metadata"]["ownerReferences"];
    if (!refs.is_array()) refs = json::array();
    refs.push_back({{"apiVersion", "apps/v1"},
                    {"kind", "StatefulSet"},
                    {"name", Meta(set, "name")},
                    {"uid", Meta(set, "uid")},
                    {"controller", true},
                    {"blockOwnerDeletion", true}});
    auto r = Update(server, pod);
    if (!r) return std::nullopt;
    return *r;
  }

  // Removes only this set's references and keeps other owners. The key is erased when none remain,
  // so the pod becomes a plain orphan.
  void Release(Server& server, json pod, const std::string& uid) {
    json kept = json::array();
    for (const auto& ref : pod["metadata"]["ownerReferences"])
      if (ref.value("uid", "") != uid) kept.push_back(ref);
    if (kept.empty()) pod["metadata"].erase("ownerReferences");
    else pod["metadata"]["ownerReferences"] = kept;
    (void)Update(server, pod);
  }

  static Result<json> Update(Server& server, const json& pod) {
    auto t = server.store().ResolveKind("v1", "Pod");
    WriteOptions o;
    o.internal = true;
    auto r = server.store().Update(*t, Meta(pod, "namespace"), Meta(pod, "name"), pod, o);
    if (!r) return Fail(r.error().ToError());
    return *r;
  }

  // Identity labels and claim volumes as the set would have given them. A
  // needed change goes to the server as a pod update, which it refuses for
  // volumes. False when the update failed.
  bool FixIdentity(Server& server, const json& set, int ordinal, const json& pod) {
    const std::string set_name = Meta(set, "name");
    const std::string pod_name = Meta(pod, "name");
    // Edits go to a copy so that comparing it with the original shows whether a write is needed at
    // all.
    json fixed = pod;
    json& labels = fixed["metadata"]["labels"];
    if (!labels.is_object()) labels = json::object();
    labels[kPodNameLabel] = pod_name;
    labels[kPodIndexLabel] = std::to_string(ordinal);
    json& volumes = fixed["spec"]["volumes"];
    if (!volumes.is_array()) volumes = json::array();
    for (const auto& claim : set["spec"].value("volumeClaimTemplates", json::array())) {
      const std::string vol = Meta(claim, "name");
      const std::string want = ClaimName(claim, set_name, ordinal);
      bool ok = false;
      // A volume with the template's name but another source is replaced in place, keeping the
      // order of the volumes; one that is missing is appended.
      for (auto& v : volumes) {
        if (v.value("name", "") != vol) continue;
        if (v.value("persistentVolumeClaim", json::object()).value("claimName", "") == want) ok = true;
        else v = {{"name", vol}, {"persistentVolumeClaim", {{"claimName", want}}}};
        ok = true;
      }
      if (!ok) volumes.push_back({{"name", vol}, {"persistentVolumeClaim", {{"claimName", want}}}});
      // Checked for existing pods too, so a claim deleted underneath a pod is created again.
      EnsureClaim(server, set, claim, ordinal);
    }
    // CreatePod builds the same labels and a volumes array even when it is empty, so a pod left as
    // created needs no update here.
    if (fixed == pod) return true;
    auto r = Update(server, fixed);
    if (!r) refused_[Meta(pod, "namespace") + "/" + pod_name] = r.error().message;
    return r.has_value();
  }

  static void EnsureClaim(Server& server, const json& set, const json& claim_template, int ordinal) {
    const std::string ns = Meta(set, "namespace");
    const std::string claim_name = ClaimName(claim_template, Meta(set, "name"), ordinal);
    // An existing claim is left as it is, even if the template has changed since. New claims get
    // no owner reference, and this controller deletes none, so the data outlives the pod.
    if (server.Get("v1", "PersistentVolumeClaim", ns, claim_name)) return;
    json labels = claim_template.value("metadata", json::object()).value("labels", json::object());
    const json match_labels = set["spec"].value("selector", json::object()).value("matchLabels", json::object());
    // Applied after the template's own labels, so the selector's value wins when both define a
    // key.
    for (const auto& [k, v] : match_labels.items()) labels[k] = v;
    json claim = {{"apiVersion", "v1"},
                  {"kind", "PersistentVolumeClaim"},
                  {"metadata", {{"name", claim_name}, {"namespace", ns}, {"labels", labels}}},
                  {"spec", claim_template.value("spec", json::object())}};
    json annotations = claim_template.value("metadata", json::object()).value("annotations", json::object());
    if (!annotations.empty()) claim["metadata"]["annotations"] = annotations;
    (void)server.Create(claim);
  }

  // True means that the ordinal's name is now taken, not that this call made the pod. Sync treats
  // false as a reason to stop.
  bool CreatePod(Server& server, const json& set, int ordinal) {
    const std::string ns = Meta(set, "namespace"), set_name = Meta(set, "name");
    const json spec = set["spec"];
    const json tmpl = spec.value("template", json::object());
    const std::string pod_name = fmt::format("{}-{}", set_name, ordinal);
    // Claims come before the pod so that its volumes refer to something that exists.
    for (const auto& claim : spec.value("volumeClaimTemplates", json::array())) EnsureClaim(server, set, claim, ordinal);
    json meta = tmpl.value("metadata", json::object());
    json labels = meta.value("labels", json::object());
    // Same inputs as in Sync, so a new pod counts as being on the update revision.
    labels[kRevisionLabel] = StatefulSetRevision(set_name, tmpl);
    labels[kPodNameLabel] = pod_name;
    labels[kPodIndexLabel] = std::to_string(ordinal);
    // Setting the controller reference at creation means that the next sync recognises the pod by
    // uid and need not adopt it.
    json pod_meta = {{"name", pod_name},
                     {"generateName", set_name + "-"},
                     {"namespace", ns},
                     {"labels", labels},
                     {"ownerReferences",
                      {{{"apiVersion", "apps/v1"}, {"kind", "StatefulSet"}, {"name", set_name},
                        {"uid", Meta(set, "uid")}, {"controller", true}, {"blockOwnerDeletion", true}}}}};
    if (meta.contains("annotations")) pod_meta["annotations"] = meta["annotations"];
    if (meta.contains("finalizers")) pod_meta["finalizers"] = meta["finalizers"];
    json pod_spec = tmpl.value("spec", json::object());
    // The hostname follows the ordinal and survives replacement; together with the service name as
    // subdomain it gives the pod a stable DNS name.
    pod_spec["hostname"] = pod_name;
    if (spec.contains("serviceName")) pod_spec["subdomain"] = spec["serviceName"];
    // Claim volumes first, replacing template volumes of the same name.
    json volumes = json::array();
    std::vector<std::string> claim_names;
    for (const auto& claim : spec.value("volumeClaimTemplates", json::array())) {
      claim_names.push_back(Meta(claim, "name"));
      volumes.push_back({{"name", Meta(claim, "name")},
                         {"persistentVolumeClaim", {{"claimName", ClaimName(claim, set_name, ordinal)}}}});
    }
    for (const auto& v : pod_spec.value("volumes", json::array()))
      if (std::find(claim_names.begin(), claim_names.end(), v.value("name", "")) == claim_names.end())
        volumes.push_back(v);
    pod_spec["volumes"] = volumes;
    json pod = {{"apiVersion", "v1"}, {"kind", "Pod"}, {"metadata", pod_meta}, {"spec", pod_spec}};
    auto t = server.store().ResolveKind("v1", "Pod");
    auto r = server.store().Create(*t, ns, pod, WriteOptions{});
    // A 409 conflict counts as success because a pod of that name already exists; the next sync
    // judges it from a fresh listing.
    return r.has_value() || r.error().Code() == 409;
  }

  // Starts true so that the first Tick syncs without waiting for an event.
  bool dirty_ = true;
  std::chrono::steady_clock::time_point last_sync_{};
  std::map<std::string, std::string> refused_;  // pod -> why its update failed
};

}  // namespace

std::string StatefulSetRevision(const std::string& set_name, const json& pod_template) {
  static const char kAlphabet[] = "bcdfghjklmnpqrstvwxz2456789";
  // 32-bit FNV-1a over the serialized template; the unsigned arithmetic wraps by design.
  uint32_t h = 2166136261u;
  for (unsigned char c : pod_template.dump()) h = (h ^ c) * 16777619u;
  std::string digits = std::to_string(h), out;
  // Doubling the digit gives indexes 0 to 18, within the alphabet, so different digits give
  // different letters: 3 maps to index 6, which is "j". Distinct hashes therefore stay distinct.
  for (char d : digits) out += kAlphabet[(d - '0') * 2 % (sizeof(kAlphabet) - 1)];
  return set_name + "-" + out;
}

std::unique_ptr<Controller> MakeStatefulSetController() { return std::make_unique<StatefulSetController>(); }

}  // namespace lumadm::kubesim
