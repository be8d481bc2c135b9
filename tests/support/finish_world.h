// The commit workflow's test world (the finisher's tests): kubesim with the
// kinds the commit needs, a record of three migrated nodes in two racks, their
// configuration and pods, and a clock whose sleeps pass at once.
#pragma once

#include <functional>
#include <set>

#include <gtest/gtest.h>

#include "migrate/finish/finisher.h"
#include "migrate/record/record.h"
#include "tests/support/kubesim.h"
#include "util/names.h"
#include "util/process.h"

namespace lumadm::migrate::finishtest {

using nlohmann::json;

// The namespace of the node pods, the finisher and its client. StartWorld lists it first, which
// also makes it the namespace of server_.client(). The JSON text in runControllersOnSleep spells
// "import" out, so the two change together.
inline constexpr const char* kNs = "import";

// The pod the node migration builds for a node of a rack (the parts the
// StatefulSet template keeps or changes).
inline json nodePod(const apis::ClusterConfigSpec& rec, const apis::NodeInfo& node) {
  // A StatefulSet calls its pods by its own name, a dash and the ordinal, so a pod it is to adopt
  // must already be named that way. With the names runControllersOnSleep uses, rack r1 and ordinal
  // 0 give testcluster-dc1-r1-sts-0.
  std::string prefix = DNSSafeName(rec.cluster) + "-" + DNSSafeName(rec.datacenter) + "-" + DNSSafeName(node.rack) + "-sts-";
  std::string name = prefix + node.ordinal;
  // nlohmann::json turns a braced list into an object when each element is a pair beginning with a
  // string, and into an array otherwise, so the extra braces around containers and volumes make
  // lists of objects. An empty list has to be written json::array(), as empty braces do not give
  // one.
  return json{
      {"apiVersion", "v1"},
      {"kind", "Pod"},
      {"metadata",
       {{"name", name},
        {"generateName", prefix},
        {"namespace", kNs},
        {"labels",
         {{"app.kubernetes.io/managed-by", "cass-operator"},
          {"app.kubernetes.io/name", "cassandra"},
          {"app.kubernetes.io/created-by", "lumadm"},
          {"cassandra.vantrel.com/node-state", "Ready-to-Start"},
          {"app.kubernetes.io/version", rec.server_version},
          {"app.kubernetes.io/instance", "cassandra-" + LabelSafeValue(rec.cluster)},
          {"statefulset.kubernetes.io/pod-name", name},
          {"cassandra.vantrel.com/seed-node", "false"},
          {"cassandra.vantrel.com/rack", LabelSafeValue(node.rack)},
          {"cassandra.vantrel.com/cluster", LabelSafeValue(rec.cluster)},
          {"cassandra.vantrel.com/datacenter", LabelSafeValue(rec.datacenter)}}}}},
      {"spec",
       {{"hostNetwork", true},
        {"dnsPolicy", "ClusterFirstWithHostNet"},
        {"enableServiceLinks", true},
        {"hostname", name},
        {"subdomain", DNSSafeName(rec.cluster) + "-" + DNSSafeName(rec.datacenter) + "-all-pods-service"},
        {"nodeName", node.kube_node},
        {"securityContext", {{"runAsUser", 999}, {"runAsGroup", 999}, {"fsGroup", node.fs_group_id}}},
        {"terminationGracePeriodSeconds", 120},
        {"affinity",
         {{"nodeAffinity",
           {{"requiredDuringSchedulingIgnoredDuringExecution",
             {{"nodeSelectorTerms",
               {{{"matchExpressions",
                  {{{"key", "topology.kubernetes.io/zone"}, {"operator", "In"}, {"values", {"host-zone"}}}}}}}}}},
            {"preferredDuringSchedulingIgnoredDuringExecution", json::array()}}},
          {"podAntiAffinity", {{"requiredDuringSchedulingIgnoredDuringExecution", json::array({{{"topologyKey", "kubernetes.io/hostname"}}})}}}}},
        {"containers", {{{"name", "cassandra"}, {"image", "kelva:6.8.25"}}}},
        {"volumes",
         {{{"name", "server-data"}, {"persistentVolumeClaim", {{"claimName", "server-data-" + name}}}},
          {{"name", "vector-lib"}, {"emptyDir", json::object()}}}}}}};
}

// Each class needs the other: TestFinisher refers to the fixture, and the fixture creates
// TestFinisher objects. Hence this declaration, and the bodies of buildPod and startPod after both
// classes.
class FinisherTest;

// The finisher with its steps in reach, building the world's simple node pods
// and starting an adopted pod by labelling it, as the pods' own start would
// once its database runs.
class TestFinisher : public MigrateFinisher {
 public:
  TestFinisher(FinisherTest& world, kube::Client client, Clock& clock)
      : MigrateFinisher(std::move(client), kNs, mgmt_, clock), world_(world) {}

  using MigrateFinisher::allPodsServiceName;
  using MigrateFinisher::buildLumidorCluster;
  using MigrateFinisher::buildStatefulSet;
  using MigrateFinisher::createCassandraDatacenter;
  using MigrateFinisher::fetchConfiguration;
  using MigrateFinisher::generateStsName;
  using MigrateFinisher::setConfiguration;
  using MigrateFinisher::validate;
  using MigrateFinisher::waitForDatacenter;
  using MigrateFinisher::waitForDatacenterCreation;
  using MigrateFinisher::waitForStatefulSet;

 protected:
  Result<json> buildPod(const apis::NodeInfo& node) override;
  Result<void> startPod(const std::string& pod, console::Spinner& spinner) override;

 private:
  pods::MgmtClient mgmt_;  // never used: starts are simulated
  // startPod works on this fixture's server_, started_ and replaced_, so the fixture has to
  // outlive the finisher.
  FinisherTest& world_;
};

// StartWorld fills record_ and config_ in memory only; a test may change them, and store() then
// writes them to the server. finisher() fetches the configuration at once, so whatever that fetch
// is to find must be stored before.
class FinisherTest : public ::testing::Test {
 public:
  void SetUp() override { StartWorld({.tls = false, .anonymous = true}); }

  // A test can call this again for other server options: KubeSim::Start stops the earlier server
  // first, and the record and configuration are built anew.
  void StartWorld(kubesim::Options options) {
    ASSERT_TRUE(server_.Start({.server = options,
                               .namespaces = {kNs, "lumidor"},
                               .crds = {"clusterconfigs.vantrel.com", "lumidorclusters.lumidor.vantrel.com",
                                        "cassandradatacenters.cassandra.vantrel.com"}}));
    ASSERT_TRUE(server_->Create(json{{"apiVersion", "v1"},
                                     {"kind", "ConfigMap"},
                                     {"metadata", {{"name", "lumidor-cass-operator-manager-config"}, {"namespace", "lumidor"}}},
                                     {"data", {{"image_config.yaml", "apiVersion: config.k8ssandra.io/v1beta1\nkind: ImageConfig\n"}}}}));
    started_.clear();
    // Assigning the whole record also empties node_infos, so addNode numbers from 1 again on a
    // second call.
    record_ = {.cluster = "Test Cluster", .server_type = "kelva", .server_version = "6.8.25", .datacenter = "dc1"};
    addNode("r1", 1001);
    addNode("r1", 1001);
    addNode("r2", 1001);
    // Becomes the data of a ConfigMap as it stands, so each value must be a string holding YAML
    // text, not nested JSON.
    config_ = {{"cassandra-yaml", "cluster_name: Test Cluster\nnum_tokens: 16\n"},
               {"kelva-yaml", "audit_logging_options:\n  enabled: false\n"},
               {"jvm-server-options", "max_heap_size: 8G\nuse-biased-locking: \"true\"\nadditional-jvm-opts:\n- -Da=1\n"},
               {"jvm8-server-options", "max_gc_pause_millis: \"300\"\nadditional-jvm-opts:\n- -Db=2\n"},
               {"jvm11-server-options", "additional-jvm-opts:\n- -Dc=3\n- -Dd=4\n"}};
  }

  // Addresses, host ids and Kubernetes nodes are numbered across the whole record, ordinals within
  // the rack. The numbers come from the current size, so entries should only be appended: with the
  // first of three removed, the next node would be host-3 a second time.
  void addNode(const std::string& rack, int64_t group) {
    int i = static_cast<int>(record_.node_infos.size());
    int in_rack = 0;
    for (const auto& n : record_.node_infos) in_rack += n.rack == rack;
    record_.node_infos.push_back({.address = "10.0.0." + std::to_string(i + 1),
                                  .host_id = "host-" + std::to_string(i + 1),
                                  .rack = rack,
                                  .ordinal = std::to_string(in_rack),
                                  .kube_node = "node" + std::to_string(i + 1),
                                  .fs_group_id = group,
                                  .migrated = true});
  }

  // Opens a new client at each call and adds the record's and the cluster's custom kinds to it
  // before handing it out.
  kube::Client client() {
    auto c = server_.Open(kNs);
    EXPECT_TRUE(c) << c.error().message;
    EXPECT_TRUE(record::AddClusterConfigKinds(*c));
    EXPECT_TRUE(AddLumidorClusterKinds(*c));
    return *c;
  }

  // Stores the record and the configuration copy, and creates the node pods.
  void store(bool pods = true, bool superuser = true) {
    kube::Client c = client();
    // The record goes through a client and the record module's own code; the other objects are put
    // straight into the server's store.
    ASSERT_TRUE(record::StoreClusterConfig(c, record::ReplaceSpec(record_)));
    ASSERT_TRUE(server_->Put(json{{"apiVersion", "v1"}, {"kind", "ConfigMap"},
                                  {"metadata", {{"name", "cass-config"}, {"namespace", kNs}}}, {"data", config_}}));
    // Secret data holds base64 text, so a changed value must be encoded first. Passing false for
    // superuser leaves the secret out of what is stored.
    if (superuser) {
      ASSERT_TRUE(server_->Put(json{{"apiVersion", "v1"}, {"kind", "Secret"},
                                    {"metadata", {{"name", "cass-config-superuser"}, {"namespace", kNs}}},
                                    {"data", {{"username", "ZGJhZG1pbg=="}, {"password", "c2VjcmV0"}}}}));
    }
    if (pods) {
      // Makes a pod for every entry of the record; the migrated flag is not looked at.
      for (const auto& n : record_.node_infos) ASSERT_TRUE(server_->Put(nodePod(record_, n)));
    }
  }

  // The configuration is fetched here so that a test can go straight to a single step. A failed
  // fetch marks the test as failed but still returns the finisher.
  std::unique_ptr<TestFinisher> finisher(Clock& clock) {
    auto f = std::make_unique<TestFinisher>(*this, client(), clock);
    auto fetched = f->fetchConfiguration();
    EXPECT_TRUE(fetched) << fetched.error().message;
    return f;
  }

  // Marks a StatefulSet settled, as its controller would once every pod runs.
  void settle(const std::string& name) {
    // The StatefulSet must exist already, or the test fails here; runControllersOnSleep checks for
    // it before calling.
    auto sts = server_->Get("apps/v1", "StatefulSet", kNs, name);
    ASSERT_TRUE(sts) << name;
    // The spec must carry replicas, since converting a missing value to a number throws. For two
    // replicas all four counts become 2. A rollout counts as finished only when the observed
    // generation has caught up and both revisions agree, so those are set as well.
    int64_t n = (*sts)["spec"]["replicas"];
    (*sts)["status"] = {{"observedGeneration", (*sts)["metadata"]["generation"]}, {"replicas", n},
                        {"readyReplicas", n}, {"currentReplicas", n}, {"updatedReplicas", n},
                        {"currentRevision", name + "-1"}, {"updateRevision", name + "-1"}};
    ASSERT_TRUE(server_->Put(*sts));
  }

  // The cluster's controllers, reduced to what the commit waits for: at each
  // sleep, the StatefulSets settle, and the cluster resource gets its ready
  // datacenter.
  void runControllersOnSleep() {
    // The hook sits on clock_ alone, so it acts only for a finisher built with that clock. It runs
    // at each sleep, which lets a StatefulSet changed between two sleeps settle again at the next.
    clock_.on_sleep = [this](int) {
      // These names fit the default record; a test with another cluster, datacenter or rack gets
      // no settling from here. Sets not created yet are passed over.
      for (const char* sts : {"testcluster-dc1-r1-sts", "testcluster-dc1-r2-sts"})
        if (server_->Get("apps/v1", "StatefulSet", kNs, sts)) settle(sts);
      // The datacenter appears at the first sleep after the cluster resource exists, already
      // Ready. The second check keeps later sleeps from creating it twice, and leaves alone one
      // the test made itself.
      if (server_->Get("lumidor.vantrel.com/v1beta2", "LumidorCluster", kNs, "testcluster") &&
          !server_->Get("cassandra.vantrel.com/v1beta1", "CassandraDatacenter", kNs, "dc1")) {
        ASSERT_TRUE(server_->Create(json::parse(R"({"apiVersion":"cassandra.vantrel.com/v1beta1",
            "kind":"CassandraDatacenter","metadata":{"name":"dc1","namespace":"import"},
            "status":{"conditions":[{"type":"Ready","status":"True"}]}})")));
      }
    };
  }

  // Runs the source tree's kubectl tool against the server. The output is parsed as JSON, so the
  // arguments must ask for that format; other text makes the parse throw. A failed run marks the
  // test as failed and returns a null value.
  json kubectl(const std::vector<std::string>& args) {
    std::vector<std::string> argv{std::string(LUMADM_SOURCE_DIR) + "/tools/kubectl", "--kubeconfig",
                                  server_.Kubeconfig(kNs)};
    argv.insert(argv.end(), args.begin(), args.end());
    auto run = util::RunProcess({.argv = argv});
    EXPECT_TRUE(run && run->ok()) << "kubectl failed: " << (run ? run->err : run.error().message);
    return run && run->ok() ? json::parse(run->out) : json();
  }

  // Counts in the test namespace only. A failed listing also gives 0, so 0 alone does not prove
  // that the kind can be listed.
  size_t count(const std::string& api_version, const std::string& kind) {
    auto l = server_->List(api_version, kind, kNs);
    return l ? (*l)["items"].size() : 0;
  }

  ::lumadm::testing::KubeSim server_;
  apis::ClusterConfigSpec record_;
  json config_;
  // Pod names in the order startPod took them; a start refused because of replaced_ is not among
  // them.
  std::vector<std::string> started_;
  // Pods the StatefulSet controller replaces just before their first start:
  // that start finds them gone.
  std::set<std::string> replaced_;
  ScriptedClock clock_;
};

// Builds from the finisher's own record(), not the fixture's record_. While the two agree, the
// result equals the pod store() put on the server.
inline Result<json> TestFinisher::buildPod(const apis::NodeInfo& node) { return nodePod(record(), node); }

inline Result<void> TestFinisher::startPod(const std::string& pod, console::Spinner&) {
  // Erasing the name makes the refusal happen once: the first start of a pod in replaced_ fails
  // with 404, and the next one goes through.
  if (world_.replaced_.erase(pod) > 0) return Fail(Error{"pods \"" + pod + "\" not found", 404, "NotFound"});
  world_.started_.push_back(pod);
  // Reads the stored pod and changes one label, from the Ready-to-Start of nodePod to Started, so
  // the pod's other fields go back as they were. The name is already in started_ even if this read
  // fails.
  auto p = world_.server_->Get("v1", "Pod", kNs, pod);
  if (!p) return std::unexpected(p.error());
  (*p)["metadata"]["labels"]["cassandra.vantrel.com/node-state"] = "Started";
  TRY(world_.server_->Put(*p));
  return {};
}

}  // namespace lumadm::migrate::finishtest
