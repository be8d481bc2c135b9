// The scheduler, kubelets and management API stand-ins of kubesim, driven as
// the import drives them: pods on simulated hosts at loopback addresses.
#include "sim/kubesim/nodes.h"

#include <unistd.h>

#include <functional>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>

namespace lumadm::kubesim {
namespace {

using json = nlohmann::json;
using ::testing::HasSubstr;

// Each test process gets its own 127.A.B.0/24, so parallel runs never meet
// on an address and port.
std::string Address(int host) {
  // The middle octets come from the process id: the second stays within 100..199, the third is the
  // low byte. Pid 12345 gives 12345 >> 8 = 48 and 12345 & 0xff = 57, so host 1 is 127.148.57.1.
  const int pid = static_cast<int>(::getpid());
  return fmt::format("127.{}.{}.{}", 100 + (pid >> 8) % 100, pid & 0xff, host);
}

class Nodes : public ::testing::Test {
 protected:
  void SetUp() override {
    Options o{.tls = false, .anonymous = true};
    o.nodes = true;
    o.mgmt_api = R"({"startDelayMs": 100})";
    auto s = Server::Start(o);
    ASSERT_TRUE(s) << s.error().message;
    server_ = std::move(*s);
    ASSERT_TRUE(server_->Load("apiVersion: v1\nkind: Namespace\nmetadata:\n  name: db\n"));
    // Node i listens at host i + 1, so node-0 is Address(1) and node-1 is Address(2) in the tests.
    // The first two nodes share rack1 and only node-2 is in rack2, which the affinity tests rely
    // on.
    for (int i = 0; i < 3; ++i) {
      json node = {{"apiVersion", "v1"},
                   {"kind", "Node"},
                   {"metadata",
                    {{"name", "node-" + std::to_string(i)},
                     {"labels",
                      {{"kubernetes.io/hostname", "node-" + std::to_string(i)},
                       {"topology.kubernetes.io/zone", i == 2 ? "rack2" : "rack1"}}}}},
                   {"status",
                    {{"addresses",
                      {{{"type", "Hostname"}, {"address", "node-" + std::to_string(i)}},
                       {{"type", "InternalIP"}, {"address", Address(i + 1)}}}}}}};
      ASSERT_TRUE(server_->Create(node));
    }
  }
  void TearDown() override {
    // TearDown also runs after an ASSERT in SetUp has failed, when server_ may still be null.
    if (server_) server_->Stop();
  }

  // A database pod as the import builds it: host network, management API
  // port, readiness probe, zone affinity, hostname anti-affinity.
  static json DbPod(const std::string& name, const std::string& node, const std::string& zone = "rack1") {
    // The JSON library turns a braced list into an object when each element is a pair starting
    // with a string, and into an array otherwise. The extra braces around a single term or
    // expression therefore keep it a one-element array. The anti-affinity asks only that the three
    // labels exist, so two database pods repel each other on a host whatever their cluster or rack
    // values.
    json pod = {
        {"apiVersion", "v1"},
        {"kind", "Pod"},
        {"metadata", {{"name", name}, {"namespace", "db"}, {"labels", {{"cassandra.vantrel.com/cluster", "c"},
                                                                        {"cassandra.vantrel.com/datacenter", "dc1"},
                                                                        {"cassandra.vantrel.com/rack", zone}}}}},
        {"spec",
         {{"hostNetwork", true},
          {"affinity",
           {{"nodeAffinity",
             {{"requiredDuringSchedulingIgnoredDuringExecution",
               {{"nodeSelectorTerms",
                 {{{"matchExpressions",
                    {{{"key", "topology.kubernetes.io/zone"}, {"operator", "In"}, {"values", {zone}}}}}}}}}}}},
            {"podAntiAffinity",
             {{"requiredDuringSchedulingIgnoredDuringExecution",
               {{{"topologyKey", "kubernetes.io/hostname"},
                 {"labelSelector",
                  {{"matchExpressions",
                    {{{"key", "cassandra.vantrel.com/cluster"}, {"operator", "Exists"}},
                     {{"key", "cassandra.vantrel.com/datacenter"}, {"operator", "Exists"}},
                     {{"key", "cassandra.vantrel.com/rack"}, {"operator", "Exists"}}}}}}}}}}}}},
          {"initContainers", {{{"name", "server-config-init"}, {"image", "config-builder"}}}},
          {"containers",
           {{{"name", "cassandra"},
             {"image", "server"},
             {"ports", {{{"name", "native"}, {"containerPort", 9042}}, {{"name", "mgmt-api-http"}, {"containerPort", 8080}}}},
             {"readinessProbe", {{"httpGet", {{"path", "/api/v0/probes/readiness"}, {"port", 8080}}}}}},
            {{"name", "server-system-logger"}, {"image", "logger"}}}}}}};
    // With nodeName set the pod skips the scheduler and goes straight to that node's kubelet; an
    // empty node leaves the field out, so the scheduler has to place it.
    if (!node.empty()) pod["spec"]["nodeName"] = node;
    return pod;
  }

  json Pod(const std::string& name) {
    // A failed lookup gives a null json, which WaitPod takes as "not there yet" and keeps polling.
    auto p = server_->Get("v1", "Pod", "db", name);
    return p ? *p : json();
  }

  // Waits up to 10 s for the pod to satisfy `want`.
  json WaitPod(const std::string& name, const std::function<bool(const json&)>& want) {
    json p;
    for (int i = 0; i < 200; ++i) {
      p = Pod(name);
      if (!p.is_null() && want(p)) return p;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    // This failure is not fatal: the test continues with the last state seen, which is null if the
    // pod never appeared.
    ADD_FAILURE() << "pod " << name << " never reached the wanted state: " << p.dump(2);
    return p;
  }

  // Expects a pod that has a status, since operator[] on a const json cannot add a missing key. A
  // missing container list or cassandra entry yields an empty object, so Running and Ready both
  // read false.
  static json Cassandra(const json& pod) {
    for (const auto& s : pod["status"].value("containerStatuses", json::array()))
      if (s.value("name", "") == "cassandra") return s;
    return json::object();
  }
  static bool Running(const json& pod) { return Cassandra(pod).value("state", json::object()).contains("running"); }
  static bool Ready(const json& pod) { return Cassandra(pod).value("ready", false); }

  static int Call(const std::string& ip, const std::string& method, const std::string& path) {
    httplib::Client c(ip, 8080);
    c.set_connection_timeout(2);
    httplib::Headers h = {{"Connection", "close"}};
    auto r = method == "GET" ? c.Get(path.c_str(), h) : c.Post(path.c_str(), h, "", "");
    return r ? r->status : -1;
  }
  static int Features(const std::string& ip) { return Call(ip, "GET", "/api/v0/metadata/versions/features"); }
  static int Start(const std::string& ip) { return Call(ip, "POST", "/api/v0/lifecycle/start"); }

  // Reads the whole Node, changes one annotation and puts it all back, so labels, addresses and
  // other annotations survive. A failed ASSERT leaves only this helper, not the calling test.
  void Annotate(const std::string& node, const std::string& key, const std::string& value) {
    auto n = server_->Get("v1", "Node", "", node);
    ASSERT_TRUE(n);
    (*n)["metadata"]["annotations"][key] = value;
    ASSERT_TRUE(server_->Put(*n));
  }

  std::unique_ptr<Server> server_;
};

TEST_F(Nodes, PodRunsOnItsHostAndStartsThroughTheManagementApi) {
  ASSERT_TRUE(server_->Create(DbPod("db-0", "node-0")));
  // Waits for running, not ready: the container runs before its database has been started, and the
  // checks below cover that gap.
  json pod = WaitPod("db-0", Running);
  const std::string ip = Address(1);
  EXPECT_EQ(pod["status"]["phase"], "Running");
  EXPECT_EQ(pod["status"]["podIP"], ip);
  EXPECT_EQ(pod["status"]["hostIP"], ip);
  EXPECT_FALSE(Ready(pod));
  EXPECT_EQ(pod["status"]["initContainerStatuses"][0]["state"]["terminated"]["reason"], "Completed");
  EXPECT_EQ(Features(ip), 500);  // the database waits for its start

  // Sent back to back: the first start is answered 201, a repeated one 202.
  EXPECT_EQ(Start(ip), 201);
  EXPECT_EQ(Start(ip), 202);
  pod = WaitPod("db-0", Ready);
  EXPECT_EQ(Features(ip), 200);
  for (const auto& c : pod["status"]["conditions"]) {
    if (c["type"] == "Ready") {
      EXPECT_EQ(c["status"], "True");
    }
  }

  // A host restart: the database is down again until the next start.
  Annotate("node-0", kRestartsAnnotation, "1");
  // The annotation works asynchronously, so the old ready status may still be visible at first.
  // Waiting for restartCount 1 together with not ready ensures the restart has been reported
  // before the checks go on.
  pod = WaitPod("db-0", [](const json& p) { return !Ready(p) && Cassandra(p).value("restartCount", 0) == 1; });
  EXPECT_TRUE(Running(pod));
  EXPECT_EQ(Features(ip), 500);
  EXPECT_EQ(Start(ip), 201);
  WaitPod("db-0", Ready);

  const auto calls = server_->Nodes()->MgmtCalls("db", "db-0");
  ASSERT_FALSE(calls.empty());
  EXPECT_EQ(calls.front().path, "/api/v0/metadata/versions/features");
  EXPECT_EQ(calls.front().connection, "close");
  EXPECT_EQ(calls.front().status, 500);
}

TEST_F(Nodes, ManagementApiBehaviours) {
  struct Case {
    std::string behaviour;
    int start;          // answer to the start request
    int features_after; // features answer after the start (and a moment)
    bool ready;
  };
  // The first two behaviours keep the database down, by refusing the start or by accepting it
  // without effect. The last two alter only the features answer, so the container still becomes
  // ready.
  const std::vector<Case> cases = {
      {R"({"start":"fail"})", 500, 500, false},
      {R"({"start":"stay-stopped"})", 201, 500, false},
      {R"({"features":404})", 201, 404, true},
      {R"({"features":503})", 201, 503, true},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.behaviour);
    const std::string name = "db-" + std::to_string(n++);
    Annotate("node-1", kMgmtApiAnnotation, c.behaviour);
    ASSERT_TRUE(server_->Create(DbPod(name, "node-1")));
    WaitPod(name, Running);
    const std::string ip = Address(2);
    EXPECT_EQ(Start(ip), c.start);
    if (c.ready) {
      WaitPod(name, Ready);
    } else {
      // That something does not happen cannot be polled for, so this waits a fixed time. With
      // startDelayMs 100 and the header's default ready_delay of 300 ms, a database that did come
      // up would be ready after roughly 400 ms.
      std::this_thread::sleep_for(std::chrono::milliseconds(800));
      EXPECT_FALSE(Ready(Pod(name)));
    }
    EXPECT_EQ(Features(ip), c.features_after);
    ASSERT_TRUE(server_->Delete("v1", "Pod", "db", name));
    // The stand-in goes with its pod: the address is free for the next one.
    for (int i = 0; i < 100 && Features(ip) != -1; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    // The loop gives up after about 5 s (100 waits of 50 ms); this check turns that into a
    // failure. The next case's pod needs the same address and port.
    EXPECT_EQ(Features(ip), -1);
  }
}

TEST_F(Nodes, KubeletRejectsAPodWhoseNodeAffinityDoesNotFit) {
  // node-2 is in rack2: a pod pinned there that wants rack1 never runs.
  ASSERT_TRUE(server_->Create(DbPod("db-0", "node-2", "rack1")));
  // The pod names its node, so no scheduler filter sees it and the kubelet itself must refuse it.
  json pod = WaitPod("db-0", [](const json& p) { return p["status"].value("phase", "") == "Failed"; });
  EXPECT_EQ(pod["status"]["reason"], "NodeAffinity");
  EXPECT_THAT(pod["status"].value("message", ""), HasSubstr("Predicate NodeAffinity failed"));
  EXPECT_FALSE(pod["status"].contains("podIP"));
}

TEST_F(Nodes, SchedulerPlacesByTheClaimsVolume) {
  // Creates a volume pinned to one node by its hostname label, and a claim already tied to it
  // through volumeName, so the claim allows just that node.
  auto volume = [&](const std::string& name, const std::string& node) {
    json pv = {{"apiVersion", "v1"},
               {"kind", "PersistentVolume"},
               {"metadata", {{"name", "pvc-" + name}}},
               {"spec",
                {{"capacity", {{"storage", "5Gi"}}},
                 {"accessModes", {"ReadWriteOnce"}},
                 {"storageClassName", "default"},
                 {"local", {{"path", "/var/lib/cassandra"}}},
                 {"nodeAffinity",
                  {{"required",
                    {{"nodeSelectorTerms",
                      {{{"matchExpressions",
                         {{{"key", "kubernetes.io/hostname"}, {"operator", "In"}, {"values", {node}}}}}}}}}}}}}}};
    json pvc = {{"apiVersion", "v1"},
                {"kind", "PersistentVolumeClaim"},
                {"metadata", {{"name", name}, {"namespace", "db"}}},
                {"spec",
                 {{"accessModes", {"ReadWriteOnce"}},
                  {"resources", {{"requests", {{"storage", "5Gi"}}}}},
                  {"storageClassName", "default"},
                  {"volumeName", "pvc-" + name}}}};
    ASSERT_TRUE(server_->Create(pv));
    ASSERT_TRUE(server_->Create(pvc));
  };
  // Takes the pod by value and returns the changed copy. No container mounts the volume; the claim
  // reference in the spec is what matters for placement.
  auto with_claim = [](json pod, const std::string& claim) {
    pod["spec"]["volumes"] = {{{"name", "server-data"}, {"persistentVolumeClaim", {{"claimName", claim}}}}};
    return pod;
  };
  auto scheduled = [](const json& p) { return !p["spec"].value("nodeName", "").empty(); };
  auto unschedulable = [](const json& p) {
    for (const auto& c : p["status"].value("conditions", json::array()))
      if (c["type"] == "PodScheduled" && c["status"] == "False") return true;
    return false;
  };
  // Call it only once unschedulable holds, as it expects conditions to exist.
  auto message = [](const json& p) {
    for (const auto& c : p["status"]["conditions"])
      if (c["type"] == "PodScheduled") return c.value("message", "");
    return std::string();
  };

  volume("data-0", "node-0");
  volume("data-2", "node-2");
  volume("data-1", "node-1");

  // Placed on the node its volume is pinned to, then run there.
  ASSERT_TRUE(server_->Create(with_claim(DbPod("db-0", ""), "data-0")));
  json pod = WaitPod("db-0", scheduled);
  EXPECT_EQ(pod["spec"]["nodeName"], "node-0");
  pod = WaitPod("db-0", Running);
  EXPECT_EQ(pod["status"]["podIP"], Address(1));

  struct Case {
    std::string name, claim, zone, message;
  };
  // In the first case the volume allows only node-2, so node-0 and node-1 count under
  // VolumeBinding, even though db-0 already holds node-0's host ports. Node-2 then fails the rack1
  // affinity: 1 + 2 = 3 nodes. A missing claim is reported once for the pod, without counts per
  // node.
  const std::vector<Case> cases = {
      {"volume on a node of another zone", "data-2", "rack1",
       "0/3 nodes are available: 1 node(s) didn't match Pod's node affinity/selector, 2 node(s) didn't satisfy "
       "plugin(s) [VolumeBinding]. preemption: 0/3 nodes are available: 3 Preemption is not helpful for scheduling."},
      {"no such claim", "nothing", "rack1",
       "0/3 nodes are available: persistentvolumeclaim \"nothing\" not found. preemption: 0/3 nodes are available: 3 "
       "Preemption is not helpful for scheduling."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(server_->Create(with_claim(DbPod("p-" + c.claim, "", c.zone), c.claim)));
    pod = WaitPod("p-" + c.claim, unschedulable);
    EXPECT_EQ(pod["status"]["phase"], "Pending");
    EXPECT_EQ(message(pod), c.message);
    EXPECT_FALSE(pod["status"].contains("podIP"));
  }

  // A second database pod for node-0's volume: the first one's host ports
  // (host network) and anti-affinity keep it off.
  volume("data-0b", "node-0");
  ASSERT_TRUE(server_->Create(with_claim(DbPod("db-0b", ""), "data-0b")));
  // The claim is a new one, so only db-0 stands in the way. Ports are filtered before pod
  // anti-affinity, so the message names the ports although both rules exclude node-0.
  pod = WaitPod("db-0b", unschedulable);
  EXPECT_THAT(message(pod), HasSubstr("1 node(s) didn't have free ports for the requested pod ports"));
  // Gone when the first pod goes.
  ASSERT_TRUE(server_->Delete("v1", "Pod", "db", "db-0"));
  // Nothing touches db-0b itself here, so the deletion of db-0 must be enough for the scheduler to
  // try the pending pod again.
  pod = WaitPod("db-0b", scheduled);
  EXPECT_EQ(pod["spec"]["nodeName"], "node-0");
}

}  // namespace
}  // namespace lumadm::kubesim
