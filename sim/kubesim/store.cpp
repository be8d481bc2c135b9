/*
 * Holds the simulated cluster's objects in memory as JSON, by storage key and then by namespace
 * and name, and puts writes through the checks of an API server. One mutex guards the objects, the
 * kind registry, the revision counter and the event log: entry points such as Create and Patch
 * take it, and the methods ending in Locked expect it to be held. A write that changes something
 * takes the next number of the shared counter as its resourceVersion, stores the object, and then
 * emits a watch event. EventsSince hands those events to readers, which must list again once the
 * log no longer reaches back far enough.
 */
#include "sim/kubesim/store.h"

#include <uuid/uuid.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <random>

#include <fmt/format.h>

#include "sim/kubesim/admission.h"
#include "sim/kubesim/patch.h"

namespace lumadm::kubesim {

std::string NowRfc3339() {
  std::time_t t = std::time(nullptr);
  std::tm tm{};
  // gmtime_r fills a local struct, so several threads can call this at once, and its UTC result is
  // what makes the literal Z correct.
  gmtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
}

std::string NowMicroTime() {
  auto now = std::chrono::system_clock::now();
  auto us = std::chrono::duration_cast<std::chrono::microseconds>(now.time_since_epoch()).count();
  // strftime knows no fractions, so whole seconds and the rest are printed separately: 5000042
  // microseconds give second 5 and ".000042". The padding to six digits keeps the width constant.
  std::time_t t = static_cast<std::time_t>(us / 1000000);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  return fmt::format("{}.{:06d}Z", buf, us % 1000000);
}

std::string RandomSuffix(size_t n) {
  // Without vowels a random suffix is unlikely to spell a word.
  static const char kAlphabet[] = "bcdfghjklmnpqrstvwxz2456789";
  // One generator per thread, so no lock is needed to draw from it.
  thread_local std::mt19937_64 rng{std::random_device{}()};
  // Both bounds are inclusive and sizeof counts the terminating zero: 27 characters give a size of
  // 28 and indexes 0 to 26.
  std::uniform_int_distribution<size_t> d(0, sizeof(kAlphabet) - 2);
  std::string s;
  for (size_t i = 0; i < n; ++i) s += kAlphabet[d(rng)];
  return s;
}

std::string NewUid() {
  uuid_t u;
  uuid_generate_random(u);
  // A uid in text form has 36 characters, plus the terminating zero.
  char buf[37];
  uuid_unparse_lower(u, buf);
  return buf;
}

namespace {

// Accepts an object of any shape: a missing field, a value that is not a string and absent
// metadata all come back as "". Callers therefore treat a missing and an empty field alike.
std::string MetaString(const json& obj, const char* field) {
  if (!obj.is_object() || !obj.contains("metadata") || !obj["metadata"].is_object()) return "";
  const json& m = obj["metadata"];
  return m.contains(field) && m[field].is_string() ? m[field].get<std::string>() : "";
}

// Empty maps and lists in metadata are dropped, as the real server's typed
// round trip omits them.
void DropEmptyMetadata(json& obj) {
  if (!obj.contains("metadata") || !obj["metadata"].is_object()) return;
  json& m = obj["metadata"];
  // Null counts as empty too. Because stored objects are normalized in the same way, an update
  // that sends "labels": {} for an unlabelled object still compares equal to it and writes
  // nothing.
  for (const char* f : {"labels", "annotations", "finalizers", "ownerReferences"})
    if (m.contains(f) && (m[f].is_null() || m[f].empty())) m.erase(f);
}

// Works on its own copy. UpdateLocked compares two such results to decide whether anything outside
// metadata, and possibly status, has changed.
json WithoutMeta(json obj, bool drop_status) {
  obj.erase("metadata");
  if (drop_status) obj.erase("status");
  return obj;
}

// Built by hand, so the constructor and the namespace check need no registry lookup. Other methods
// find namespaces under the literal "/namespaces", which must remain this type's storage key.
ResourceType NamespaceType() {
  ResourceType t;
  t.version = "v1";
  t.kind = "Namespace";
  t.plural = "namespaces";
  t.namespaced = false;
  return t;
}

// What every written body must satisfy before the kind's own rules: its shape,
// the kind the request names, and a metadata object (added when missing).
ApiResult<void> CheckBody(const ResourceType& t, json& obj) {
  if (auto r = CheckShape(t, obj); !r) return r;
  // A body may leave its kind out; the callers fill in the request's kind later.
  if (obj.contains("kind") && obj["kind"] != t.kind)
    return Unexpected(BadRequest(fmt::format("{} in version \"{}\" cannot be handled as a {}: the kind in the body ({}) "
                                             "does not match the kind of the request",
                                             t.kind, t.version, t.kind, obj["kind"].dump())));
  if (!obj.contains("metadata") || !obj["metadata"].is_object()) obj["metadata"] = json::object();
  return {};
}

}  // namespace

// Runs without the lock, as no other thread can know the store yet. The initial namespaces go
// through the normal create path, so they take the first revisions and appear in the event log as
// ADDED.
Store::Store() {
  for (const char* ns : {"default", "kube-system", "kube-public", "kube-node-lease"}) {
    auto r = CreateLocked(NamespaceType(), "", json{{"metadata", {{"name", ns}}}}, {});
    (void)r;
  }
}

std::optional<ResourceType> Store::Resolve(const std::string& group, const std::string& version,
                                           const std::string& plural) const {
  std::lock_guard lock(mu_);
  const ResourceType* t = registry_.Find(group, version, plural);
  // Returned as a copy because a registry entry can disappear as soon as the lock is released, for
  // instance when its CRD is deleted.
  return t ? std::optional<ResourceType>(*t) : std::nullopt;
}

std::optional<ResourceType> Store::ResolveKind(const std::string& api_version, const std::string& kind) const {
  std::string group, version = api_version;
  // "apps/v1" splits into group "apps" and version "v1"; a plain "v1" has no slash and keeps the
  // empty group of the core kinds.
  if (auto slash = api_version.find('/'); slash != std::string::npos) {
    group = api_version.substr(0, slash);
    version = api_version.substr(slash + 1);
  }
  std::lock_guard lock(mu_);
  const ResourceType* t = registry_.FindKind(group, version, kind);
  return t ? std::optional<ResourceType>(*t) : std::nullopt;
}

std::vector<ResourceType> Store::Types() const {
  std::lock_guard lock(mu_);
  return registry_.All();
}

// Expects the lock to be held. Uses find rather than operator[], which would leave an empty bucket
// behind.
bool Store::Exists(const std::string& storage_key, const Key& key) const {
  auto b = objects_.find(storage_key);
  return b != objects_.end() && b->second.count(key);
}

ApiResult<void> Store::CheckNamespace(const ResourceType& t, const std::string& ns) const {
  if (!t.namespaced) return {};
  if (!Exists("/namespaces", {"", ns})) return Unexpected(NotFound(NamespaceType(), ns));
  const json& nsobj = objects_.at("/namespaces").at({"", ns});
  // A namespace with finalizers stays stored after its deletion was requested. It can still be
  // read, but nothing new may be created in it.
  if (nsobj.contains("metadata") && nsobj["metadata"].contains("deletionTimestamp")) {
    auto e = Forbidden(t, MetaString(nsobj, "name"),
                       "unable to create new content in namespace " + ns + " because it is being terminated");
    e.status["reason"] = "Forbidden";
    return Unexpected(e);
  }
  return {};
}

// The event is stamped with the current counter value, so a caller must take its new revision
// before it calls this.
void Store::Emit(const std::string& type, const ResourceType& t, const std::string& ns, const json& obj,
                 const json& previous) {
  WatchEvent e{rv_, type, t.StorageKey(), ns, obj, previous};
  events_.push_back(std::move(e));
  // compacted_through_ remembers the newest dropped revision. With a limit of 2 and events 5, 6
  // and 7, event 5 goes: a reader that has seen 5 still gets 6 and 7, one that stopped at 4 is
  // told to start over.
  while (events_.size() > event_limit_) {
    compacted_through_ = events_.front().rv;
    events_.pop_front();
  }
  cv_.notify_all();
}

// The stored object names the version it was last written through. A reader gets the version it
// asked for, with no other conversion.
json Store::ForRead(const ResourceType& t, json obj) const {
  obj["apiVersion"] = t.ApiVersion();
  obj["kind"] = t.kind;
  return obj;
}

ApiResult<json> Store::Create(const ResourceType& t, const std::string& ns, json obj, const WriteOptions& o) {
  std::lock_guard lock(mu_);
  return CreateLocked(t, ns, std::move(obj), o);
}

ApiResult<json> Store::CreateLocked(const ResourceType& t, const std::string& ns, json obj, const WriteOptions& o) {
  if (auto r = CheckBody(t, obj); !r) return Unexpected(r.error());
  json& meta = obj["metadata"];
  std::string body_ns = MetaString(obj, "namespace");
  if (t.namespaced) {
    // The body may omit the namespace but may not contradict the request.
    if (!body_ns.empty() && body_ns != ns)
      return Unexpected(BadRequest("the namespace of the provided object does not match the namespace sent on the request"));
    meta["namespace"] = ns;
  } else {
    meta.erase("namespace");
  }
  std::string name = MetaString(obj, "name");
  std::string generate = MetaString(obj, "generateName");
  if (name.empty() && !generate.empty()) {
    // A taken name is drawn again, up to eight names in all. If even the last one is taken, the
    // check for an existing object below refuses the create.
    for (int i = 0; i < 8; ++i) {
      name = generate + RandomSuffix(5);
      if (!Exists(t.StorageKey(), {t.namespaced ? ns : "", name})) break;
    }
    meta["name"] = name;
  }
  // Comes after name generation, so a generated name has to pass the same rules.
  if (auto causes = ValidateMetadata(t, obj); !causes.empty()) return Unexpected(Invalid(t, name, causes));
  if (auto r = CheckNamespace(t, ns); !r) return Unexpected(r.error());
  Key key{t.namespaced ? ns : "", name};
  if (Exists(t.StorageKey(), key)) return Unexpected(AlreadyExists(t, name));

  obj["apiVersion"] = t.ApiVersion();
  obj["kind"] = t.kind;
  // A client cannot set a status on create for kinds with a status subresource; it is dropped
  // silently. Pods and internal writes, such as those made by Put, keep theirs.
  if (t.status_subresource && !o.internal && t.kind != "Pod") obj.erase("status");
  // A dry run answers with an address but keeps none of the pool.
  uint32_t dry_next_ip = next_service_ip_;
  // Comes after the namespace and duplicate checks, so a create refused by them uses up no service
  // address.
  if (auto r = AdmitCreate(t, obj, o.dry_run ? dry_next_ip : next_service_ip_); !r) return Unexpected(r.error());
  DropEmptyMetadata(obj);

  // These belong to the server. An object copied from a cluster brings its old values along, and a
  // leftover deletionTimestamp would make the new object look as if it were already being deleted.
  for (const char* f : {"resourceVersion", "uid", "selfLink", "deletionTimestamp", "deletionGracePeriodSeconds",
                        "managedFields"})
    meta.erase(f);
  meta["uid"] = NewUid();
  meta["creationTimestamp"] = NowRfc3339();
  if (t.status_subresource || t.custom || obj.contains("spec")) meta["generation"] = 1;
  else meta.erase("generation");
  // Leaves before a revision is taken, so nothing is stored and no watcher is woken. The answer
  // shows the current counter instead.
  if (o.dry_run) {
    meta["resourceVersion"] = std::to_string(rv_);
    return obj;
  }
  meta["resourceVersion"] = std::to_string(NextRv());
  objects_[t.StorageKey()][key] = obj;
  Emit("ADDED", t, key.first, obj);
  // Done under the same lock as the write, so the new kinds can be resolved as soon as the create
  // returns.
  if (t.kind == "CustomResourceDefinition" && t.group == "apiextensions.k8s.io") RegisterCrd(obj);
  return obj;
}

void Store::RegisterCrd(const json& crd) {
  const json& spec = crd["spec"];
  std::string crd_name = MetaString(crd, "name");
  // The old entries go first, so a version that an updated definition no longer lists or serves
  // stops resolving.
  registry_.RemoveCrd(crd_name);
  const json& names = spec["names"];
  for (const auto& v : spec.value("versions", json::array())) {
    if (!v.value("served", true)) continue;
    ResourceType t;
    t.group = spec.value("group", "");
    t.version = v.value("name", "");
    t.kind = names.value("kind", "");
    t.plural = names.value("plural", "");
    t.singular = names.value("singular", "");
    // A definition without a singular name gets the kind in lower case.
    if (t.singular.empty()) {
      t.singular = t.kind;
      // The unsigned char parameter matters: tolower is undefined for negative values, which a
      // plain char can have.
      std::transform(t.singular.begin(), t.singular.end(), t.singular.begin(),
                     [](unsigned char c) { return std::tolower(c); });
    }
    t.namespaced = spec.value("scope", "Namespaced") != "Cluster";
    if (names.contains("shortNames")) t.short_names = names["shortNames"].get<std::vector<std::string>>();
    if (names.contains("categories")) t.categories = names["categories"].get<std::vector<std::string>>();
    // Decided per version, so one version of a kind can have a status subresource while another
    // has none.
    t.status_subresource = v.contains("subresources") && v["subresources"].contains("status");
    t.custom = true;
    t.crd_name = crd_name;
    registry_.Add(std::move(t));
  }
}

ApiResult<json> Store::Get(const ResourceType& t, const std::string& ns, const std::string& name) const {
  std::lock_guard lock(mu_);
  auto b = objects_.find(t.StorageKey());
  Key key{t.namespaced ? ns : "", name};
  if (b == objects_.end() || !b->second.count(key)) return Unexpected(NotFound(t, name));
  // The caller gets a copy, so it can change the result after the lock is gone without touching
  // the store.
  return ForRead(t, b->second.at(key));
}

ApiResult<json> Store::List(const ResourceType& t, const std::string& ns, const LabelSelector& labels,
                            const FieldSelector& fields) const {
  std::lock_guard lock(mu_);
  json items = json::array();
  if (auto b = objects_.find(t.StorageKey()); b != objects_.end()) {
    for (const auto& [key, obj] : b->second) {
      // An empty namespace on a namespaced kind lists all namespaces.
      if (t.namespaced && !ns.empty() && key.first != ns) continue;
      if (!labels.Matches(obj) || !fields.Matches(obj)) continue;
      json item = ForRead(t, obj);
      // Typed lists of built-in kinds carry no kind and apiVersion per item.
      if (!t.custom) {
        item.erase("kind");
        item.erase("apiVersion");
      }
      items.push_back(std::move(item));
    }
  }
  // The revision is read under the same lock as the items, so list and watch join without a gap:
  // after a list at 12, EventsSince(12) starts with the first change after it.
  return json{{"kind", t.kind + "List"},
              {"apiVersion", t.ApiVersion()},
              {"metadata", {{"resourceVersion", std::to_string(rv_)}}},
              {"items", std::move(items)}};
}

ApiResult<json> Store::Update(const ResourceType& t, const std::string& ns, const std::string& name, json obj,
                              const WriteOptions& o) {
  std::lock_guard lock(mu_);
  return UpdateLocked(t, ns, name, std::move(obj), o, false);
}

ApiResult<json> Store::UpdateLocked(const ResourceType& t, const std::string& ns, const std::string& name, json obj,
                                    const WriteOptions& o, bool from_patch) {
  if (auto r = CheckBody(t, obj); !r) return Unexpected(r.error());
  Key key{t.namespaced ? ns : "", name};
  auto& bucket = objects_[t.StorageKey()];
  auto it = bucket.find(key);
  if (it == bucket.end()) return Unexpected(NotFound(t, name));
  // Copied because the entry is overwritten further down, while the old state is still needed for
  // the comparisons and the event.
  const json old = it->second;
  json& meta = obj["metadata"];
  std::string body_name = MetaString(obj, "name");
  if (body_name.empty()) {
    return Unexpected(Invalid(t, "", {RequiredCause("metadata.name", "name is required")}));
  }
  if (body_name != name)
    return Unexpected(BadRequest(fmt::format("the name of the object ({}) does not match the name on the URL ({})",
                                             body_name, name)));
  std::string body_ns = MetaString(obj, "namespace");
  if (t.namespaced && !body_ns.empty() && body_ns != ns)
    return Unexpected(BadRequest("the namespace of the provided object does not match the namespace sent on the request"));
  std::string rv = MetaString(obj, "resourceVersion");
  std::string old_rv = MetaString(old, "resourceVersion");
  // Custom kinds insist on a resourceVersion in a full update, while built-in kinds may be
  // overwritten without one. Patches and internal writes are exempt.
  if (rv.empty() && t.custom && !o.internal && !from_patch)
    return Unexpected(Invalid(t, name,
                              {{"FieldValueInvalid", "metadata.resourceVersion",
                                "metadata.resourceVersion: Invalid value: 0x0: must be specified for an update"}}));
  // Optimistic locking: a body read at revision 6 is refused once the stored object is at 7, so a
  // concurrent change is not lost.
  if (!rv.empty() && rv != old_rv) return Unexpected(ModifiedConflict(t, name));
  // A binding only assigns the pod to a node. The stored spec is kept and nodeName is the one
  // field taken from the body; a pod that already has a node is refused, so two schedulers cannot
  // both win.
  if (o.binding) {
    const std::string bound = old.value("spec", json::object()).value("nodeName", "");
    if (!bound.empty())
      return Unexpected(Conflict(t, name, fmt::format("pod {} is already assigned to node \"{}\"", name, bound)));
    json spec = old.value("spec", json::object());
    spec["nodeName"] = obj.value("spec", json::object()).value("nodeName", "");
    obj["spec"] = std::move(spec);
    if (!obj.contains("status") && old.contains("status")) obj["status"] = old["status"];
  }
  if (auto causes = ValidateMetadata(t, obj); !causes.empty()) return Unexpected(Invalid(t, name, causes));

  obj["apiVersion"] = t.ApiVersion();
  obj["kind"] = t.kind;
  if (t.namespaced) meta["namespace"] = ns;
  else meta.erase("namespace");
  if (o.status) {
    // The status subresource changes status only.
    json next = old;
    // A status write without a status clears the stored one.
    if (obj.contains("status")) next["status"] = obj["status"];
    else next.erase("status");
    obj = std::move(next);
  } else if (t.status_subresource && !o.internal) {
    // A normal update cannot change the status: the stored one is put back, and one that only the
    // client sent is dropped. Internal writes skip this branch, which is how Put can set a status.
    if (old.contains("status")) obj["status"] = old["status"];
    else obj.erase("status");
  }
  // Taken afresh because obj may have been replaced as a whole by the status branch, which leaves
  // the earlier reference unfit for use.
  json& m = obj["metadata"];
  // The stored values win, and a field the stored object lacks is removed. A client thus cannot
  // change a uid, or start or cancel a deletion by writing the timestamp.
  for (const char* f : {"uid", "creationTimestamp", "deletionTimestamp", "deletionGracePeriodSeconds", "generation"}) {
    if (old["metadata"].contains(f)) m[f] = old["metadata"][f];
    else m.erase(f);
  }
  m.erase("managedFields");
  // Status and binding writes skip the update rules, as their other content was taken from the
  // stored object or is limited to the node assignment.
  if (!o.status && !o.binding) {
    if (auto r = AdmitUpdate(t, old, obj); !r) return Unexpected(r.error());
  }
  DropEmptyMetadata(obj);
  // Metadata changes do not count, nor does the status where it is a subresource. For custom kinds
  // any other change raises the generation; built-in kinds need a changed spec. At generation 3, a
  // new label leaves 3 and a new replica count gives 4.
  if (m.contains("generation")) {
    bool drop_status = t.status_subresource;
    if (WithoutMeta(old, drop_status) != WithoutMeta(obj, drop_status) &&
        (t.custom || (old.contains("spec") && obj.value("spec", json()) != old["spec"])))
      m["generation"] = old["metadata"].value("generation", 1) + 1;
  }
  // With the old revision on both sides, the comparison below sees only real differences.
  m["resourceVersion"] = old_rv;
  if (obj == old) return ForRead(t, old);  // a no-op update writes nothing
  if (o.dry_run) return ForRead(t, obj);
  // The last finalizer gone from an object being deleted ends it.
  bool finalized = m.contains("deletionTimestamp") &&
                   (!m.contains("finalizers") || !m["finalizers"].is_array() || m["finalizers"].empty());
  // Taken after the no-op and dry-run exits, so neither of them uses up a revision.
  m["resourceVersion"] = std::to_string(NextRv());
  if (finalized) {
    bucket.erase(key);
    Emit("DELETED", t, key.first, obj);
    return ForRead(t, obj);
  }
  it->second = obj;
  Emit("MODIFIED", t, key.first, obj, old);
  if (t.kind == "CustomResourceDefinition" && t.group == "apiextensions.k8s.io") RegisterCrd(obj);
  return ForRead(t, obj);
}

ApiResult<json> Store::Patch(const ResourceType& t, const std::string& ns, const std::string& name, PatchType type,
                             const json& patch, const WriteOptions& o) {
  std::lock_guard lock(mu_);
  Key key{t.namespaced ? ns : "", name};
  auto& bucket = objects_[t.StorageKey()];
  auto it = bucket.find(key);
  if (it == bucket.end()) {
    // Only an apply may create what is missing; the other patch types answer 404. The name comes
    // from the request, and the object then passes all the checks of a normal create.
    if (type == PatchType::Apply) {
      json obj = patch;
      if (!obj.is_object()) return Unexpected(BadRequest("the applied configuration is not an object"));
      obj["metadata"]["name"] = name;
      return CreateLocked(t, ns, std::move(obj), o);
    }
    return Unexpected(NotFound(t, name));
  }
  // The patch works on a copy, so a failure halfway leaves the stored object as it was.
  json current = ForRead(t, it->second);
  json next;
  switch (type) {
    case PatchType::Merge:
      if (!patch.is_object()) return Unexpected(BadRequest("the merge patch is not a JSON object"));
      next = MergePatch(current, patch);
      break;
    case PatchType::Json: {
      auto r = JsonPatch(current, patch);
      // A JSON patch that cannot be applied answers 422, whereas a malformed patch of the other
      // types answers 400.
      if (!r) return Unexpected(MakeStatus(422, "Invalid", r.error().message));
      next = std::move(*r);
      break;
    }
    case PatchType::Strategic:
    case PatchType::Apply: {
      // A strategic merge needs to know how a kind's lists are merged, which custom kinds do not
      // declare here, so it is refused for them. An apply on a custom kind becomes a plain merge
      // patch. No field ownership is kept: a field that a later apply leaves out stays stored.
      if (t.custom && type == PatchType::Strategic)
        return Unexpected(UnsupportedMediaType(
            "the body of the request was in an unknown format - accepted media types include: "
            "application/json-patch+json, application/merge-patch+json, application/apply-patch+yaml"));
      auto r = t.custom ? Result<json>(MergePatch(current, patch)) : StrategicMergePatch(current, patch);
      if (!r) return Unexpected(BadRequest(r.error().message));
      next = std::move(*r);
      break;
    }
  }
  if (!next.is_object()) return Unexpected(BadRequest("the patch does not leave an object"));
  // A patch may carry a resourceVersion as a precondition; without one it
  // applies to whatever is stored.
  if (MetaString(next, "resourceVersion").empty() && next.contains("metadata"))
    next["metadata"]["resourceVersion"] = MetaString(current, "resourceVersion");
  // The result normally carries the stored revision, inherited from current, and so passes the
  // locking check; a patch that sets an older one gets a conflict. The last argument lifts the
  // demand for an explicit revision on custom kinds.
  return UpdateLocked(t, ns, name, std::move(next), o, true);
}

ApiResult<json> Store::Delete(const ResourceType& t, const std::string& ns, const std::string& name,
                              const json& delete_options, const WriteOptions& o) {
  std::lock_guard lock(mu_);
  return DeleteLocked(t, ns, name, delete_options, o);
}

// Removes the entry at once, whatever finalizers it has, and does nothing when it is already gone.
// The key is used again after the erase, so it must not refer to the key inside the map entry
// itself.
void Store::RemoveLocked(const ResourceType& t, const Key& key) {
  auto& bucket = objects_[t.StorageKey()];
  auto it = bucket.find(key);
  if (it == bucket.end()) return;
  json obj = it->second;
  bucket.erase(it);
  // The DELETED event carries a revision of its own, so a watcher that resumes from it does not
  // receive the deletion twice.
  obj["metadata"]["resourceVersion"] = std::to_string(NextRv());
  Emit("DELETED", t, key.first, obj);
}

ApiResult<json> Store::DeleteLocked(const ResourceType& t, const std::string& ns, const std::string& name,
                                    const json& delete_options, const WriteOptions& o) {
  Key key{t.namespaced ? ns : "", name};
  auto& bucket = objects_[t.StorageKey()];
  auto it = bucket.find(key);
  if (it == bucket.end()) return Unexpected(NotFound(t, name));
  json obj = it->second;
  // Preconditions protect a replacement: a caller that means the pod it saw earlier passes its
  // uid, and a newer pod of the same name is not deleted. They are checked even for a dry run.
  if (delete_options.is_object() && delete_options.contains("preconditions") &&
      delete_options["preconditions"].is_object()) {
    const json& pre = delete_options["preconditions"];
    if (pre.contains("uid") && pre["uid"].is_string() && pre["uid"] != obj["metadata"]["uid"])
      return Unexpected(Conflict(t, name,
                                 fmt::format("Precondition failed: UID in precondition: {}, UID in object meta: {}",
                                             pre["uid"].get<std::string>(), MetaString(obj, "uid"))));
    if (pre.contains("resourceVersion") && pre["resourceVersion"].is_string() &&
        pre["resourceVersion"] != obj["metadata"]["resourceVersion"])
      return Unexpected(Conflict(
          t, name,
          fmt::format("Precondition failed: ResourceVersion in precondition: {}, ResourceVersion in object meta: {}",
                      pre["resourceVersion"].get<std::string>(), MetaString(obj, "resourceVersion"))));
  }
  if (o.dry_run) return ForRead(t, obj);
  json& meta = obj["metadata"];
  // With finalizers left, the first delete only marks the object and a repeated one changes
  // nothing. The entry goes away later, when an update through UpdateLocked removes the last
  // finalizer.
  if (meta.contains("finalizers") && meta["finalizers"].is_array() && !meta["finalizers"].empty()) {
    if (meta.contains("deletionTimestamp")) return ForRead(t, obj);
    json old = obj;
    meta["deletionTimestamp"] = NowRfc3339();
    meta["deletionGracePeriodSeconds"] = 0;
    meta["resourceVersion"] = std::to_string(NextRv());
    it->second = obj;
    Emit("MODIFIED", t, key.first, obj, old);
    return ForRead(t, obj);
  }
  if (t.kind == "Namespace" && t.group.empty()) {
    // Everything in the namespace goes with it.
    for (const auto& rt : registry_.All()) {
      if (!rt.namespaced) continue;
      auto b = objects_.find(rt.StorageKey());
      if (b == objects_.end()) continue;
      // The keys are copied first because RemoveLocked erases from the map being walked. The
      // contents go regardless of their finalizers, each with its own DELETED event, before the
      // namespace itself.
      std::vector<Key> doomed;
      for (const auto& [k, v] : b->second)
        if (k.first == name) doomed.push_back(k);
      for (const auto& k : doomed) RemoveLocked(rt, k);
    }
  }
  if (t.kind == "CustomResourceDefinition" && t.group == "apiextensions.k8s.io") {
    std::vector<ResourceType> kinds;
    for (const auto& rt : registry_.All())
      if (rt.custom && rt.crd_name == name) kinds.push_back(rt);
    // One bucket is cleared for all versions, which relies on the versions of a definition sharing
    // a storage key. It has to happen before RemoveCrd, as the kinds are looked up in the
    // registry.
    if (!kinds.empty()) {
      auto b = objects_.find(kinds.front().StorageKey());
      if (b != objects_.end()) {
        std::vector<Key> doomed;
        for (const auto& [k, v] : b->second) doomed.push_back(k);
        for (const auto& k : doomed) RemoveLocked(kinds.front(), k);
      }
    }
    registry_.RemoveCrd(name);
  }
  RemoveLocked(t, key);
  // RemoveLocked has just taken this revision under the same lock, so the answer matches the
  // DELETED event.
  obj["metadata"]["resourceVersion"] = std::to_string(rv_);
  return ForRead(t, obj);
}

ApiResult<json> Store::DeleteCollection(const ResourceType& t, const std::string& ns, const LabelSelector& labels,
                                        const FieldSelector& fields, const WriteOptions& o) {
  std::lock_guard lock(mu_);
  json items = json::array();
  std::vector<std::string> names;
  if (auto b = objects_.find(t.StorageKey()); b != objects_.end())
    for (const auto& [key, obj] : b->second)
      if ((!t.namespaced || ns.empty() || key.first == ns) && labels.Matches(obj) && fields.Matches(obj))
        names.push_back(key.first + "\n" + key.second);
  // Names were collected beforehand because deleting changes the map. Each entry is a namespace, a
  // newline and a name, and no valid Kubernetes name contains a newline; cluster-scoped kinds have
  // an empty first half. An object that cannot be deleted is left out of the answer without
  // stopping the rest.
  for (const auto& n : names) {
    auto nl = n.find('\n');
    auto r = DeleteLocked(t, n.substr(0, nl), n.substr(nl + 1), nullptr, o);
    if (r) items.push_back(*r);
  }
  return json{{"kind", t.kind + "List"},
              {"apiVersion", t.ApiVersion()},
              {"metadata", {{"resourceVersion", std::to_string(rv_)}}},
              {"items", std::move(items)}};
}

ApiResult<json> Store::Put(json obj) {
  if (!obj.is_object() || !obj.contains("apiVersion") || !obj.contains("kind") || !obj["apiVersion"].is_string() ||
      !obj["kind"].is_string())
    return Unexpected(BadRequest("the object needs apiVersion and kind"));
  // ResolveKind takes the lock itself, so it has to run before this method does.
  auto t = ResolveKind(obj["apiVersion"], obj["kind"]);
  if (!t)
    return Unexpected(MakeStatus(404, "NotFound",
                                 fmt::format("no kind \"{}\" is registered for version \"{}\"",
                                             obj["kind"].get<std::string>(), obj["apiVersion"].get<std::string>())));
  std::string ns = MetaString(obj, "namespace");
  if (t->namespaced && ns.empty()) {
    ns = "default";
    obj["metadata"]["namespace"] = ns;
  }
  std::string name = MetaString(obj, "name");
  std::lock_guard lock(mu_);
  WriteOptions o;
  // Marks the write as internal: a status in the body is stored, and no resourceVersion is asked
  // for.
  o.internal = true;
  // The existence check and the write share one lock, so no other writer can come between them.
  // Erasing the revision makes the last writer win. An object without a name goes on to the create
  // path, where generateName can still supply one.
  if (!name.empty() && Exists(t->StorageKey(), {t->namespaced ? ns : "", name})) {
    obj["metadata"].erase("resourceVersion");
    return UpdateLocked(*t, ns, name, std::move(obj), o, false);
  }
  return CreateLocked(*t, ns, std::move(obj), o);
}

uint64_t Store::CurrentRv() const {
  std::lock_guard lock(mu_);
  return rv_;
}

ApiResult<std::vector<WatchEvent>> Store::EventsSince(uint64_t after, std::chrono::milliseconds wait) const {
  std::unique_lock lock(mu_);
  auto too_old = [&] {
    return Gone(fmt::format("too old resource version: {} ({})", after, compacted_through_ + 1));
  };
  if (after < compacted_through_) return Unexpected(too_old());
  // Waiting releases the lock. The predicate ignores spurious wakeups and returns at once if newer
  // revisions already exist; a timeout is no error and gives an empty list.
  cv_.wait_for(lock, wait, [&] { return shutdown_ || rv_ > after; });
  // Checked again because events may have been trimmed or compacted during the wait. Without this,
  // a reader would miss changes unnoticed.
  if (after < compacted_through_) return Unexpected(too_old());
  std::vector<WatchEvent> out;
  for (const auto& e : events_)
    if (e.rv > after) out.push_back(e);
  return out;
}

// Readers that are behind now get a "too old" answer and must list again; one that has seen the
// current revision can go on watching.
void Store::Compact() {
  std::lock_guard lock(mu_);
  events_.clear();
  compacted_through_ = rv_;
}

void Store::SetEventLogLimit(size_t n) {
  std::lock_guard lock(mu_);
  // At least 1, since with 0 Emit would drop each event right after adding it. A lower limit trims
  // the log at the next event, not here.
  event_limit_ = std::max<size_t>(n, 1);
}

void Store::Shutdown() {
  std::lock_guard lock(mu_);
  // Set under the lock, so a reader about to wait cannot miss it. From then on EventsSince no
  // longer blocks and returns what it has.
  shutdown_ = true;
  cv_.notify_all();
}

}  // namespace lumadm::kubesim
