/*
 * Exercises the in-memory object store directly, with no HTTP layer, and checks the API-server
 * behaviour it imitates: error statuses and messages, metadata filled on write, per-kind rules,
 * deletion and the event log. Each test starts with a fresh store, looks up a resource type by
 * apiVersion and kind, then passes JSON bodies through the store's write and read calls. Results
 * are unwrapped by two helpers, one that expects success and one that expects an error. Within a
 * test the steps build on each other, since later checks depend on the objects and
 * resourceVersions left by earlier writes.
 */
#include "sim/kubesim/store.h"

#include <gtest/gtest.h>

namespace lumadm::kubesim {
namespace {

using json = nlohmann::json;

// GoogleTest constructs a new fixture for every TEST_F, so no object, registered CRD or counter
// value carries over between tests.
class StoreTest : public ::testing::Test {
 protected:
  // The lookup goes through the live registry, so a custom kind resolves only after its CRD has
  // been created. A failed lookup is recorded and yields a default ResourceType, so the test runs
  // on instead of dereferencing an empty optional.
  ResourceType T(const std::string& api_version, const std::string& kind) {
    auto t = store.ResolveKind(api_version, kind);
    EXPECT_TRUE(t) << kind;
    return t ? *t : ResourceType{};
  }
  // EXPECT does not stop the test: on an error the server's message is printed and a null json is
  // returned. Later field checks on that null then fail too, so the first reported failure is the
  // one to read.
  json Ok(ApiResult<json> r) {
    EXPECT_TRUE(r) << (r ? "" : r.error().Message());
    return r ? *r : json();
  }
  // The mirror of Ok: an unexpected success is recorded and a default ApiError returned, so
  // error() is never called on a result that holds a value.
  ApiError Err(ApiResult<json> r) {
    EXPECT_FALSE(r);
    return r ? ApiError{} : r.error();
  }
  // The nested braces form an object because nlohmann::json reads a list of pairs whose first
  // elements are strings as key/value members.
  static json Meta(const std::string& name) { return {{"metadata", {{"name", name}}}}; }
  // The scope text is spliced between two raw string literals, so it must be a plain word that
  // needs no JSON escaping. The metadata name has to be plural.group, here clusterconfigs plus
  // vantrel.com.
  json Crd(const std::string& scope = "Namespaced") {
    return json::parse(R"({"apiVersion":"apiextensions.k8s.io/v1","kind":"CustomResourceDefinition",
      "metadata":{"name":"clusterconfigs.vantrel.com"},
      "spec":{"group":"vantrel.com","scope":")" + scope + R"(","names":{"plural":"clusterconfigs","kind":"ClusterConfig","shortNames":["cc"]},
      "versions":[{"name":"v1alpha1","served":true,"storage":true,"subresources":{"status":{}},
                   "schema":{"openAPIV3Schema":{"type":"object"}}}]}})");
  }
  Store store;
};

TEST_F(StoreTest, ErrorsCarryTheRealStatus) {
  auto cm = T("v1", "ConfigMap");
  Ok(store.Create(cm, "default", Meta("x")));
  // The store calls run while this array is being initialised, in the order written, so every
  // result exists before the loop starts. The cases rely on the "x" created above, and a new case
  // that changed or deleted it would affect those after it.
  struct Case {
    const char* what;
    ApiResult<json> result;
    int code;
    const char* reason;
    const char* message;
  } cases[] = {
      {"get missing", store.Get(cm, "default", "nope"), 404, "NotFound", R"(configmaps "nope" not found)"},
      {"create twice", store.Create(cm, "default", Meta("x")), 409, "AlreadyExists", R"(configmaps "x" already exists)"},
      {"create in missing namespace", store.Create(cm, "nope", Meta("y")), 404, "NotFound",
       R"(namespaces "nope" not found)"},
      {"stale resourceVersion", store.Update(cm, "default", "x", {{"metadata", {{"name", "x"}, {"resourceVersion", "1"}}}}),
       409, "Conflict",
       R"(Operation cannot be fulfilled on configmaps "x": the object has been modified; please apply your changes to the latest version and try again)"},
      {"update missing", store.Update(cm, "default", "nope", Meta("nope")), 404, "NotFound",
       R"(configmaps "nope" not found)"},
      {"patch missing", store.Patch(cm, "default", "nope", PatchType::Merge, json::object()), 404, "NotFound",
       R"(configmaps "nope" not found)"},
      {"delete missing", store.Delete(cm, "default", "nope"), 404, "NotFound", R"(configmaps "nope" not found)"},
      {"name missing", store.Create(cm, "default", json::object()), 422, "Invalid",
       R"(ConfigMap "" is invalid: metadata.name: Required value: name or generateName is required)"},
      {"bad name", store.Create(cm, "default", Meta("Bad_Name")), 422, "Invalid",
       R"(ConfigMap "Bad_Name" is invalid: metadata.name: Invalid value: "Bad_Name": a lowercase RFC 1123 subdomain)"},
      {"bad label value", store.Create(cm, "default", {{"metadata", {{"name", "l"}, {"labels", {{"a", "b c"}}}}}}), 422,
       "Invalid", R"(ConfigMap "l" is invalid: metadata.labels: Invalid value: "b c": a valid label must be)"},
      {"namespace mismatch", store.Create(cm, "default", {{"metadata", {{"name", "m"}, {"namespace", "kube-system"}}}}),
       400, "BadRequest", "the namespace of the provided object does not match the namespace sent on the request"},
      {"name mismatch on update", store.Update(cm, "default", "x", Meta("other")), 400, "BadRequest",
       "the name of the object (other) does not match the name on the URL (x)"},
      {"wrong kind in body", store.Create(cm, "default", {{"kind", "Secret"}, {"metadata", {{"name", "k"}}}}), 400,
       "BadRequest", "ConfigMap in version \"v1\" cannot be handled as a ConfigMap"},
  };
  // Err takes its argument by value, so each result is moved out and can be read only once.
  for (auto& c : cases) {
    ApiError e = Err(std::move(c.result));
    EXPECT_EQ(e.Code(), c.code) << c.what;
    EXPECT_EQ(e.Reason(), c.reason) << c.what;
    // rfind with position 0 can match only at the start, so this is a prefix test. It lets a case
    // such as the bad label value give just the beginning of a long message.
    EXPECT_EQ(e.Message().rfind(c.message, 0), 0u) << c.what << ": " << e.Message();
    EXPECT_EQ(e.status["kind"], "Status");
  }
  // In details, kind carries the plural resource name "configmaps" rather than "ConfigMap", and a
  // core type has no group entry, as the exact comparison shows.
  ApiError nf = Err(store.Get(cm, "default", "nope"));
  EXPECT_EQ(nf.status["details"], (json{{"name", "nope"}, {"kind", "configmaps"}}));
}

// A body of the wrong JSON shape gets 400, unlike a well-formed body with an unacceptable value,
// which gets 422 in the test above.
TEST_F(StoreTest, MalformedBodiesAreRefusedWhole) {
  auto cm = T("v1", "ConfigMap");
  auto crd = T("apiextensions.k8s.io/v1", "CustomResourceDefinition");
  // The same manifest is accepted unmodified in the custom resource test, so the refusal here can
  // come only from shortNames being a string instead of a list.
  json bad_crd = Crd();
  bad_crd["spec"]["names"]["shortNames"] = "cc";
  struct Case {
    const char* what;
    ResourceType type;
    json body;
    const char* message;
  } cases[] = {
      {"metadata not an object", cm, {{"metadata", "x"}}, "ConfigMap in version \"v1\" cannot be handled as a ConfigMap: metadata must be an object"},
      {"data value not a string", cm, {{"metadata", {{"name", "a"}}}, {"data", {{"k", 1}}}}, "data must be a map of strings"},
      {"spec not an object", T("apps/v1", "Deployment"), {{"metadata", {{"name", "a"}}}, {"spec", "x"}}, "spec must be an object"},
      {"replicas not a number", T("apps/v1", "StatefulSet"), {{"metadata", {{"name", "a"}}}, {"spec", {{"replicas", "3"}}}}, "spec.replicas must be an integer"},
      {"lease duration as text", T("coordination.k8s.io/v1", "Lease"), {{"metadata", {{"name", "a"}}}, {"spec", {{"leaseDurationSeconds", "15"}}}}, "spec.leaseDurationSeconds must be an integer"},
      {"CRD short names not a list", crd, bad_crd, "spec.names.shortNames must be a list of strings"},
  };
  // Here the table holds bodies, not results, so each create happens inside the loop. The message
  // is searched for anywhere in the text because some cases list only the part naming the bad
  // field.
  for (auto& c : cases) {
    ApiError e = Err(store.Create(c.type, "default", c.body));
    EXPECT_EQ(e.Code(), 400) << c.what;
    EXPECT_NE(e.Message().find(c.message), std::string::npos) << c.what << ": " << e.Message();
  }
  // The refused CRD must leave neither a stored object nor a registered kind behind.
  EXPECT_EQ(Err(store.Get(crd, "", "clusterconfigs.vantrel.com")).Code(), 404);
  EXPECT_FALSE(store.ResolveKind("vantrel.com/v1alpha1", "ClusterConfig"));

  // A patch that would leave a malformed object changes nothing.
  json before = Ok(store.Create(cm, "default", {{"metadata", {{"name", "keep"}}}, {"data", {{"k", "v"}}}}));
  EXPECT_EQ(Err(store.Patch(cm, "default", "keep", PatchType::Merge, {{"data", {{"k", 5}}}})).Code(), 400);
  // Comparing the whole object also covers resourceVersion, so a refused patch may not even bump
  // the version.
  EXPECT_EQ(Ok(store.Get(cm, "default", "keep")), before);
}

// The counter is read before the first write so that the expected versions can be stated relative
// to it, whatever the store used up while being constructed.
TEST_F(StoreTest, CreateFillsMetadata) {
  auto cm = T("v1", "ConfigMap");
  uint64_t before = store.CurrentRv();
  json a = Ok(store.Create(cm, "default", {{"metadata", {{"generateName", "cfg-"}}}}));
  std::string name = a["metadata"]["name"];
  // Four characters of "cfg-" plus a five-character random suffix make nine.
  EXPECT_EQ(name.size(), 9u);
  EXPECT_EQ(name.rfind("cfg-", 0), 0u);
  // The search starts at index 4, past the prefix, whose hyphen is not in the suffix alphabet.
  // That alphabet has no vowels and no 0, 1 or 3.
  EXPECT_EQ(name.find_first_not_of("bcdfghjklmnpqrstvwxz2456789", 4), std::string::npos) << name;
  EXPECT_EQ(a["metadata"]["uid"].get<std::string>().size(), 36u);
  EXPECT_EQ(a["metadata"]["resourceVersion"], std::to_string(before + 1));
  EXPECT_EQ(a["metadata"]["namespace"], "default");
  EXPECT_EQ(a["kind"], "ConfigMap");
  EXPECT_EQ(a["apiVersion"], "v1");
  EXPECT_FALSE(a["metadata"].contains("generation"));  // no spec
  // Whole seconds in UTC, as in 2024-01-02T03:04:05Z, take 20 characters; a fraction or a numeric
  // offset would make it longer.
  EXPECT_EQ(a["metadata"]["creationTimestamp"].get<std::string>().size(), 20u);

  // One counter across kinds; lists carry it.
  json s = Ok(store.Create(T("v1", "Secret"), "default", Meta("s")));
  EXPECT_EQ(s["metadata"]["resourceVersion"], std::to_string(before + 2));
  // An empty namespace lists across all namespaces. The list reports the store's counter, before +
  // 2 after the Secret, not the version of its newest ConfigMap, which is before + 1. A watch
  // started from that value therefore misses nothing and repeats nothing.
  json list = Ok(store.List(cm, "", LabelSelector(), FieldSelector()));
  EXPECT_EQ(list["metadata"]["resourceVersion"], std::to_string(before + 2));
  EXPECT_EQ(list["kind"], "ConfigMapList");
  // ASSERT rather than EXPECT, because the next line indexes the first item.
  ASSERT_EQ(list["items"].size(), 1u);
  EXPECT_FALSE(list["items"][0].contains("kind"));  // typed lists carry no per-item kind
}

TEST_F(StoreTest, ScopeAndNamespaces) {
  auto ns = T("v1", "Namespace");
  json d = Ok(store.Get(ns, "", "default"));
  EXPECT_EQ(d["status"]["phase"], "Active");
  // These namespaces exist from construction, which is why tests can write to "default" without
  // creating it.
  for (const char* n : {"kube-system", "kube-public", "kube-node-lease"}) Ok(store.Get(ns, "", n));
  // No namespace called "ignored" exists, yet the create succeeds: for a cluster-scoped type the
  // namespace argument is neither checked nor stored.
  json pv = Ok(store.Create(T("v1", "PersistentVolume"), "ignored", Meta("pv1")));
  EXPECT_FALSE(pv["metadata"].contains("namespace"));
  Err(store.Create(ns, "", Meta("Not-A-Label")));

  // Deleting a namespace takes its contents along.
  Ok(store.Create(ns, "", Meta("doomed")));
  // Two ConfigMaps share the name "a" in different namespaces, so the checks below show that the
  // cascade removes only the one inside the deleted namespace.
  auto cm = T("v1", "ConfigMap");
  Ok(store.Create(cm, "doomed", Meta("a")));
  Ok(store.Create(cm, "default", Meta("a")));
  Ok(store.Delete(ns, "", "doomed"));
  EXPECT_EQ(Err(store.Get(cm, "doomed", "a")).Code(), 404);
  Ok(store.Get(cm, "default", "a"));
}

TEST_F(StoreTest, UpdateRules) {
  auto cm = T("v1", "ConfigMap");
  json a = Ok(store.Create(cm, "default", {{"metadata", {{"name", "a"}}}, {"data", {{"k", "1"}}}}));
  // Built-in kinds may be updated without a resourceVersion.
  json b = Ok(store.Update(cm, "default", "a", {{"metadata", {{"name", "a"}}}, {"data", {{"k", "2"}}}}));
  // A real change gets a new resourceVersion, while uid and creationTimestamp are carried over
  // from the stored object even though the request body omits them.
  EXPECT_NE(b["metadata"]["resourceVersion"], a["metadata"]["resourceVersion"]);
  EXPECT_EQ(b["metadata"]["uid"], a["metadata"]["uid"]);
  EXPECT_EQ(b["metadata"]["creationTimestamp"], a["metadata"]["creationTimestamp"]);
  // Empty metadata maps are not kept, so clearing the last label is visible as absence.
  json labelled = Ok(store.Patch(cm, "default", "a", PatchType::Merge, {{"metadata", {{"labels", {{"x", "1"}}}}}}));
  json cleared = Ok(store.Patch(cm, "default", "a", PatchType::Json,
                                json::parse(R"([{"op":"remove","path":"/metadata/labels/x"}])")));
  EXPECT_FALSE(cleared["metadata"].contains("labels"));
  b = cleared;
  // A no-op update writes nothing.
  uint64_t rv = store.CurrentRv();
  // b is the object exactly as last returned, including its current resourceVersion, so it passes
  // the conflict check and differs in nothing. Neither the object's version nor the store's
  // counter may move.
  json c = Ok(store.Update(cm, "default", "a", b));
  EXPECT_EQ(c["metadata"]["resourceVersion"], b["metadata"]["resourceVersion"]);
  EXPECT_EQ(store.CurrentRv(), rv);
}

TEST_F(StoreTest, CustomResourcesAndStatusSubresource) {
  auto crd_type = T("apiextensions.k8s.io/v1", "CustomResourceDefinition");
  json crd = Ok(store.Create(crd_type, "", Crd()));
  bool established = false;
  // Establishment happens within the create call itself, so the kind can be resolved and used
  // right after it with no waiting.
  for (const auto& c : crd["status"]["conditions"])
    if (c["type"] == "Established" && c["status"] == "True") established = true;
  EXPECT_TRUE(established);
  auto cc = T("vantrel.com/v1alpha1", "ClusterConfig");
  EXPECT_TRUE(cc.custom);
  EXPECT_TRUE(cc.status_subresource);

  // For a grouped resource the message uses plural.group and the details gain a group entry,
  // unlike the ConfigMap errors.
  ApiError nf = Err(store.Get(cc, "default", "x"));
  EXPECT_EQ(nf.Message(), R"(clusterconfigs.vantrel.com "x" not found)");
  EXPECT_EQ(nf.status["details"]["group"], "vantrel.com");

  json obj = {{"metadata", {{"name", "x"}}}, {"spec", {{"a", 1}}}, {"status", {{"s", "ignored"}}}};
  json created = Ok(store.Create(cc, "default", obj));
  EXPECT_FALSE(created.contains("status"));
  EXPECT_EQ(created["metadata"]["generation"], 1);

  // PUT needs a resourceVersion on custom resources.
  ApiError inv = Err(store.Update(cc, "default", "x", obj));
  // A missing version on a custom resource is a validation error, 422, whereas a stale one is a
  // 409 conflict.
  EXPECT_EQ(inv.Code(), 422);
  EXPECT_EQ(inv.Message(),
            R"(ClusterConfig.vantrel.com "x" is invalid: metadata.resourceVersion: Invalid value: 0x0: must be specified for an update)");

  // Status through /status only; spec changes bump generation, status and labels do not.
  json st = created;
  // st starts as a copy of the created object, so it carries the resourceVersion that an update of
  // a custom resource requires. The spec value 99 is there to prove that the status path discards
  // spec changes.
  st["status"] = {{"ready", true}};
  st["spec"] = {{"a", 99}};
  json after_status = Ok(store.Update(cc, "default", "x", st, {.status = true}));
  EXPECT_EQ(after_status["status"]["ready"], true);
  EXPECT_EQ(after_status["spec"]["a"], 1);
  EXPECT_EQ(after_status["metadata"]["generation"], 1);

  json labelled = Ok(store.Patch(cc, "default", "x", PatchType::Merge, {{"metadata", {{"labels", {{"l", "v"}}}}}}));
  EXPECT_EQ(labelled["metadata"]["generation"], 1);
  // One patch touches both halves: the spec change raises generation from 1 to 2, while ready
  // stays true because status sent to the main resource is dropped.
  json spec_changed = Ok(store.Patch(cc, "default", "x", PatchType::Merge,
                                     {{"spec", {{"a", 2}}}, {"status", {{"ready", false}}}}));
  EXPECT_EQ(spec_changed["metadata"]["generation"], 2);
  EXPECT_EQ(spec_changed["status"]["ready"], true);  // main resource ignores status

  // The patch is empty, so the 415 can come only from the patch type: strategic merge is not
  // supported for custom resources.
  EXPECT_EQ(Err(store.Patch(cc, "default", "x", PatchType::Strategic, json::object())).Code(), 415);

  // Deleting the CRD removes the kind and its objects.
  Ok(store.Delete(crd_type, "", "clusterconfigs.vantrel.com"));
  EXPECT_FALSE(store.ResolveKind("vantrel.com/v1alpha1", "ClusterConfig"));
}

TEST_F(StoreTest, KindRules) {
  // Secrets: type defaults, stringData folds into data, bad base64 refused.
  json s = Ok(store.Create(T("v1", "Secret"), "default",
                           {{"metadata", {{"name", "s"}}}, {"stringData", {{"user", "admin"}}}}));
  EXPECT_EQ(s["type"], "Opaque");
  // The base64 encoding of "admin".
  EXPECT_EQ(s["data"]["user"], "YWRtaW4=");
  EXPECT_FALSE(s.contains("stringData"));
  EXPECT_EQ(Err(store.Create(T("v1", "Secret"), "default", {{"metadata", {{"name", "b"}}}, {"data", {{"k", "!!"}}}}))
                .Code(),
            400);

  // Pods: most of spec is fixed after creation; labels are not.
  auto pod = T("v1", "Pod");
  json p = Ok(store.Create(pod, "default",
                           {{"metadata", {{"name", "p"}}},
                            {"spec", {{"nodeName", "n1"}, {"containers", {{{"name", "c"}, {"image", "i:1"}}}}}}}));
  EXPECT_EQ(p["status"]["phase"], "Pending");
  ApiError pe = Err(store.Patch(pod, "default", "p", PatchType::Merge, {{"spec", {{"nodeName", "n2"}}}}));
  EXPECT_EQ(pe.Code(), 422);
  EXPECT_NE(pe.Message().find("Forbidden: pod updates may not change fields other than"), std::string::npos);
  Ok(store.Patch(pod, "default", "p", PatchType::Merge, {{"metadata", {{"labels", {{"a", "b"}}}}}}));
  // A strategic patch merges containers by name, so this changes the image of "c" in place. Image
  // is among the few pod spec fields that may change after creation.
  Ok(store.Patch(pod, "default", "p", PatchType::Strategic, {{"spec", {{"containers", {{{"name", "c"}, {"image", "i:2"}}}}}}}));

  // StatefulSets: selector and claim templates are fixed.
  auto sts = T("apps/v1", "StatefulSet");
  Ok(store.Create(sts, "default",
                  {{"metadata", {{"name", "s"}}},
                   {"spec", {{"replicas", 1}, {"selector", {{"matchLabels", {{"a", "b"}}}}}, {"template", json::object()}}}}));
  // Replicas may change, which shows that the refusal below concerns the selector and not every
  // spec update.
  Ok(store.Patch(sts, "default", "s", PatchType::Merge, {{"spec", {{"replicas", 3}}}}));
  ApiError se = Err(store.Patch(sts, "default", "s", PatchType::Merge,
                                {{"spec", {{"selector", {{"matchLabels", {{"a", "c"}}}}}}}}));
  EXPECT_EQ(se.Message().rfind(R"(StatefulSet.apps "s" is invalid: spec: Forbidden: updates to statefulset spec)", 0), 0u);

  // Services: headless stays headless, others get a cluster IP.
  auto svc = T("v1", "Service");
  json h = Ok(store.Create(svc, "default", {{"metadata", {{"name", "h"}}}, {"spec", {{"clusterIP", "None"}}}}));
  EXPECT_EQ(h["spec"]["clusterIP"], "None");
  json c = Ok(store.Create(svc, "default", json::parse(R"({"metadata":{"name":"c"},"spec":{"ports":[{"port":80}]}})")));
  EXPECT_EQ(c["spec"]["clusterIP"].get<std::string>().rfind("10.96.", 0), 0u);
  // targetPort was not sent; it defaults to the value of port.
  EXPECT_EQ(c["spec"]["ports"][0]["targetPort"], 80);

  // Leases: MicroTime is normalised to six fractional digits in UTC.
  auto lease = T("coordination.k8s.io/v1", "Lease");
  // The two inputs cover both conversions: ".1" is padded to ".100000", and 05:04:05 at +02:00
  // becomes 03:04:05 in UTC with a zero fraction added.
  json l = Ok(store.Create(lease, "default",
                           {{"metadata", {{"name", "l"}}},
                            {"spec", {{"acquireTime", "2024-01-02T03:04:05.1Z"}, {"renewTime", "2024-01-02T05:04:05+02:00"}}}}));
  EXPECT_EQ(l["spec"]["acquireTime"], "2024-01-02T03:04:05.100000Z");
  EXPECT_EQ(l["spec"]["renewTime"], "2024-01-02T03:04:05.000000Z");
  EXPECT_EQ(Err(store.Create(lease, "default", {{"metadata", {{"name", "m"}}}, {"spec", {{"renewTime", "yesterday"}}}}))
                .Code(),
            400);
}

TEST_F(StoreTest, FinalizersHoldDeletion) {
  auto cm = T("v1", "ConfigMap");
  Ok(store.Create(cm, "default", {{"metadata", {{"name", "f"}, {"finalizers", {"x/y"}}}}}));
  // With a finalizer present, delete only marks the object with a deletionTimestamp, and it stays
  // readable.
  json d = Ok(store.Delete(cm, "default", "f"));
  EXPECT_TRUE(d["metadata"].contains("deletionTimestamp"));
  Ok(store.Get(cm, "default", "f"));
  // In a merge patch null removes the key. Dropping the last finalizer of an object already marked
  // for deletion completes the removal, with no second delete call.
  Ok(store.Patch(cm, "default", "f", PatchType::Merge, {{"metadata", {{"finalizers", nullptr}}}}));
  EXPECT_EQ(Err(store.Get(cm, "default", "f")).Code(), 404);

  Ok(store.Create(cm, "default", Meta("g")));
  // The precondition names a version that is not g's current one, so the delete is refused with a
  // conflict.
  ApiError pre = Err(store.Delete(cm, "default", "g", {{"preconditions", {{"resourceVersion", "1"}}}}));
  EXPECT_EQ(pre.Reason(), "Conflict");
}

TEST_F(StoreTest, EventLog) {
  auto cm = T("v1", "ConfigMap");
  // EventsSince returns events strictly after the given version, so taking the counter before the
  // first write selects exactly the three writes below.
  uint64_t start = store.CurrentRv();
  Ok(store.Create(cm, "default", Meta("a")));
  Ok(store.Patch(cm, "default", "a", PatchType::Merge, {{"data", {{"k", "v"}}}}));
  Ok(store.Delete(cm, "default", "a"));
  // A zero wait makes the call return at once instead of blocking for new events.
  auto ev = store.EventsSince(start, std::chrono::milliseconds(0));
  ASSERT_TRUE(ev);
  ASSERT_EQ(ev->size(), 3u);
  EXPECT_EQ((*ev)[0].type, "ADDED");
  EXPECT_EQ((*ev)[1].type, "MODIFIED");
  EXPECT_EQ((*ev)[2].type, "DELETED");
  // A delete takes a resourceVersion of its own, so the DELETED event carries the newest version
  // in the store and a watch can resume after it.
  EXPECT_EQ((*ev)[2].rv, store.CurrentRv());

  store.Compact();
  // The same starting point that worked before now lies before the compacted range, so the caller
  // must list again rather than silently miss events.
  auto gone = store.EventsSince(start, std::chrono::milliseconds(0));
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().Code(), 410);
  EXPECT_EQ(gone.error().Reason(), "Expired");
  EXPECT_EQ(gone.error().Message().rfind("too old resource version: ", 0), 0u);
  // Starting from the current version still succeeds after compaction, since no forgotten event is
  // newer than it. This is what lets a client list and then watch.
  EXPECT_TRUE(store.EventsSince(store.CurrentRv(), std::chrono::milliseconds(0)));
}

}  // namespace
}  // namespace lumadm::kubesim
