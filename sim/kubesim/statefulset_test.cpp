#include "sim/kubesim/statefulset.h"

#include <fstream>
#include <sstream>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "sim/kubesim/operator.h"
#include "sim/kubesim/server.h"

namespace lumadm::kubesim {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

// The LumidorCluster manifest near the end spells this value out in its raw string, so the two
// must change together.
constexpr char kNs[] = "db";

// Waits (in real time: the controllers run on their own thread) until the
// check holds; false when it never did within the limit.
bool Eventually(const std::function<bool()>& check, std::chrono::seconds limit = 20s) {
  // The steady clock keeps the deadline right when the wall clock is changed. With the default
  // limit there are at most about 400 polls, 20 s at 50 ms each.
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (check()) return true;
    std::this_thread::sleep_for(50ms);
  }
  // One last try, so a condition that came true during the final sleep still counts; a limit of
  // zero checks just once.
  return check();
}

// Used by the set's selector and as an orphan's default labels, so an orphan built without labels
// matches. The pod template repeats the pair by hand and must stay in step with it.
json labelsApp() { return {{"app", "db"}}; }

// The name is fixed to "web", which set() and the pod names in the tests depend on. The extra
// "state" label and the "logs" volume are missing from orphans, so they show that a pod came from
// this template.
json statefulSet(int replicas, const std::string& policy = "Parallel") {
  return {{"apiVersion", "apps/v1"},
          {"kind", "StatefulSet"},
          {"metadata", {{"name", "web"}, {"namespace", kNs}}},
          {"spec",
           {{"replicas", replicas},
            {"selector", {{"matchLabels", labelsApp()}}},
            {"serviceName", "web-svc"},
            {"podManagementPolicy", policy},
            {"template",
             {{"metadata", {{"labels", {{"app", "db"}, {"state", "Ready-to-Start"}}}}},
              {"spec",
               {{"containers", {{{"name", "c"}, {"image", "db:1"}}}},
                {"volumes", {{{"name", "logs"}, {"emptyDir", json::object()}}}}}}}},
            {"volumeClaimTemplates",
             {{{"metadata", {{"name", "data"}, {"labels", {{"tier", "storage"}}}}},
               {"spec", {{"accessModes", {"ReadWriteOnce"}}, {"resources", {{"requests", {{"storage", "5Gi"}}}}}}}}}}}}};
}

// A pod as an earlier tool left it: matching labels, the set's naming, its
// claim, no owner.
json orphan(const std::string& name, json labels = labelsApp(), const std::string& claim = "") {
  // An empty claim stands for the name the set would use itself: orphan("web-0") mounts
  // data-web-0. Any other value is mounted under the same volume name, "data", which gives a pod
  // on the wrong claim.
  return {{"apiVersion", "v1"},
          {"kind", "Pod"},
          {"metadata", {{"name", name}, {"namespace", kNs}, {"labels", labels}}},
          {"spec",
           {{"containers", {{{"name", "c"}, {"image", "db:1"}}}},
            {"volumes",
             {{{"name", "data"}, {"persistentVolumeClaim", {{"claimName", claim.empty() ? "data-" + name : claim}}}}}}}}};
}

// Gives each test a server of its own with the StatefulSet controller switched on. The namespace
// is created first because namespaced objects cannot be created in one that does not exist.
class StatefulSetControllerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto s = Server::Start({.tls = false, .anonymous = true, .statefulsets = true});
    ASSERT_TRUE(s) << s.error().message;
    server_ = std::move(*s);
    ASSERT_TRUE(server_->Create(json{{"apiVersion", "v1"}, {"kind", "Namespace"}, {"metadata", {{"name", kNs}}}}));
  }

  // Any failure becomes nullopt, not just a missing pod. Tests that dereference the result at once
  // count on the pod being there.
  std::optional<json> pod(const std::string& name) {
    auto p = server_->Get("v1", "Pod", kNs, name);
    if (!p) return std::nullopt;
    return *p;
  }
  // The result is not checked, so call this only after the test has created the set.
  json set() { return *server_->Get("apps/v1", "StatefulSet", kNs, "web"); }
  std::string uid(const json& o) { return o["metadata"].value("uid", ""); }
  // Only the reference marked as controller counts. An empty string therefore means that nobody
  // controls the pod, even if it has other owner references.
  std::string ownerUid(const json& p) {
    for (const auto& r : p["metadata"].value("ownerReferences", json::array()))
      if (r.value("controller", false)) return r.value("uid", "");
    return "";
  }
  // Empty for a pod without the label, such as an adopted one. The pod must have a labels object,
  // since a const json may not be indexed with a missing key.
  std::string revisionOf(const json& p) { return p["metadata"]["labels"].value("controller-revision-hash", ""); }

  // What a kubelet reports once the pod runs and passes its probe.
  void runReady(const std::string& name) {
    // The stored pod is read first so that the write differs in the status alone. Phase Running
    // together with a Ready condition of True is what the controller waits for.
    auto p = pod(name);
    ASSERT_TRUE(p) << name;
    (*p)["status"] = {{"phase", "Running"}, {"conditions", {{{"type", "Ready"}, {"status", "True"}}}}};
    ASSERT_TRUE(server_->Put(*p));
  }

  // Assigning a new server destroys the previous one, which CreatesMissingOrdinals uses to start
  // over.
  std::unique_ptr<Server> server_;
};

// Each pod that must be left alone breaks one rule: web-a has no ordinal, other-0 has another
// set's prefix, web-2 has the wrong label, and web-3 already has a controller.
TEST_F(StatefulSetControllerTest, AdoptsOnlyOrphansItCouldHaveMade) {
  for (const auto& p : {orphan("web-0"), orphan("web-1"), orphan("web-a"), orphan("other-0"),
                        orphan("web-2", {{"app", "else"}})})
    ASSERT_TRUE(server_->Create(p));
  json owned = orphan("web-3");
  owned["metadata"]["ownerReferences"] = {
      {{"apiVersion", "apps/v1"}, {"kind", "ReplicaSet"}, {"name", "rs"}, {"uid", "someone"}, {"controller", true}}};
  ASSERT_TRUE(server_->Create(owned));
  // Keep the adopted pods: with OnDelete nothing is replaced.
  json s = statefulSet(2);
  s["spec"]["updateStrategy"] = {{"type", "OnDelete"}};
  ASSERT_TRUE(server_->Create(s));
  const std::string set_uid = uid(set());
  // The adoptions are awaited before the other pods are checked; until the controller has run,
  // those pods would look untouched anyway.
  ASSERT_TRUE(Eventually([&] { return ownerUid(*pod("web-0")) == set_uid && ownerUid(*pod("web-1")) == set_uid; }));
  json ref = (*pod("web-0"))["metadata"]["ownerReferences"][0];
  // Comparing the whole object also catches a key too many or too few.
  EXPECT_EQ(ref, (json{{"apiVersion", "apps/v1"}, {"kind", "StatefulSet"}, {"name", "web"}, {"uid", set_uid},
                       {"controller", true}, {"blockOwnerDeletion", true}}));
  EXPECT_EQ(ownerUid(*pod("web-a")), "");
  EXPECT_EQ(ownerUid(*pod("other-0")), "");
  EXPECT_EQ(ownerUid(*pod("web-2")), "");
  EXPECT_EQ(ownerUid(*pod("web-3")), "someone");
  // Adopted pods keep running, are counted, but are neither current nor updated.
  runReady("web-0");
  runReady("web-1");
  ASSERT_TRUE(Eventually([&] { return set().value("status", json::object()).value("readyReplicas", 0) == 2; }));
  json st = set()["status"];
  EXPECT_EQ(st["replicas"], 2);
  EXPECT_FALSE(st.contains("currentReplicas"));
  EXPECT_FALSE(st.contains("updatedReplicas"));
  // Still 1 after several status writes, because a set starts at generation 1 and only a spec
  // change raises it.
  EXPECT_EQ(st["observedGeneration"], 1);
  EXPECT_EQ(st["updateRevision"], StatefulSetRevision("web", s["spec"]["template"]));
  // An owned pod whose labels stop matching is let go.
  json p0 = *pod("web-0");
  p0["metadata"]["labels"]["app"] = "moved";
  ASSERT_TRUE(server_->Put(p0));
  EXPECT_TRUE(Eventually([&] { return ownerUid(*pod("web-0")).empty(); }));
}

TEST_F(StatefulSetControllerTest, ReplacesAdoptedPodsOneAtATimeFromTheHighestOrdinal) {
  ASSERT_TRUE(server_->Create(orphan("web-0")));
  ASSERT_TRUE(server_->Create(orphan("web-1")));
  runReady("web-0");
  runReady("web-1");
  // Read before the set exists, while no controller can have deleted the pods yet.
  const std::string old0 = uid(*pod("web-0")), old1 = uid(*pod("web-1"));
  ASSERT_TRUE(server_->Create(statefulSet(2)));
  const std::string revision = StatefulSetRevision("web", statefulSet(2)["spec"]["template"]);

  // web-1 goes first and comes back from the template.
  ASSERT_TRUE(Eventually([&] {
    // The pod is missing for a moment between its deletion and its recreation, so an absent pod
    // means "not yet" rather than failure.
    auto p = pod("web-1");
    return p && uid(*p) != old1;
  }));
  json fresh = *pod("web-1");
  EXPECT_EQ(uid(*pod("web-0")), old0) << "web-0 waits until web-1 runs and is ready";
  EXPECT_EQ(revisionOf(fresh), revision);
  EXPECT_EQ(fresh["metadata"]["labels"]["statefulset.kubernetes.io/pod-name"], "web-1");
  EXPECT_EQ(fresh["metadata"]["labels"]["apps.kubernetes.io/pod-index"], "1");
  EXPECT_EQ(fresh["metadata"]["labels"]["state"], "Ready-to-Start");
  EXPECT_EQ(fresh["spec"]["hostname"], "web-1");
  EXPECT_EQ(fresh["spec"]["subdomain"], "web-svc");
  // Array comparison depends on order: the claim volume has to come before the template's own
  // volumes.
  EXPECT_EQ(fresh["spec"]["volumes"], json::parse(R"([{"name":"data","persistentVolumeClaim":{"claimName":"data-web-1"}},
                                                       {"name":"logs","emptyDir":{}}])"));
  EXPECT_EQ(ownerUid(fresh), uid(set()));
  auto claim = server_->Get("v1", "PersistentVolumeClaim", kNs, "data-web-1");
  ASSERT_TRUE(claim) << "claims are made for pods that need them";
  // The claim template has only "tier", so "app" must have been merged in from the set.
  EXPECT_EQ((*claim)["metadata"]["labels"], (json{{"app", "db"}, {"tier", "storage"}}));

  // While the new web-1 is not ready, the status says so.
  ASSERT_TRUE(Eventually([&] {
    // The one updated pod is the new web-1, the one ready pod is the old web-0, and both count as
    // replicas.
    json st = set()["status"];
    return st.value("updatedReplicas", 0) == 1 && st.value("readyReplicas", 0) == 1 && st.value("replicas", 0) == 2;
  }));
  // An absence cannot be polled for, so the controller gets 1.5 s in which it could wrongly delete
  // web-0.
  std::this_thread::sleep_for(1500ms);
  EXPECT_EQ(uid(*pod("web-0")), old0);

  runReady("web-1");
  ASSERT_TRUE(Eventually([&] {
    auto p = pod("web-0");
    return p && uid(*p) != old0;
  }));
  runReady("web-0");
  ASSERT_TRUE(Eventually([&] {
    // The current revision catches up with the update revision at the end of the rollout. Waiting
    // for it keeps the full comparison below from reading an intermediate status.
    json st = set()["status"];
    return st.value("currentRevision", "") == revision && st.value("currentReplicas", 0) == 2;
  }));
  json st = set()["status"];
  // Equality also shows that no further field is written. collisionCount is present although it is
  // 0, unlike the replica counts.
  EXPECT_EQ(st, (json{{"observedGeneration", 1}, {"replicas", 2}, {"readyReplicas", 2}, {"availableReplicas", 2},
                      {"currentReplicas", 2}, {"updatedReplicas", 2}, {"currentRevision", revision},
                      {"updateRevision", revision}, {"collisionCount", 0}}));
}

TEST_F(StatefulSetControllerTest, CreatesMissingOrdinals) {
  struct Case {
    std::string policy;
    int created_before_ready;  // pods that exist before any is ready
  };
  for (const Case& c : {Case{"Parallel", 3}, Case{"OrderedReady", 1}}) {
    SCOPED_TRACE(c.policy);
    // The framework has already called this once. Calling it again gives each policy an empty
    // server, where the previous round's set and pods cannot collide with the new ones.
    SetUp();
    ASSERT_TRUE(server_->Create(statefulSet(3, c.policy)));
    ASSERT_TRUE(Eventually([&] { return pod("web-0").has_value(); }));
    // Time for Parallel to create all three pods, and for OrderedReady to create web-1 too early
    // if it were going to.
    std::this_thread::sleep_for(1500ms);
    int present = 0;
    for (const char* n : {"web-0", "web-1", "web-2"}) present += pod(n).has_value();
    EXPECT_EQ(present, c.created_before_ready);
    ASSERT_TRUE(Eventually([&] { return set().value("status", json::object()).value("replicas", 0) == c.created_before_ready; }));
    EXPECT_FALSE(set()["status"].contains("readyReplicas"));
    // The order matters with OrderedReady: web-1 appears only once web-0 is ready, so each wait
    // depends on the runReady before it.
    for (const char* n : {"web-0", "web-1", "web-2"}) {
      ASSERT_TRUE(Eventually([&] { return pod(n).has_value(); })) << n;
      runReady(n);
    }
    EXPECT_TRUE(Eventually([&] { return set().value("status", json::object()).value("readyReplicas", 0) == 3; }));
  }
}

// The API server refuses to change a pod's volumes, so an adopted pod on the
// wrong claim stops the set where it is, as on a real cluster.
TEST_F(StatefulSetControllerTest, PodOnAnotherClaimWedgesTheSet) {
  ASSERT_TRUE(server_->Create(orphan("web-0", labelsApp(), "elsewhere")));
  runReady("web-0");
  const std::string before = uid(*pod("web-0"));
  ASSERT_TRUE(server_->Create(statefulSet(1)));
  // Adoption goes by name and labels, so it succeeds despite the wrong claim. It also proves that
  // the controller has seen the pod before the sleep starts.
  ASSERT_TRUE(Eventually([&] { return ownerUid(*pod("web-0")) == uid(set()); }));
  std::this_thread::sleep_for(2s);
  EXPECT_EQ(uid(*pod("web-0")), before) << "not replaced";
  EXPECT_EQ((*pod("web-0"))["spec"]["volumes"][0]["persistentVolumeClaim"]["claimName"], "elsewhere");
}

TEST(OperatorStandInTest, CreatesTheDatacenterAndReportsReady) {
  for (bool not_ready : {false, true}) {
    SCOPED_TRACE(not_ready ? "told to stay not ready" : "ready");
    auto s = Server::Start({.tls = false, .anonymous = true, .operators = true, .operators_not_ready = not_ready,
                            .operator_delay = 300ms});
    ASSERT_TRUE(s);
    Server& server = **s;
    // The server does not know the custom kinds until their definitions are loaded, so this has to
    // come before the cluster object is created.
    for (const char* crd : {"lumidorclusters.lumidor.vantrel.com", "cassandradatacenters.cassandra.vantrel.com"}) {
      std::ifstream in(std::string(LUMADM_SOURCE_DIR) + "/deploy/crds/" + crd + ".yaml");
      std::stringstream ss;
      ss << in.rdbuf();
      ASSERT_TRUE(server.Load(ss.str()));
    }
    ASSERT_TRUE(server.Create(json{{"apiVersion", "v1"}, {"kind", "Namespace"}, {"metadata", {{"name", kNs}}}}));
    ASSERT_TRUE(server.Create(json::parse(R"({"apiVersion":"lumidor.vantrel.com/v1beta2","kind":"LumidorCluster",
        "metadata":{"name":"testcluster","namespace":"db"},
        "spec":{"k8ssandra":{"cassandra":{"clusterName":"Test Cluster","serverVersion":"6.8.25",
          "datacenters":[{"metadata":{"name":"dc1"},"datacenterName":"DC 1","size":3}]}}}})")));
    // The object is named after metadata.name, "dc1", and not after datacenterName, "DC 1".
    auto dc = [&]() { return server.Get("cassandra.vantrel.com/v1beta1", "CassandraDatacenter", kNs, "dc1"); };
    ASSERT_TRUE(Eventually([&] { return dc().has_value(); }));
    EXPECT_EQ((*dc())["spec"]["size"], 3);
    EXPECT_EQ((*dc())["spec"]["clusterName"], "Test Cluster");
    ASSERT_TRUE(Eventually([&] { return (*dc()).contains("status"); }));
    // Stays null when no Ready condition is found; its "status" then equals neither string and the
    // check fails.
    json ready;
    // A named copy keeps the loop from iterating into a temporary and gives it the state of a
    // single moment.
    const json got = *dc();
    for (const auto& c : got["status"]["conditions"])
      if (c["type"] == "Ready") ready = c;
    EXPECT_EQ(ready["status"], not_ready ? "False" : "True");
  }
}

}  // namespace
}  // namespace lumadm::kubesim
