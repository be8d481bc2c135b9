/*
 * Checks the commit that puts imported database pods under StatefulSets and a LumidorCluster,
 * against a simulated API server. The builder tests compare the generated objects with expected
 * JSON, the refusal test shows that a bad input stops the commit before it creates anything, and
 * the wait tests script how the cluster settles. Whole commits and reruns come last. The tests
 * edit the fixture's record_ and config_ and then call store() to put them on the server, where a
 * finisher reads them. Time is fake: a hook on the clock's sleeps changes the server between two
 * polls, so the number of sleeps shows exactly which check ended a wait.
 */
#include "migrate/finish/finisher.h"

#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "migrate/record/record.h"
#include "sim/kubesim/server.h"
#include "sim/kubesim/statefulset.h"
#include "tests/support/finish_world.h"
#include "util/names.h"
#include "util/poll.h"
#include "util/process.h"

namespace lumadm::migrate {
namespace {

using nlohmann::json;
using ::testing::HasSubstr;
using finishtest::FinisherTest;
using finishtest::TestFinisher;
using finishtest::kNs;
using finishtest::nodePod;

// Checks the StatefulSet built for one rack with two replicas. The tests that call
// buildStatefulSet call createCassandraDatacenter first, on a finisher that already has its
// configuration.
TEST_F(FinisherTest, StatefulSetOfARack) {
  store();
  auto f = finisher(clock_);
  f->createCassandraDatacenter();
  auto sts = f->buildStatefulSet("r1", 2);
  ASSERT_TRUE(sts) << sts.error().message;
  // These three labels are used twice: alone as the selector, and as the base of the full label
  // set on the StatefulSet and its claims. The cluster's value is "TestCluster", with the blank
  // dropped and the case kept, whereas object names use the lower case "testcluster".
  json rack_labels = {{"cassandra.vantrel.com/cluster", "TestCluster"},
                      {"cassandra.vantrel.com/datacenter", "dc1"},
                      {"cassandra.vantrel.com/rack", "r1"}};
  json labels = rack_labels;
  labels.update(json{{"app.kubernetes.io/managed-by", "cass-operator"},
                     {"app.kubernetes.io/name", "cassandra"},
                     {"app.kubernetes.io/version", "6.8.25"},
                     {"app.kubernetes.io/instance", "cassandra-TestCluster"},
                     {"app.kubernetes.io/created-by", "cass-operator"}});
  EXPECT_EQ((*sts)["metadata"], (json{{"name", "testcluster-dc1-r1-sts"}, {"namespace", kNs}, {"labels", labels}}));
  const json& spec = (*sts)["spec"];
  EXPECT_EQ(spec["replicas"], 2);
  // The selector holds the three rack labels and nothing else. A label such as the version would
  // tie the selection to a value that changes with an upgrade, and Kubernetes does not let a
  // StatefulSet's selector be edited afterwards.
  EXPECT_EQ(spec["selector"], (json{{"matchLabels", rack_labels}}));
  EXPECT_EQ(spec["serviceName"], "testcluster-dc1-all-pods-service");
  EXPECT_EQ(spec["podManagementPolicy"], "Parallel");
  // Kubernetes names a claim after the template, a hyphen and the pod, so "server-data" gives
  // server-data-testcluster-dc1-r1-sts-0. The template's name must stay as it is for a replaced
  // pod to find its existing data again.
  EXPECT_EQ(spec["volumeClaimTemplates"],
            json::parse(R"([{"metadata":{"name":"server-data","labels":)" + labels.dump() +
                        R"(},"spec":{"accessModes":["ReadWriteOnce"],"resources":{"requests":{"storage":"5Gi"}},
                           "storageClassName":"default"}}])"));
  // The keys are compared as a closed set, so a field added to the spec fails here until the test
  // names it too.
  std::vector<std::string> spec_keys;
  for (const auto& [k, _] : spec.items()) spec_keys.push_back(k);
  EXPECT_THAT(spec_keys, ::testing::UnorderedElementsAre("replicas", "selector", "serviceName", "podManagementPolicy",
                                                         "template", "volumeClaimTemplates"));

  // The template serves all pods of the rack, so whatever belongs to a single pod has to be
  // absent: its pod-name label, its seed mark, its host name and its node. A fixed nodeName, for
  // example, would send both replicas to one machine.
  const json& tmpl = spec["template"];
  EXPECT_EQ(tmpl["metadata"].size(), 1u) << "labels only";
  EXPECT_FALSE(tmpl["metadata"]["labels"].contains("statefulset.kubernetes.io/pod-name"));
  EXPECT_FALSE(tmpl["metadata"]["labels"].contains("cassandra.vantrel.com/seed-node"));
  // A pod made from the template starts out waiting for its database to be started. The wait for
  // the StatefulSet looks for such pods and starts them; with "Started" here they would be passed
  // over.
  EXPECT_EQ(tmpl["metadata"]["labels"]["cassandra.vantrel.com/node-state"], "Ready-to-Start");
  EXPECT_EQ(tmpl["metadata"]["labels"]["app.kubernetes.io/created-by"], "lumadm");
  // No server-data volume is listed, because the StatefulSet controller adds that one to each pod
  // from the claim template. Only the scratch volumes come from the pod template.
  EXPECT_EQ(tmpl["spec"]["volumes"], json::parse(R"([{"name":"vector-lib","emptyDir":{}},
      {"name":"server-config","emptyDir":{}},{"name":"server-logs","emptyDir":{}}])"));
  // With nodeName gone, this zone rule is what keeps the rack's pods on the rack's machines. It is
  // a required rule, so a pod stays pending rather than land in another zone.
  EXPECT_EQ(tmpl["spec"]["affinity"]["nodeAffinity"], json::parse(R"({"requiredDuringSchedulingIgnoredDuringExecution":
      {"nodeSelectorTerms":[{"matchExpressions":[{"key":"topology.kubernetes.io/zone","operator":"In","values":["r1"]}]}]}})"));
  EXPECT_EQ(tmpl["spec"]["affinity"]["podAntiAffinity"],
            nodePod(record_, record_.node_infos[0])["spec"]["affinity"]["podAntiAffinity"]);
  EXPECT_FALSE(tmpl["spec"].contains("hostname")) << "the controller names each pod's host";
  EXPECT_FALSE(tmpl["spec"].contains("nodeName"));
  EXPECT_EQ(tmpl["spec"]["securityContext"]["fsGroup"], 1001) << "from the first node record";
  EXPECT_EQ(tmpl["spec"]["containers"][0]["name"], "cassandra");
}

// The StatefulSet must carry the name its pods and claims were given, or it
// adopts nothing and starts empty pods.
TEST_F(FinisherTest, StatefulSetNamesAgreeWithThePods) {
  struct Case {
    std::string cluster, datacenter, rack, sts, service;
  };
  // The rows pin how names are cleaned. "Test Cluster" loses its blank, "1dc" and "1a" lose the
  // leading digit, and "My_Cluster" gets a hyphen for its underscore. A rack called "1" has
  // nothing left, which gives the double hyphen in cl-dc1--sts. "Rack 1" ends as "rack", while
  // "rack1" keeps its digit.
  const Case cases[] = {
      {"Test Cluster", "dc1", "rack1", "testcluster-dc1-rack1-sts", "testcluster-dc1-all-pods-service"},
      {"cl", "1dc", "r1", "cl-dc-r1-sts", "cl-dc-all-pods-service"},
      {"cl", "us-east", "1a", "cl-us-east-a-sts", "cl-us-east-all-pods-service"},
      {"cl", "dc1", "1", "cl-dc1--sts", "cl-dc1-all-pods-service"},
      {"My_Cluster", "DC_1", "Rack 1", "my-cluster-dc-1-rack-sts", "my-cluster-dc-1-all-pods-service"},
  };
  for (const auto& c : cases) {
    record_.cluster = c.cluster;
    record_.datacenter = c.datacenter;
    auto f = std::make_unique<TestFinisher>(*this, kube::Client(), clock_);
    // The record is handed over directly instead of being stored and fetched, so the names are
    // derived without reading from a server.
    f->setConfiguration({}, std::make_shared<apis::ClusterConfigSpec>(record_));
    f->createCassandraDatacenter();
    EXPECT_EQ(f->generateStsName(c.rack), c.sts);
    EXPECT_EQ(f->allPodsServiceName(), c.service);
    // The rack and the ordinal are set here, and the cluster and datacenter come from record_. The
    // pod's name must equal the StatefulSet's name plus "-0", since a StatefulSet finds its pods
    // by exactly that pattern.
    apis::NodeInfo n{.rack = c.rack, .ordinal = "0"};
    // The pod of ordinal 0 is the StatefulSet's pod 0.
    EXPECT_EQ(kube::NameOf(nodePod(record_, n)), c.sts + "-0");
  }
}

TEST_F(FinisherTest, ClusterResource) {
  store();
  auto f = finisher(clock_);
  ASSERT_TRUE(f->buildLumidorCluster());
  json got = f->Cluster();
  // Racks come in no particular order.
  json racks = got["spec"]["k8ssandra"]["cassandra"]["racks"];
  // The racks were checked apart from their order above. With them removed, the rest can be
  // compared as one whole object, so an unexpected extra field fails as well.
  got["spec"]["k8ssandra"]["cassandra"].erase("racks");
  EXPECT_THAT(racks, ::testing::UnorderedElementsAre(
                         json::parse(R"({"name":"r1","nodeAffinityLabels":{"topology.kubernetes.io/zone":"r1"}})"),
                         json::parse(R"({"name":"r2","nodeAffinityLabels":{"topology.kubernetes.io/zone":"r2"}})")));
  // The object's name is the cleaned "testcluster", while clusterName keeps "Test Cluster", the
  // name the database itself knows. The size of 3 counts the nodes of both racks together, two in
  // r1 and one in r2. The additional JVM lines stay in three separate lists, one per options file.
  json want = json::parse(R"({
    "apiVersion": "lumidor.vantrel.com/v1beta2", "kind": "LumidorCluster",
    "metadata": {"name": "testcluster", "namespace": "import"},
    "spec": {
      "k8ssandra": {
        "auth": true,
        "cassandra": {
          "clusterName": "Test Cluster", "serverType": "kelva", "serverVersion": "6.8.25",
          "storageConfig": {"cassandraDataVolumeClaimSpec": {"accessModes": ["ReadWriteOnce"],
            "resources": {"requests": {"storage": "5Gi"}}, "storageClassName": "default"}},
          "networking": {"hostNetwork": true},
          "podSecurityContext": {"runAsUser": 999, "runAsGroup": 999, "fsGroup": 1001},
          "superuserSecretRef": {"name": "cass-config-superuser"},
          "datacenters": [{
            "metadata": {"name": "dc1", "namespace": "import"},
            "datacenterName": "dc1",
            "size": 3,
            "config": {
              "cassandraYaml": {"cluster_name": "Test Cluster", "num_tokens": 16},
              "kelvaYaml": {"audit_logging_options": {"enabled": false}},
              "jvmOptions": {"heap_max_size": "8G", "vm_disable_biased_locking": true, "gc_g1_max_gc_pause_ms": 300,
                "additionalJvmServerOptions": ["-Da=1"], "additionalJvm8ServerOptions": ["-Db=2"],
                "additionalJvm11ServerOptions": ["-Dc=3", "-Dd=4"]}}}]}},
      "encryption": {
        "internodeEncryption": {"enabled": false, "certs": {"createCerts": false}},
        "managementApiAuthEncryption": {"enabled": false, "certs": {"createCerts": false}}}}})");
  EXPECT_EQ(got, want) << got.dump(2);
}

// The adopting pods' fsGroup: the first entry may carry no group (a rerun
// of init, an entry never measured), and nodes that disagree cannot share
// one StatefulSet template.
TEST(AgreedFsGroup, TheGroupTheNodesAgreeOn) {
  // A group of 0 stands for an entry without one and is ignored: {0, 1001, 1001} agrees on 1001.
  // If all entries are 0, the result is 0 and not an error. {1001, 0, 1002} is refused, and the
  // message names the first and the third node as holders of the two groups.
  struct Case {
    std::vector<int64_t> groups;
    int64_t want;  // -1: refused
  } cases[] = {{{1001, 1001, 1001}, 1001}, {{0, 1001, 1001}, 1001}, {{0, 0}, 0}, {{1001, 0, 1002}, -1}};
  for (const auto& c : cases) {
    apis::ClusterConfigSpec spec;
    for (size_t i = 0; i < c.groups.size(); ++i)
      spec.node_infos.push_back({.address = "10.0.0." + std::to_string(i + 1), .fs_group_id = c.groups[i]});
    auto got = AgreedFsGroup(spec);
    if (c.want < 0) {
      ASSERT_FALSE(got);
      EXPECT_THAT(got.error().message,
                  ::testing::StartsWith("the nodes' data folders belong to different groups (1001 of 10.0.0.1, 1002 of "
                                        "10.0.0.3)"));
    } else {
      ASSERT_TRUE(got) << got.error().message;
      EXPECT_EQ(*got, c.want);
    }
  }
}

TEST_F(FinisherTest, ClusterResourceEdges) {
  // Each row's setup edits the fixture before store() writes it to the server. The superuser flag
  // is passed on to store(), and check looks only at the part of the resource that the row is
  // about.
  struct Case {
    std::string name;
    std::function<void(FinisherTest&)> setup;
    bool superuser;
    std::function<void(const json&)> check;
  };
  const Case cases[] = {
      {"rack name with a blank keeps its name and gets a cleaned zone",
       [](FinisherTest& t) {
         // With the other nodes cleared, this one alone decides the group, so 5 must come out as
         // fsGroup. The rack's name has to stay "rack 1", and only the zone it is matched against
         // loses the blank.
         t.record_.node_infos.clear();
         t.addNode("rack 1", 5);
       },
       true,
       [](const json& c) {
         EXPECT_EQ(c["spec"]["k8ssandra"]["cassandra"]["racks"],
                   json::parse(R"([{"name":"rack 1","nodeAffinityLabels":{"topology.kubernetes.io/zone":"rack1"}}])"));
         EXPECT_EQ(c["spec"]["k8ssandra"]["cassandra"]["podSecurityContext"]["fsGroup"], 5);
       }},
      {"num_tokens defaults to 1",
       [](FinisherTest& t) { t.config_["cassandra-yaml"] = "cluster_name: Test Cluster\n"; }, true,
       [](const json& c) {
         EXPECT_EQ(c["spec"]["k8ssandra"]["cassandra"]["datacenters"][0]["config"]["cassandraYaml"]["num_tokens"], 1);
       }},
      {"no superuser Secret, no reference", [](FinisherTest&) {}, false,
       [](const json& c) { EXPECT_FALSE(c["spec"]["k8ssandra"]["cassandra"].contains("superuserSecretRef")); }},
      {"an empty user name, no reference",
       [](FinisherTest& t) {
         // The Secret does exist in this row, so a test for its existence alone would add the
         // reference. The empty user name is what must keep it out.
         ASSERT_TRUE(t.server_->Put(json{{"apiVersion", "v1"}, {"kind", "Secret"},
                                         {"metadata", {{"name", "cass-config-superuser"}, {"namespace", kNs}}},
                                         {"data", {{"username", ""}, {"password", "c2VjcmV0"}}}}));
       },
       false, [](const json& c) { EXPECT_FALSE(c["spec"]["k8ssandra"]["cassandra"].contains("superuserSecretRef")); }},
      {"a JVM file without additional lines",
       [](FinisherTest& t) {
         // One options file is missing and another has no list of additional lines. In both cases
         // the key must be left out instead of being written as an empty list, while the untouched
         // Java 8 file still delivers -Db=2.
         t.config_.erase("jvm11-server-options");
         t.config_["jvm-server-options"] = "max_heap_size: 512M\n";
       },
       true,
       [](const json& c) {
         json jvm = c["spec"]["k8ssandra"]["cassandra"]["datacenters"][0]["config"]["jvmOptions"];
         // The file's max_heap_size becomes heap_max_size in the resource, with the value taken
         // over as written.
         EXPECT_EQ(jvm["heap_max_size"], "512M");
         EXPECT_FALSE(jvm.contains("additionalJvmServerOptions"));
         EXPECT_FALSE(jvm.contains("additionalJvm11ServerOptions"));
         EXPECT_EQ(jvm["additionalJvm8ServerOptions"], json::array({"-Db=2"}));
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The rows change record_ and config_ in place, so the fixture is set up again for each one.
    // Otherwise the cleared nodes of the first row would still be cleared in the later ones.
    SetUp();
    c.setup(*this);
    store(true, c.superuser);
    auto f = finisher(clock_);
    auto built = f->buildLumidorCluster();
    ASSERT_TRUE(built) << built.error().message;
    c.check(json(f->Cluster()));
  }
}

// Every refusal comes before anything is created.
TEST_F(FinisherTest, RefusalsCreateNothing) {
  // Each row spoils one input and names a part of the expected error. The rows about nodes also
  // expect the "Failed validation" status line; an empty status means that the output is not
  // checked.
  struct Case {
    std::string name;
    std::function<void(FinisherTest&)> setup;
    std::string error;
    std::string status;  // the step's own status line, if any
    bool lock_lost = false;  // the migrator lock's fence fails
  };
  const Case cases[] = {
      {"the migrator lock lost before the first StatefulSet", [](FinisherTest& t) { t.store(); },
       "the migrator lock was lost (renewals refused); the creation of the StatefulSets not started", "", true},
      {"a node without its pod",
       [](FinisherTest& t) {
         t.store();
         // The pod is deleted after store(), because store() is what puts the pods on the server.
         // The record still lists the node, and that mismatch is what the commit has to notice.
         ASSERT_TRUE(t.server_->Delete("v1", "Pod", kNs, "testcluster-dc1-r2-sts-0"));
       },
       "all the nodes were not migrated yet, can't continue", "Failed validation"},
      {"a node not marked migrated",
       [](FinisherTest& t) {
         t.record_.node_infos[1].migrated = false;
         t.store();
       },
       "found node which isn't marked as migrated: HostID->host-2, Address->10.0.0.2", "Failed validation"},
      {"a record without nodes",
       [](FinisherTest& t) {
         t.record_.node_infos.clear();
         t.store();
       },
       "the cluster record cluster-migrate-config lists no nodes, nothing to commit", "Failed validation"},
      {"no cassandra-yaml in the copy",
       [](FinisherTest& t) {
         t.config_.erase("cassandra-yaml");
         t.store();
       },
       "ConfigMap cass-config has no \"cassandra-yaml\" entry: run import init again to copy the configuration", ""},
      {"additional lines that are not texts",
       [](FinisherTest& t) {
         t.config_["jvm11-server-options"] = "additional-jvm-opts:\n  a: b\n";
         t.store();
       },
       "ConfigMap cass-config key \"jvm11-server-options\": \"additional-jvm-opts\" must be a list of texts, got object",
       ""},
      {"an additional line that is a list",
       [](FinisherTest& t) {
         // Entries are counted from 0: "-Da=1" is entry 0 and fine, and the nested list [x] is the
         // entry 1 that the error names.
         t.config_["jvm-server-options"] = "additional-jvm-opts:\n- -Da=1\n- [x]\n";
         t.store();
       },
       "ConfigMap cass-config key \"jvm-server-options\": \"additional-jvm-opts\" must be a list of texts, entry 1 is "
       "array",
       ""},
      {"a heap size the API cannot read",
       [](FinisherTest& t) {
         // Kubernetes quantities are case sensitive. "8G" is valid, but a small "g" is no known
         // suffix, so the value is refused before it can reach the cluster resource.
         t.config_["jvm-server-options"] = "max_heap_size: 8g\n";
         t.store();
       },
       "option \"max_heap_size\" in \"jvm-server-options\" of ConfigMap cass-config: invalid quantity \"8g\"", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    c.setup(*this);
    TestFinisher f(*this, client(), clock_);
    if (c.lock_lost) {
      // The fence receives the name of the step about to begin, and its error ends the commit. The
      // expected text therefore shows which step was asked about: the creation of the
      // StatefulSets, before the first one exists.
      f.fence = [](std::string_view step) -> Result<void> {
        return Failf("the migrator lock was lost (renewals refused); {} not started", step);
      };
    }
    console::Spinner none;
    ::testing::internal::CaptureStdout();
    auto r = f.FinishInstallation(none);
    // The capture is ended before the first assertion. An ASSERT that returned while it was still
    // active would swallow the output of what follows, and the next CaptureStdout would abort the
    // test program.
    std::string out = ::testing::internal::GetCapturedStdout();
    ASSERT_FALSE(r);
    EXPECT_THAT(r.error().message, HasSubstr(c.error));
    if (!c.status.empty()) {
      EXPECT_THAT(out, HasSubstr(c.status));
    }
    // All three checks are needed: a refusal may leave neither a StatefulSet nor a cluster
    // resource behind, and it may not have started the database in a pod either.
    EXPECT_EQ(count("apps/v1", "StatefulSet"), 0u);
    EXPECT_EQ(count("lumidor.vantrel.com/v1beta2", "LumidorCluster"), 0u);
    EXPECT_TRUE(started_.empty());
  }
}

TEST_F(FinisherTest, WaitStartsOnlyThisRacksWaitingPodsOneAtATime) {
  store();
  auto f = finisher(clock_);
  f->createCassandraDatacenter();
  for (const char* rack : {"r1", "r2"}) {
    auto sts = f->buildStatefulSet(rack, rack == std::string("r1") ? 2 : 1);
    ASSERT_TRUE(sts);
    ASSERT_TRUE(server_->Create(*sts));
  }
  // Replaced pods of both racks wait for their start; only r1's are awaited here.
  auto own = [&](const std::string& pod, const std::string& sts_name) {
    // The owner reference carries the uid that the server gave the StatefulSet, so it has to be
    // read back after the creation. Kubernetes identifies an owner by uid and not just by name.
    auto p = server_->Get("v1", "Pod", kNs, pod);
    auto s = server_->Get("apps/v1", "StatefulSet", kNs, sts_name);
    (*p)["metadata"]["ownerReferences"] = {{{"apiVersion", "apps/v1"}, {"kind", "StatefulSet"}, {"name", sts_name},
                                            {"uid", (*s)["metadata"]["uid"]}, {"controller", true}}};
    ASSERT_TRUE(server_->Put(*p));
  };
  own("testcluster-dc1-r1-sts-0", "testcluster-dc1-r1-sts");
  own("testcluster-dc1-r1-sts-1", "testcluster-dc1-r1-sts");
  own("testcluster-dc1-r2-sts-0", "testcluster-dc1-r2-sts");
  std::vector<size_t> started_before_sleep;
  // The hook notes how many pods were started by each sleep. The first check starts both pods, so
  // sleep 1 and sleep 2 each see 2. Sleep 2 also settles the StatefulSet, and the third check ends
  // the wait.
  clock_.on_sleep = [&](int n) {
    started_before_sleep.push_back(started_.size());
    if (n == 2) settle("testcluster-dc1-r1-sts");
  };
  console::Spinner none;
  auto r = f->waitForStatefulSet("r1", none);
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_THAT(started_, ::testing::ElementsAre("testcluster-dc1-r1-sts-0", "testcluster-dc1-r1-sts-1"));
  EXPECT_THAT(started_before_sleep, ::testing::ElementsAre(2, 2)) << "each waiting pod started at once, in turn";
  // Two sleeps took 20 seconds of fake time, which pins the poll interval at 10 seconds.
  EXPECT_EQ(clock_.Now() - FakeClock().Now(), std::chrono::seconds(20));
}

// The controller replaces an adopted pod between the wait's list and its
// start: the start finds it gone, and the next check looks it up again.
TEST_F(FinisherTest, WaitLooksAgainForAPodReplacedUnderIt) {
  store();
  auto f = finisher(clock_);
  f->createCassandraDatacenter();
  auto sts = f->buildStatefulSet("r1", 2);
  ASSERT_TRUE(sts);
  ASSERT_TRUE(server_->Create(*sts));
  auto s = server_->Get("apps/v1", "StatefulSet", kNs, "testcluster-dc1-r1-sts");
  for (const char* pod : {"testcluster-dc1-r1-sts-0", "testcluster-dc1-r1-sts-1"}) {
    auto p = server_->Get("v1", "Pod", kNs, pod);
    (*p)["metadata"]["ownerReferences"] = {{{"apiVersion", "apps/v1"}, {"kind", "StatefulSet"},
                                            {"name", "testcluster-dc1-r1-sts"}, {"uid", (*s)["metadata"]["uid"]},
                                            {"controller", true}}};
    ASSERT_TRUE(server_->Put(*p));
  }
  // The start of this pod is made to find it gone. That must not end the wait with an error, since
  // the controller replaces adopted pods as a matter of course.
  replaced_ = {"testcluster-dc1-r1-sts-0"};
  clock_.on_sleep = [&](int n) {
    // Settling only at the third sleep leaves further checks in which the pod can be looked up and
    // started again. The list below holds each pod once, in ordinal order.
    if (n == 3) settle("testcluster-dc1-r1-sts");
  };
  console::Spinner none;
  auto r = f->waitForStatefulSet("r1", none);
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_THAT(started_, ::testing::ElementsAre("testcluster-dc1-r1-sts-0", "testcluster-dc1-r1-sts-1"));
}

TEST_F(FinisherTest, WaitForStatefulSetNeedsEveryStatusField) {
  store();
  auto f = finisher(clock_);
  f->createCassandraDatacenter();
  ASSERT_TRUE(server_->Create(*f->buildStatefulSet("r2", 1)));
  settle("testcluster-dc1-r2-sts");
  // A settled copy is the base for the rows, so each row differs from success only in what its
  // name says. A check missing from the wait then shows up in exactly one row.
  auto base = *server_->Get("apps/v1", "StatefulSet", kNs, "testcluster-dc1-r2-sts");
  // Each row: what differs from a settled status.
  const std::vector<std::pair<std::string, json>> unsettled = {
      {"new revision", {{"updateRevision", "testcluster-dc1-r2-sts-2"}}},
      {"not ready", {{"readyReplicas", 0}}},
      {"not updated", {{"updatedReplicas", 0}}},
      {"not current", {{"currentReplicas", 0}}},
      {"old generation", {{"observedGeneration", 0}}},
      // Just created: the controller has counted none of the pods yet.
      {"no pod counted",
       {{"replicas", 0}, {"readyReplicas", 0}, {"updatedReplicas", 0}, {"currentReplicas", 0}}}};
  // In the last row the four counts agree with each other at 0. Comparing the ready pods with
  // status.replicas alone would accept 0 of 0 and end the wait before a single pod was adopted;
  // the replicas asked for in the spec have to count too.
  for (const auto& [what, patch] : unsettled) {
    SCOPED_TRACE(what);
    json sts = base;
    sts["status"].update(patch);
    ASSERT_TRUE(server_->Put(sts));
    // Still polling after three intervals; settled on the fourth check.
    ScriptedClock clock;
    // Every row has its own clock, so its sleeps count from zero. If the wait took the patched
    // status for settled, it would return before the third sleep and the count below would be
    // smaller than 3.
    clock.on_sleep = [&](int n) {
      if (n == 3) settle("testcluster-dc1-r2-sts");
    };
    TestFinisher g(*this, client(), clock);
    ASSERT_TRUE(g.fetchConfiguration());
    g.createCassandraDatacenter();
    console::Spinner none;
    auto r = g.waitForStatefulSet("r2", none);
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(clock.sleeps, 3);
  }
  console::Spinner none;
  // Only r2's StatefulSet was created in this test. For r1 the wait finds nothing, and it must say
  // so with an error of its own instead of polling until the time is up.
  auto missing = f->waitForStatefulSet("r1", none);
  ASSERT_FALSE(missing);
  EXPECT_THAT(missing.error().message, HasSubstr("testcluster-dc1-r1-sts was deleted while the commit waited"));
}

TEST_F(FinisherTest, WaitForDatacenter) {
  store();
  auto f = finisher(clock_);
  // Created a moment later, then not ready, then ready.
  clock_.on_sleep = [&](int n) {
    // The count runs on across both waits. Sleep 2 creates the datacenter, which ends the first
    // wait at 2 sleeps. The second wait then sees no status, then Ready "False" after sleep 4,
    // then Ready "True" after sleep 5.
    if (n == 2) {
      ASSERT_TRUE(server_->Create(json::parse(R"({"apiVersion":"cassandra.vantrel.com/v1beta1","kind":"CassandraDatacenter",
                                                 "metadata":{"name":"dc1","namespace":"import"}})")));
    }
    auto conditions = [&](json c) {
      auto dc = server_->Get("cassandra.vantrel.com/v1beta1", "CassandraDatacenter", kNs, "dc1");
      (*dc)["status"] = {{"conditions", c}};
      ASSERT_TRUE(server_->Put(*dc));
    };
    if (n == 4) conditions(json::parse(R"([{"type":"Ready","status":"False"}])"));
    // Ready comes second in the list here, so the wait has to find the condition by its type and
    // not by its position.
    if (n == 5) conditions(json::parse(R"([{"type":"Initialized","status":"True"},{"type":"Ready","status":"True"}])"));
  };
  ASSERT_TRUE(f->waitForDatacenterCreation());
  EXPECT_EQ(clock_.sleeps, 2);
  ASSERT_TRUE(f->waitForDatacenter());
  EXPECT_EQ(clock_.sleeps, 5);

  // This clock has no hook, so nothing ever creates the datacenter again after the deletion below.
  // The wait must give up after 300 seconds of fake time, with an error that callers can recognise
  // as a timeout.
  ScriptedClock never;
  TestFinisher g(*this, client(), never);
  ASSERT_TRUE(server_->Delete("cassandra.vantrel.com/v1beta1", "CassandraDatacenter", kNs, "dc1"));
  ASSERT_TRUE(g.fetchConfiguration());
  auto r = g.waitForDatacenterCreation();
  ASSERT_FALSE(r);
  EXPECT_TRUE(IsWaitTimeout(r.error()));
  EXPECT_EQ(never.Now() - FakeClock().Now(), std::chrono::seconds(300));
}

TEST_F(FinisherTest, WholeCommitThenASecondOne) {
  store();
  runControllersOnSleep();
  {
    TestFinisher f(*this, client(), clock_);
    console::Spinner none;
    ::testing::internal::CaptureStdout();
    auto r = f.FinishInstallation(none);
    std::string out = ::testing::internal::GetCapturedStdout();
    ASSERT_TRUE(r) << r.error().message << out;
    for (const char* line : {"Cluster configuration fetched", "StatefulSets created and reconciled",
                             "Cluster definitions created", "CassandraDatacenter status is Ready",
                             "Cluster is fully managed now, welcome to Lumidor"})
      EXPECT_THAT(out, HasSubstr(line));
  }
  EXPECT_EQ(count("apps/v1", "StatefulSet"), 2u);

  // What a peer reads back: the objects as sent, through real kubectl.
  TestFinisher built(*this, client(), clock_);
  // This finisher never commits. It builds the same objects again from the same stored record, as
  // the expected values for what the first commit sent.
  ASSERT_TRUE(built.fetchConfiguration());
  built.createCassandraDatacenter();
  ASSERT_TRUE(built.buildLumidorCluster());
  auto built_sts = built.buildStatefulSet("r1", 2);
  ASSERT_TRUE(built_sts);
  json read_sts = kubectl({"get", "statefulset", "testcluster-dc1-r1-sts", "-n", kNs, "-o", "json"});
  EXPECT_EQ(read_sts["metadata"]["labels"], (*built_sts)["metadata"]["labels"]);
  // The fields are compared one at a time, so anything the server adds to the stored spec does not
  // count as a difference.
  for (const char* field : {"replicas", "selector", "serviceName", "podManagementPolicy", "template", "volumeClaimTemplates"})
    EXPECT_EQ(read_sts["spec"][field], (*built_sts)["spec"][field]) << field;
  json read_cluster = kubectl({"get", "lumidorcluster", "testcluster", "-n", kNs, "-o", "json"});
  EXPECT_EQ(read_cluster["spec"], json(built.Cluster())["spec"]);
  EXPECT_EQ(read_cluster["spec"]["k8ssandra"]["cassandra"]["datacenters"][0]["size"], 3);

  // A StatefulSet someone changed meanwhile is awaited, not rewritten.
  auto sts = *server_->Get("apps/v1", "StatefulSet", kNs, "testcluster-dc1-r1-sts");
  // The extra label is a marker: if the second commit replaced or reapplied the StatefulSet, it
  // would be gone.
  sts["metadata"]["labels"]["touched"] = "yes";
  ASSERT_TRUE(server_->Put(sts));
  TestFinisher again(*this, client(), clock_);
  console::Spinner none;
  ::testing::internal::CaptureStdout();
  auto r = again.FinishInstallation(none);
  ::testing::internal::GetCapturedStdout();
  ASSERT_FALSE(r);
  EXPECT_TRUE(IsAlreadyExists(r.error())) << r.error().message;
  EXPECT_EQ((*server_->Get("apps/v1", "StatefulSet", kNs, "testcluster-dc1-r1-sts"))["metadata"]["labels"]["touched"],
            "yes");
}


// A commit stopped while it waits for the datacenter is finished by a rerun:
// the LumidorCluster it made is this record's, so the rerun waits again.
// Once the datacenter is Ready, a rerun fails with "already exists" as it
// always did; so does a rerun over a LumidorCluster made from something else.
TEST_F(FinisherTest, RerunAfterTheClusterResourceWaitsAgain) {
  store();
  // The hook below reads this flag on each sleep. While it is false the datacenter appears but
  // never becomes Ready, so a run can be stopped in that wait.
  bool ready = false;
  clock_.on_sleep = [&](int) {
    for (const char* sts : {"testcluster-dc1-r1-sts", "testcluster-dc1-r2-sts"})
      if (server_->Get("apps/v1", "StatefulSet", kNs, sts)) settle(sts);
    // Plays the operator's part: the datacenter appears only once the cluster resource exists, and
    // only if it is not there yet, because the hook runs again on every sleep.
    if (server_->Get("lumidor.vantrel.com/v1beta2", "LumidorCluster", kNs, "testcluster") &&
        !server_->Get("cassandra.vantrel.com/v1beta1", "CassandraDatacenter", kNs, "dc1")) {
      ASSERT_TRUE(server_->Create(json::parse(R"({"apiVersion":"cassandra.vantrel.com/v1beta1",
          "kind":"CassandraDatacenter","metadata":{"name":"dc1","namespace":"import"}})")));
    }
    if (auto dc = server_->Get("cassandra.vantrel.com/v1beta1", "CassandraDatacenter", kNs, "dc1"); dc && ready) {
      (*dc)["status"] = {{"conditions", {{{"type", "Ready"}, {"status", "True"}}}}};
      ASSERT_TRUE(server_->Put(*dc));
    }
  };
  // Each run uses a new finisher, as a new process would. What one run passes to the next is
  // therefore only what lies on the server.
  auto run = [&](std::string* out = nullptr) {
    TestFinisher f(*this, client(), clock_);
    console::Spinner none;
    ::testing::internal::CaptureStdout();
    auto r = f.FinishInstallation(none);
    std::string text = ::testing::internal::GetCapturedStdout();
    if (out != nullptr) *out = text;
    return r;
  };

  // Stopped in the datacenter wait, after the cluster resource was made.
  kubesim::FaultRule stumble;
  // The rule matches only reads of datacenters. The StatefulSets and the cluster resource are
  // still created normally, so the first run fails in the wait after them, which is the state a
  // rerun has to recover from.
  stumble.method = "GET";
  stumble.path_regex = "/apis/cassandra.vantrel.com/v1beta1/namespaces/import/cassandradatacenters";
  stumble.times = 0;
  // A definite answer: a transient one is tried again until the wait's end.
  stumble.code = 403;
  stumble.reason = "Forbidden";
  server_->AddFault(stumble);
  auto first = run();
  ASSERT_FALSE(first);
  EXPECT_THAT(first.error().message, HasSubstr("injected fault"));
  server_->ClearFaults();
  ASSERT_TRUE(server_->Get("lumidor.vantrel.com/v1beta2", "LumidorCluster", kNs, "testcluster"));

  // A cluster resource of another size, or one whose parts are not even
  // objects, is not this record's.
  const json was = *server_->Get("lumidor.vantrel.com/v1beta2", "LumidorCluster", kNs, "testcluster");
  // The last two rows put a text and a number where objects belong. Looking up a key in such a
  // value throws in the JSON library, so the comparison has to check the type first and answer
  // "not made from this record" instead of crashing.
  const std::pair<const char*, std::function<void(json&)>> foreign_cases[] = {
      {"another size", [](json& c) { c["spec"]["k8ssandra"]["cassandra"]["datacenters"][0]["size"] = 5; }},
      {"a rack that is no object", [](json& c) { c["spec"]["k8ssandra"]["cassandra"]["racks"][0] = "r1"; }},
      {"a datacenter that is no object", [](json& c) { c["spec"]["k8ssandra"]["cassandra"]["datacenters"][0] = 1; }},
  };
  for (const auto& [what, change] : foreign_cases) {
    SCOPED_TRACE(what);
    json cluster = was;
    change(cluster);
    // The saved copy's resourceVersion is out of date as soon as another row has been written, and
    // an update that carries an old one is a conflict in Kubernetes. Without the field the write
    // is unconditional.
    cluster["metadata"].erase("resourceVersion");
    ASSERT_TRUE(server_->Put(cluster));
    auto foreign = run();
    ASSERT_FALSE(foreign);
    EXPECT_TRUE(IsAlreadyExists(foreign.error())) << foreign.error().message;
    EXPECT_THAT(foreign.error().message, HasSubstr("not made from this record"));
  }
  json restored = was;
  restored["metadata"].erase("resourceVersion");
  ASSERT_TRUE(server_->Put(restored));

  // From here on the hook reports the datacenter as Ready. The second run recognises the restored
  // cluster resource as its own, skips the creation and waits to the end; the third finds
  // everything finished and is refused.
  ready = true;
  std::string out;
  auto second = run(&out);
  ASSERT_TRUE(second) << second.error().message << out;
  EXPECT_THAT(out, HasSubstr("The LumidorCluster testcluster made from this record exists already"));
  EXPECT_THAT(out, HasSubstr("CassandraDatacenter status is Ready"));

  auto third = run();
  ASSERT_FALSE(third);
  EXPECT_TRUE(IsAlreadyExists(third.error())) << third.error().message;
}

// Fake time for the polls, but a moment of real time per interval so that
// the server's controllers can act in between.
class PacedClock : public FakeClock {
 public:
  // The base class moves the fake time, which is what the timeouts are measured by. A poll
  // interval of 10 seconds therefore costs only 50 real milliseconds, while the controllers still
  // get time to run.
  void Sleep(duration d) override {
    FakeClock::Sleep(d);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
};

// A kubelet reduced to readiness: every pod runs, and it is ready once its
// database was started (label "Started").
class ReadinessKubelet : public kubesim::Controller {
 public:
  std::string Name() const override { return "test-kubelet"; }
  void Tick(kubesim::Server& server) override {
    auto pods = server.List("v1", "Pod", kNs);
    if (!pods) return;
    for (json pod : (*pods)["items"]) {
      // A pod without the label counts as not started and so as not ready. The pods must have a
      // labels object, since value() throws on anything else.
      bool started = pod["metadata"]["labels"].value("cassandra.vantrel.com/node-state", "") == "Started";
      json status = {{"phase", "Running"},
                     {"conditions", {{{"type", "Ready"}, {"status", started ? "True" : "False"}}}}};
      // A pod that already has the right status is left alone. Writing it on each tick would give
      // it a new resourceVersion every time and keep waking whoever watches the pods.
      if (pod.value("status", json::object()).value("phase", "") == "Running" &&
          pod["status"].value("conditions", json::array()) == status["conditions"])
        continue;
      // Status only, so a label written meanwhile is not undone.
      pod["status"] = status;
      kubesim::WriteOptions o;
      o.status = true;
      o.internal = true;
      auto t = server.store().ResolveKind("v1", "Pod");
      (void)server.store().Update(*t, kNs, kube::NameOf(pod), pod, o);
    }
  }
};

// The whole commit with the StatefulSet controller and the operators'
// stand-in: the imported pods are adopted, replaced one at a time from the
// template (each replacement started through its management API), and the
// datacenter comes up.
TEST_F(FinisherTest, CommitWithTheClusterControllers) {
  StartWorld({.tls = false, .anonymous = true, .statefulsets = true, .operators = true,
              .operator_delay = std::chrono::milliseconds(200)});
  server_->AddController(std::make_unique<ReadinessKubelet>());
  store();
  // Imported pods run started; their claims exist.
  for (const auto& n : record_.node_infos) {
    // The imported pods are marked "Started", so the kubelet reports them ready before the commit
    // begins. Their replacements get "Ready-to-Start" from the template and stay unready until the
    // commit starts them, which is what makes the rollout depend on the wait.
    json pod = nodePod(record_, n);
    pod["metadata"]["labels"]["cassandra.vantrel.com/node-state"] = "Started";
    ASSERT_TRUE(server_->Put(pod));
  }
  std::map<std::string, std::string> imported_uids;
  // A replacement has the same name as the pod it replaces, so only the uid can tell them apart.
  // The uids are noted before the commit for the comparison below.
  for (const auto& n : record_.node_infos) {
    std::string name = kube::NameOf(nodePod(record_, n));
    imported_uids[name] = (*server_->Get("v1", "Pod", kNs, name))["metadata"]["uid"];
  }

  PacedClock clock;
  TestFinisher f(*this, client(), clock);
  console::Spinner none;
  ::testing::internal::CaptureStdout();
  auto r = f.FinishInstallation(none);
  std::string out = ::testing::internal::GetCapturedStdout();
  ASSERT_TRUE(r) << r.error().message << out;
  EXPECT_THAT(out, HasSubstr("CassandraDatacenter status is Ready"));

  // Every imported pod was replaced by its StatefulSet, on the same claim.
  for (const auto& [name, old_uid] : imported_uids) {
    json pod = *server_->Get("v1", "Pod", kNs, name);
    EXPECT_NE(pod["metadata"]["uid"], old_uid) << name;
    // The claim is the one the imported pod used, so the data survives the replacement. The host
    // name comes from the StatefulSet controller, as the template leaves it out.
    EXPECT_EQ(pod["spec"]["volumes"][0]["persistentVolumeClaim"]["claimName"], "server-data-" + name);
    EXPECT_EQ(pod["spec"]["hostname"], name);
    EXPECT_EQ(pod["metadata"]["labels"]["cassandra.vantrel.com/node-state"], "Started");
  }
  // Each pod must be started exactly once. The order is left open, because this test does not care
  // which rack comes first.
  EXPECT_THAT(started_, ::testing::UnorderedElementsAre("testcluster-dc1-r1-sts-0", "testcluster-dc1-r1-sts-1",
                                                        "testcluster-dc1-r2-sts-0"));
  for (const char* name : {"testcluster-dc1-r1-sts", "testcluster-dc1-r2-sts"}) {
    // Equal revisions mean that no pod of the old template is left, and equal counts mean that
    // every replacement became ready.
    json st = (*server_->Get("apps/v1", "StatefulSet", kNs, name))["status"];
    EXPECT_EQ(st["currentRevision"], st["updateRevision"]) << name;
    EXPECT_EQ(st["readyReplicas"], st["replicas"]) << name;
  }
}

}  // namespace
}  // namespace lumadm::migrate
