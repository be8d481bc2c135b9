/*
 * Simulates three cluster controllers: one fills service account token Secrets, one binds claims
 * to the volumes they name, and one reports workloads as ready without pods. They share one
 * pattern: OnEvent just notes what needs work in the controller's own members, and Tick later
 * reads the current objects from the server and writes the results. As the objects may have
 * changed between the two steps, the work starts from a fresh read and not from the event.
 * Finished objects are recognised and skipped, so that an event caused by a controller's own write
 * does not start the same work over.
 */
#include "sim/kubesim/controllers.h"

#include <map>

#include "sim/kubesim/admission.h"

namespace lumadm::kubesim {

namespace {

constexpr char kTokenType[] = "kubernetes.io/service-account-token";
constexpr char kAccountAnnotation[] = "kubernetes.io/service-account.name";

// Holds a deadline for each unfilled token Secret. Tick tries those that are due, and a Secret
// whose account is missing or whose write fails gets a new deadline.
class TokenController : public Controller {
 public:
  explicit TokenController(std::chrono::milliseconds delay) : delay_(delay) {}
  std::string Name() const override { return "serviceaccount-token"; }

  void OnEvent(Server&, const WatchEvent& e) override {
    // Storage keys are the group, a slash and the plural. The core group is empty, hence the
    // leading slash here, against "apps/deployments" further down.
    if (e.storage_key != "/secrets" || e.type == "DELETED") return;
    const json& o = e.object;
    if (o.value("type", "") != kTokenType) return;
    const json meta = o.value("metadata", json::object());
    if (!meta.contains("annotations") || !meta["annotations"].contains(kAccountAnnotation)) return;
    // A Secret that has its token is finished. This also keeps the update made by Fill from
    // queuing the Secret again.
    if (o.contains("data") && o["data"].contains("token")) return;
    auto key = std::make_pair(meta.value("namespace", ""), meta.value("name", ""));
    // The first deadline stands. With a delay of 500 ms and events at 0 and 300 ms, the Secret is
    // due at 500 ms and not at 800; otherwise a Secret that keeps changing might never be filled.
    if (!due_.count(key)) due_[key] = std::chrono::steady_clock::now() + delay_;
  }

  void Tick(Server& server) override {
    auto now = std::chrono::steady_clock::now();
    // The iterator is moved by hand, since erase invalidates the current one and returns the next.
    for (auto it = due_.begin(); it != due_.end();) {
      if (it->second > now) {
        ++it;
        continue;
      }
      if (Fill(server, it->first.first, it->first.second)) {
        it = due_.erase(it);
      } else {
        it->second = now + delay_;  // the account may appear later
        ++it;
      }
    }
  }

 private:
  // True when done with the Secret (filled, gone or no longer a token Secret).
  bool Fill(Server& server, const std::string& ns, const std::string& name) {
    auto secret = server.Get("v1", "Secret", ns, name);
    if (!secret) return true;
    if (secret->value("type", "") != kTokenType) return true;
    if (secret->contains("data") && (*secret)["data"].contains("token")) return true;
    const json annotations = (*secret)["metadata"].value("annotations", json::object());
    std::string account = annotations.value(kAccountAnnotation, "");
    auto sa = server.Get("v1", "ServiceAccount", ns, account);
    // Without the account there is no uid to issue a token for, so the Secret stays queued.
    if (!sa) return false;
    std::string uid = (*sa)["metadata"].value("uid", "");
    json updated = *secret;
    updated["metadata"]["annotations"]["kubernetes.io/service-account.uid"] = uid;
    // Values under a Secret's data are base64 in the Kubernetes API, so each is encoded: the
    // namespace "default" is stored as "ZGVmYXVsdA==".
    updated["data"]["token"] = Base64Encode(server.IssueServiceAccountToken(ns, account, uid, name));
    updated["data"]["ca.crt"] = Base64Encode(server.Certificates().ca_cert);
    updated["data"]["namespace"] = Base64Encode(ns);
    auto t = server.store().ResolveKind("v1", "Secret");
    WriteOptions o;
    o.internal = true;
    auto r = server.store().Update(*t, ns, name, updated, o);
    // A 404 means the Secret was deleted meanwhile, so there is nothing left to fill. Any other
    // error keeps it queued, and the next try reads it anew.
    return r.has_value() || r.error().Code() == 404;
  }

  std::chrono::milliseconds delay_;
  // Keyed by namespace and name.
  std::map<std::pair<std::string, std::string>, std::chrono::steady_clock::time_point> due_;
};

// Keeps one flag instead of a queue: a change to any claim or volume causes a pass over all
// claims, so it does not matter which of the two was created first.
class VolumeBinder : public Controller {
 public:
  std::string Name() const override { return "volume-binder"; }

  void OnEvent(Server&, const WatchEvent& e) override {
    if (e.storage_key == "/persistentvolumeclaims" || e.storage_key == "/persistentvolumes") dirty_ = true;
  }

  void Tick(Server& server) override {
    if (!dirty_) return;
    // Cleared before the pass, not after it, so that a retry asked for below survives until the
    // next Tick.
    dirty_ = false;
    auto claims = server.List("v1", "PersistentVolumeClaim");
    if (!claims) return;
    for (const auto& c : (*claims)["items"]) {
      std::string volume = c.value("spec", json::object()).value("volumeName", "");
      if (volume.empty() || c.value("status", json::object()).value("phase", "") == "Bound") continue;
      auto pv = server.Get("v1", "PersistentVolume", "", volume);
      // The claim waits for its volume; the event of the volume's creation sets the flag again.
      if (!pv) continue;
      const json& meta = c["metadata"];
      // A volume without a claimRef is free, and one reserved in advance for this claim, by name
      // and namespace, is accepted too.
      json ref = (*pv).value("spec", json::object()).value("claimRef", json());
      if (ref.is_object() && (ref.value("name", "") != meta.value("name", "") ||
                              ref.value("namespace", "") != meta.value("namespace", "")))
        continue;  // promised to another claim
      json bound_pv = *pv;
      bound_pv["spec"]["claimRef"] = {{"kind", "PersistentVolumeClaim"},
                                      {"namespace", meta.value("namespace", "")},
                                      {"name", meta.value("name", "")},
                                      {"uid", meta.value("uid", "")},
                                      {"apiVersion", "v1"},
                                      {"resourceVersion", meta.value("resourceVersion", "")}};
      bound_pv["status"] = {{"phase", "Bound"}};
      json claim = c;
      // Write finds the type through these two fields, so both objects need them set before they
      // are written.
      claim["apiVersion"] = "v1";
      claim["kind"] = "PersistentVolumeClaim";
      const json pvspec = bound_pv["spec"];
      // The claim reports what the volume offers and not what it asked for: a claim for 5Gi bound
      // to a 10Gi volume shows a capacity of 10Gi.
      claim["status"] = {{"phase", "Bound"}};
      if (pvspec.contains("accessModes")) claim["status"]["accessModes"] = pvspec["accessModes"];
      if (pvspec.contains("capacity")) claim["status"]["capacity"] = pvspec["capacity"];
      bound_pv["apiVersion"] = "v1";
      bound_pv["kind"] = "PersistentVolume";
      // A volume deleted meanwhile binds nothing; a change meanwhile is
      // looked at again.
      Written pv_written = Write(server, bound_pv);
      if (pv_written == Written::kGone) continue;
      // The volume is written first because a claim in phase Bound is skipped by later passes. If
      // the claim's write fails, the next pass finds the volume's claimRef already naming this
      // claim and carries on; in the opposite order a failed volume write would not be tried
      // again.
      if (pv_written == Written::kRetry || Write(server, claim) == Written::kRetry) dirty_ = true;
    }
  }

 private:
  // An update of the object as read, as a controller's is: one deleted or
  // changed since is never written back (a later event brings it here again).
  enum class Written { kDone, kGone, kRetry };
  static Written Write(Server& server, const json& obj) {
    auto t = server.store().ResolveKind(obj.value("apiVersion", ""), obj.value("kind", ""));
    if (!t) return Written::kGone;
    const json meta = obj.value("metadata", json::object());
    WriteOptions o;
    o.internal = true;
    auto r = server.store().Update(*t, meta.value("namespace", ""), meta.value("name", ""), obj, o);
    if (r) return Written::kDone;
    // Only a 404 counts as gone. Other errors, such as a conflict with a newer version, ask for
    // another pass with fresh objects.
    return r.error().Code() == 404 ? Written::kGone : Written::kRetry;
  }

  bool dirty_ = false;
};

// A stable short hash of a pod template, as pod-template-hash labels carry.
std::string TemplateHash(const json& tmpl) {
  // Hashes the dumped JSON, whose object keys nlohmann::json keeps sorted, so the order of keys in
  // a manifest does not matter. The result is part of ReplicaSet names: a change to the alphabet
  // or the arithmetic would give existing Deployments new sets and scale the old ones down.
  static const char kAlphabet[] = "bcdfghjklmnpqrstvwxz2456789";
  uint64_t h = 1469598103934665603ull;
  // The bytes are taken as unsigned so that non-ASCII text does not sign-extend, and the
  // multiplication wraps at 64 bits as intended for unsigned values.
  for (unsigned char c : tmpl.dump()) h = (h ^ c) * 1099511628211ull;
  std::string out;
  for (int i = 0; i < 10; ++i) {
    // Writes h in base 27, lowest digit first; the -1 leaves out the string's closing NUL. For h =
    // 55 the digits are 1, 2 and then zeros, giving "cdbbbbbbbb", so the length is 10 for small
    // values too.
    out += kAlphabet[h % (sizeof(kAlphabet) - 1)];
    h /= (sizeof(kAlphabet) - 1);
  }
  return out;
}

// Compares the uid and not the name, so a Deployment recreated under the same name does not own
// its predecessor's sets. References that are not marked as controller do not count.
bool OwnedBy(const json& obj, const std::string& uid) {
  const json meta = obj.value("metadata", json::object());
  for (const auto& ref : meta.value("ownerReferences", json::array()))
    if (ref.is_object() && ref.value("uid", "") == uid && ref.value("controller", false)) return true;
  return false;
}

class WorkloadController : public Controller {
 public:
  std::string Name() const override { return "workloads"; }

  void OnEvent(Server&, const WatchEvent& e) override {
    if (e.storage_key != "apps/deployments" && e.storage_key != "apps/statefulsets") return;
    const json meta = e.object.value("metadata", json::object());
    Key key{e.storage_key, meta.value("namespace", ""), meta.value("name", "")};
    if (e.type == "DELETED") {
      // The uid is saved now, because by the next Tick the Deployment can no longer be read and
      // its sets are found by uid alone. StatefulSets need no such step, as nothing is created for
      // them here.
      if (e.storage_key == "apps/deployments") orphans_.emplace_back(key.ns, meta.value("uid", ""));
      return;
    }
    dirty_.push_back(key);
  }

  void Tick(Server& server) override {
    // Orphans go before the syncs. When a Deployment is deleted and recreated with the same
    // template, both use the same ReplicaSet name; syncing first would keep the old set as the
    // current one, and the cleanup would then delete it.
    for (const auto& [ns, uid] : orphans_) {
      auto sets = server.List("apps/v1", "ReplicaSet", ns);
      if (!sets) continue;
      for (const auto& rs : (*sets)["items"])
        if (OwnedBy(rs, uid)) (void)server.Delete("apps/v1", "ReplicaSet", ns, rs["metadata"].value("name", ""));
    }
    orphans_.clear();
    // The queue is moved out so that keys added while the syncs run wait for the next Tick and do
    // not change the vector being walked.
    auto work = std::move(dirty_);
    dirty_.clear();
    for (const auto& k : work) {
      if (k.storage == "apps/deployments") SyncDeployment(server, k.ns, k.name);
      else SyncStatefulSet(server, k.ns, k.name);
    }
  }

 private:
  struct Key {
    std::string storage, ns, name;
  };

  static void WriteStatus(Server& server, const std::string& kind, json obj, json status) {
    // An unchanged status is not written. Otherwise the write would raise an event, which queues
    // the object, whose sync writes the status again, without end.
    if (obj.value("status", json()) == status) return;
    obj["status"] = std::move(status);
    auto t = server.store().ResolveKind("apps/v1", kind);
    WriteOptions o;
    o.status = true;
    (void)server.store().Update(*t, obj["metadata"].value("namespace", ""), obj["metadata"].value("name", ""), obj, o);
  }

  void SyncDeployment(Server& server, const std::string& ns, const std::string& name) {
    auto dep = server.Get("apps/v1", "Deployment", ns, name);
    if (!dep) return;
    const json spec = dep->value("spec", json::object());
    const json meta = (*dep)["metadata"];
    int64_t replicas = spec.value("replicas", 1);
    json tmpl = spec.value("template", json::object());
    // Taken before the hash label is added, so it depends on the user's template alone. The
    // replica count lies outside the template, so scaling keeps the same ReplicaSet while an edit
    // to the template leads to a new one.
    std::string hash = TemplateHash(tmpl);
    std::string rs_name = name + "-" + hash;
    tmpl["metadata"]["labels"]["pod-template-hash"] = hash;
    json selector = spec.value("selector", json::object());
    // The extra label keeps the sets of two templates from selecting each other's pods.
    if (selector.is_object()) selector["matchLabels"]["pod-template-hash"] = hash;
    auto sets = server.List("apps/v1", "ReplicaSet", ns);
    if (!sets) return;
    for (const auto& rs : (*sets)["items"]) {
      // Leaves out other owners' sets and the current one. Older sets stay at zero replicas, so
      // going back to an earlier template gives its old hash and brings that set into use again.
      if (!OwnedBy(rs, meta.value("uid", "")) || rs["metadata"].value("name", "") == rs_name) continue;
      json old = rs;
      old["apiVersion"] = "apps/v1";
      old["kind"] = "ReplicaSet";
      old["spec"]["replicas"] = 0;
      old["status"] = {{"replicas", 0}, {"observedGeneration", old["metadata"].value("generation", 1)}};
      (void)server.Put(old);
    }
    json rs = {{"apiVersion", "apps/v1"},
               {"kind", "ReplicaSet"},
               {"metadata",
                {{"name", rs_name},
                 {"namespace", ns},
                 {"labels", tmpl["metadata"]["labels"]},
                 {"ownerReferences",
                  {{{"apiVersion", "apps/v1"}, {"kind", "Deployment"}, {"name", name},
                    {"uid", meta.value("uid", "")}, {"controller", true}, {"blockOwnerDeletion", true}}}}}},
               {"spec", {{"replicas", replicas}, {"selector", selector}, {"template", tmpl}}},
               {"status",
                {{"replicas", replicas}, {"readyReplicas", replicas}, {"availableReplicas", replicas},
                 {"fullyLabeledReplicas", replicas}, {"observedGeneration", 1}}}};
    auto existing = server.Get("apps/v1", "ReplicaSet", ns, rs_name);
    // A set without a replica count reads as -1, which differs from a normal count and so gets it
    // rewritten. A set that already has the right count is left alone.
    if (!existing || (*existing)["spec"].value("replicas", -1) != replicas) {
      // Changing the replica count changes the spec, so the status names the generation that
      // follows the stored one: 3 becomes 4.
      if (existing) rs["status"]["observedGeneration"] = (*existing)["metadata"].value("generation", 1) + 1;
      (void)server.Put(rs);
    }
    json status = {{"observedGeneration", meta.value("generation", 1)},
                   {"replicas", replicas},
                   {"updatedReplicas", replicas},
                   {"readyReplicas", replicas},
                   {"availableReplicas", replicas},
                   {"conditions",
                    {{{"type", "Available"}, {"status", "True"}, {"reason", "MinimumReplicasAvailable"},
                      {"message", "Deployment has minimum availability."}},
                     {{"type", "Progressing"}, {"status", "True"}, {"reason", "NewReplicaSetAvailable"},
                      {"message", "ReplicaSet \"" + rs_name + "\" has successfully progressed."}}}}};
    // At zero replicas the two counts are left out, so a reader has to take a missing one as 0.
    if (replicas == 0) {
      status.erase("readyReplicas");
      status.erase("availableReplicas");
    }
    WriteStatus(server, "Deployment", *dep, status);
  }

  void SyncStatefulSet(Server& server, const std::string& ns, const std::string& name) {
    auto sts = server.Get("apps/v1", "StatefulSet", ns, name);
    if (!sts) return;
    const json spec = sts->value("spec", json::object());
    int64_t replicas = spec.value("replicas", 1);
    std::string revision = name + "-" + TemplateHash(spec.value("template", json::object()));
    // Current and update revision are the same, so a rollout looks complete as soon as it is seen.
    // The revision name changes with the template, not with the replica count.
    json status = {{"observedGeneration", (*sts)["metadata"].value("generation", 1)},
                   {"replicas", replicas},
                   {"readyReplicas", replicas},
                   {"currentReplicas", replicas},
                   {"updatedReplicas", replicas},
                   {"availableReplicas", replicas},
                   {"currentRevision", revision},
                   {"updateRevision", revision},
                   {"collisionCount", 0}};
    WriteStatus(server, "StatefulSet", *sts, status);
  }

  std::vector<Key> dirty_;
  // Namespace and uid of deleted Deployments.
  std::vector<std::pair<std::string, std::string>> orphans_;
};

}  // namespace

std::unique_ptr<Controller> MakeWorkloadController() { return std::make_unique<WorkloadController>(); }

std::unique_ptr<Controller> MakeTokenController(std::chrono::milliseconds delay) {
  return std::make_unique<TokenController>(delay);
}

std::unique_ptr<Controller> MakeVolumeBinder() { return std::make_unique<VolumeBinder>(); }

}  // namespace lumadm::kubesim
