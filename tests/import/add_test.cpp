// `lumadm import add` and `lumadm import start` end to end: kubesim over TLS
// running the nodes (scheduler, kubelets, the pods' management APIs on
// loopback addresses), simulated KELVA hosts, real kubectl to read back what
// was made.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>

#include <atomic>
#include <filesystem>
#include <map>
#include <functional>
#include <thread>

#include "tests/support/temp_dir.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "harness.h"
#include "sim/kubesim/nodes.h"

namespace lumadm::testing {
namespace {

using nlohmann::json;
using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::Not;

const std::string kNs = "import1";
const std::string kReminder =
    " INFO  Remember to disable the existing KELVA startup process. For systemd, the command is: sudo systemctl "
    "disable kelva";

class ImportAdd : public ::testing::Test {
 protected:
  void SetUp() override {
    kubesim::Options o;
    o.nodes = true;
    world_ = World::Start(o);
    description_ = LoopbackCluster(LoopbackPrefix(), 3, 2);
  }

  std::string HostID(size_t i) const { return description_["nodes"][i]["host_id"]; }

  // Lays out the three hosts and their Kubernetes nodes.
  void CreateHosts(const std::map<size_t, json>& faults = {}) { hosts_ = world_->CreateHosts(description_, faults); }

  // A host restart: the databases of the host's pods stop and wait for a start.
  void RestartHost(size_t i) {
    const std::string node = KubeNodeName(i);
    json n = world_->KubectlJson({"get", "node", node});
    int restarts = std::stoi(n["metadata"].value("annotations", json::object()).value("kubesim/restarts", "0"));
    ProcessResult r = world_->Kubectl(
        {"annotate", "--overwrite", "node", node, "kubesim/restarts=" + std::to_string(restarts + 1)});
    ASSERT_EQ(r.status, 0) << r.err;
  }
  // Waits until the kubelet reports the pod's database container not ready.
  void AwaitNotReady(const std::string& pod) {
    for (int t = 0; t < 50; ++t) {
      json p = world_->KubectlJson({"get", "pod", pod, "-n", kNs});
      if (p["status"]["containerStatuses"][0]["ready"] != true) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    FAIL() << pod << " stays ready";
  }
  // Start requests the pod's management API received.
  int Starts(const std::string& pod) {
    int n = 0;
    for (const auto& c : world_->Server().Nodes()->MgmtCalls(kNs, pod)) {
      n += c.method == "POST" && c.path == "/api/v0/lifecycle/start";
    }
    return n;
  }

  ProcessResult Init() { return world_->Lumadm(hosts_[0], {"import", "init", "-n", kNs}); }
  ProcessResult Add(size_t host, std::vector<std::string> extra = {}) {
    std::vector<std::string> args{"import", "add", "-n", kNs};
    args.insert(args.end(), extra.begin(), extra.end());
    return world_->Lumadm(hosts_[host], args);
  }
  ProcessResult Start(std::vector<std::string> extra = {}) {
    std::vector<std::string> args{"import", "start", "-n", kNs};
    args.insert(args.end(), extra.begin(), extra.end());
    return world_->Lumadm(hosts_[0], args);
  }

  json Record() {
    return world_->KubectlJson({"get", "clusterconfigs.vantrel.com", "cluster-migrate-config", "-n", kNs})["spec"];
  }
  json NodeEntry(size_t i) {
    json record = Record();
    for (const auto& n : record["nodeinfos"]) {
      if (n["hostId"] == HostID(i)) return n;
    }
    return json();
  }
  // Node i serves nowhere: its host's database is stopped (the state read
  // first) and its pod is not ready (read after).
  bool Down(size_t i) {
    ProcessResult state = RunProcess({BinaryPath("sim/host/simhost"), "state", "--root", hosts_[i]}, {});
    if (state.status != 0) return false;  // unknown: never counted as down
    const std::string address = description_["nodes"][i]["address"];
    bool running = state.out.find(address + " running=1") != std::string::npos;
    if (running) return false;
    auto pod = world_->Server().Get("v1", "Pod", kNs, PodName(i));
    if (!pod) return true;
    for (const auto& cs : (*pod)["status"].value("containerStatuses", json::array()))
      if (cs.value("name", "") == "cassandra" && cs.value("ready", false)) return false;
    return true;
  }

  static std::string PodName(size_t i) {
    // Racks of the demo cluster: rack1, rack2, rack1; ordinals within the rack.
    const char* names[] = {"testcluster-dc1-rack1-sts-0", "testcluster-dc1-rack2-sts-0", "testcluster-dc1-rack1-sts-1"};
    return names[i];
  }
  std::vector<std::string> Tools(size_t host, const std::string& tool) {
    std::vector<std::string> out;
    for (const auto& c : world_->ToolCalls(hosts_[host])) {
      if (c.value("tool", "") != tool) continue;
      std::string line;
      for (const auto& a : c.value("args", json::array())) line += (line.empty() ? "" : " ") + a.get<std::string>();
      out.push_back(line);
    }
    return out;
  }
  bool Ran(size_t host, const std::string& tool, const std::string& first_arg) {
    for (const auto& line : Tools(host, tool)) {
      if (line.rfind(first_arg, 0) == 0) return true;
    }
    return false;
  }

  std::unique_ptr<World> world_;
  json description_;
  std::vector<std::string> hosts_;
};

std::vector<std::string> SuccessLines(size_t i) {
  (void)i;
  return {"Gathering information for node migration...",
          "Creating Kubernetes client to namespace " + kNs,
          " SUCCESS  Connected to Kubernetes node",
          "Waiting for migrator lock",
          " SUCCESS  Acquired node migrator lock",
          "Getting Cassandra node information",
          " SUCCESS  Loaded all the Cassandra configuration files",
          " SUCCESS  Gathered information from local Cassandra node",
          "Validating storage",
          "Draining and shutting down the current node",
          " SUCCESS  Local Cassandra node drained and shutdown",
          "Mounting directories to Kubernetes",
          " SUCCESS  Mounted local directories to Kubernetes",
          "Creating pod that runs Cassandra in Kubernetes",
          " SUCCESS  Created Cassandra pod to the Kubernetes",
          "Starting Cassandra node on the Kubernetes cluster",
          "Waiting for KELVA to start",
          " SUCCESS  Cassandra pod has successfully started"};
}

TEST_F(ImportAdd, MovesEachHostInTurnAndRestartsThemAfterAHostRestart) {
  CreateHosts({{2, {{"sudo", {{"exit", 1}, {"stderr", "sudo: a password is required\n"}}}}}});
  ProcessResult init = Init();
  ASSERT_EQ(init.status, 0) << init.out << init.err;

  struct stat data {};
  ASSERT_EQ(stat((hosts_[0] + "/var/lib/cassandra/data").c_str(), &data), 0);

  for (size_t i = 0; i < 3; ++i) {
    SCOPED_TRACE("host " + std::to_string(i + 1));
    ProcessResult r = Add(i);
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    std::vector<std::string> lines = StatusLines(r.out);
    std::vector<std::string> want = SuccessLines(i);
    want.insert(want.begin() + 16, "Waiting for pod " + PodName(i) + " to be ready to start");
    want.insert(want.begin() + 17, "Starting pod " + PodName(i));
    EXPECT_TRUE(InOrder(lines, want)) << Joined(lines);
    // The last host's sudo refuses: only the reminder, and still success.
    if (i == 2) {
      EXPECT_EQ(lines.end()[-2], kReminder);
    } else {
      EXPECT_THAT(lines, Not(Contains(kReminder)));
    }
    EXPECT_EQ(lines.back(), " SUCCESS  Cassandra node has been successfully migrated to Kubernetes");

    json pod = world_->KubectlJson({"get", "pod", PodName(i), "-n", kNs});
    EXPECT_EQ(pod["metadata"]["labels"]["cassandra.vantrel.com/node-state"], "Started");
    EXPECT_EQ(pod["spec"]["nodeName"], KubeNodeName(i));
    json node = world_->KubectlJson({"get", "node", KubeNodeName(i)});
    EXPECT_EQ(node["metadata"]["labels"]["topology.kubernetes.io/zone"], i == 1 ? "rack2" : "rack1");
    EXPECT_EQ(node["metadata"]["labels"]["kubernetes.io/hostname"], KubeNodeName(i));  // kept
    json entry = NodeEntry(i);
    EXPECT_EQ(entry.value("migrated", false), true) << entry;
    EXPECT_EQ(entry.value("fsgroupId", int64_t(0)), int64_t(data.st_gid)) << entry;

    std::vector<std::string> nodetool = Tools(i, "nodetool");
    auto drain = std::find_if(nodetool.begin(), nodetool.end(), [](auto& l) { return l.rfind("drain", 0) == 0; });
    auto stop = std::find_if(nodetool.begin(), nodetool.end(), [](auto& l) { return l.rfind("stopdaemon", 0) == 0; });
    EXPECT_TRUE(drain != nodetool.end() && stop != nodetool.end() && drain < stop) << Joined(nodetool);
    EXPECT_THAT(Tools(i, "sudo"), Contains("systemctl disable kelva"));
  }
  // Earlier hosts' entries survive the later hosts' stores.
  for (size_t i = 0; i < 3; ++i) EXPECT_EQ(NodeEntry(i).value("migrated", false), true) << i;

  // A host restart on hosts 1 and 3: their pods come back with the databases stopped.
  RestartHost(0);
  RestartHost(2);
  int starts0 = Starts(PodName(0));
  int starts1 = Starts(PodName(1));
  int starts2 = Starts(PodName(2));
  AwaitNotReady(PodName(0));
  AwaitNotReady(PodName(2));

  ProcessResult only = Start({"--podname", PodName(2)});
  ASSERT_EQ(only.status, 0) << only.out << only.err;
  EXPECT_EQ(Starts(PodName(2)), starts2 + 1);
  EXPECT_EQ(Starts(PodName(0)), starts0);

  ProcessResult all = Start();
  ASSERT_EQ(all.status, 0) << all.out << all.err;
  EXPECT_EQ(Starts(PodName(0)), starts0 + 1);
  EXPECT_EQ(Starts(PodName(1)), starts1);
  EXPECT_EQ(Starts(PodName(2)), starts2 + 1);
  EXPECT_TRUE(InOrder(StatusLines(all.out), {"Starting down nodes...", "Waiting for pod " + PodName(0) + " to be ready to start",
                                             "Starting pod " + PodName(0), "Waiting for KELVA to start"}))
      << all.out;

  // Nothing down: the spinner alone.
  ProcessResult none = Start();
  ASSERT_EQ(none.status, 0) << none.out << none.err;
  EXPECT_EQ(none.out, "Starting down nodes...\n");
}

// Two hosts at once: the lock lets each run in by itself (every run takes
// the Lease: one transition per run after init's), and neither run's store
// loses the other's node fields in the shared record.
TEST_F(ImportAdd, TwoHostsAtOnce) {
  // A group other than root's, so a lost group id shows (only root can
  // give files another group).
  if (geteuid() == 0) description_["data"] = {{"group", 4242}};
  CreateHosts();
  ASSERT_EQ(Init().status, 0);
  struct stat data {};
  ASSERT_EQ(stat((hosts_[0] + "/var/lib/cassandra/data").c_str(), &data), 0);
  json before = Record();
  ProcessResult runs[2];
  std::atomic<bool> done{false};
  int overlaps = 0, samples = 0;
  {
    // Samples which of the two nodes serves nowhere (its host's database
    // stopped and its pod not ready). Each node is down for one stretch, so
    // three samples down / down / down of A, B, A in this order prove both
    // were down at B's sample.
    std::thread sampler([&] {
      std::vector<bool> seq;  // down flags of A, B, A, B, ...
      for (size_t turn = 0; !done; ++turn) {
        size_t i = turn % 2;
        seq.push_back(Down(i));
        ++samples;
        size_t n = seq.size();
        if (n >= 3 && seq[n - 1] && seq[n - 2] && seq[n - 3]) ++overlaps;
      }
    });
    std::thread second([&] { runs[1] = Add(1); });
    runs[0] = Add(0);
    second.join();
    done = true;
    sampler.join();
  }
  EXPECT_EQ(overlaps, 0) << "both databases were stopped at once (" << samples << " samples)";
  EXPECT_GT(samples, 10);
  for (size_t i = 0; i < 2; ++i) {
    ASSERT_EQ(runs[i].status, 0) << runs[i].out << runs[i].err;
    EXPECT_TRUE(InOrder(StatusLines(runs[i].out), {" SUCCESS  Acquired node migrator lock",
                                                   " SUCCESS  Cassandra node has been successfully migrated to Kubernetes"}))
        << runs[i].out;
  }
  json lease = world_->KubectlJson({"get", "lease", "migrator.k8ssandra.io", "-n", kNs});
  EXPECT_EQ(lease["spec"].value("leaseTransitions", -1), 2) << lease;

  json after = Record();
  ASSERT_EQ(after["nodeinfos"].size(), before["nodeinfos"].size());
  for (size_t n = 0; n < after["nodeinfos"].size(); ++n) {
    json entry = after["nodeinfos"][n];
    const bool moved = entry["hostId"] == HostID(0) || entry["hostId"] == HostID(1);
    EXPECT_EQ(entry.value("migrated", false), moved) << entry;
    EXPECT_EQ(entry.value("fsgroupId", int64_t(-1)), moved ? int64_t(data.st_gid) : -1) << entry;
    // Everything init recorded stays as it was.
    entry.erase("migrated");
    entry.erase("fsgroupId");
    json was = before["nodeinfos"][n];
    was.erase("migrated");
    was.erase("fsgroupId");
    EXPECT_EQ(entry, was);
  }
  json rest_after = after, rest_before = before;
  rest_after.erase("nodeinfos");
  rest_before.erase("nodeinfos");
  EXPECT_EQ(rest_after, rest_before);
}

TEST_F(ImportAdd, ObjectsReadBackWithKubectl) {
  CreateHosts();
  ASSERT_EQ(Init().status, 0);
  ProcessResult r = Add(0);
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  std::string claim = "server-data-testcluster-dc1-rack1-sts-0";
  // The data root: the folder above the data directory, mounted where the
  // server keeps its data in the pod.
  std::string data_dir = hosts_[0] + "/var/lib/cassandra";

  json pv = world_->KubectlJson({"get", "pv", "pvc-" + claim});
  struct Case {
    const char* path;
    json want;
  };
  std::vector<Case> pv_cases = {
      {"/metadata/annotations", {{"pv.kubernetes.io/provisioned-by", "openebs.io/local"}}},
      {"/spec/capacity", {{"storage", "5Gi"}}},
      {"/spec/accessModes", {"ReadWriteOnce"}},
      {"/spec/storageClassName", "default"},
      {"/spec/local", {{"path", data_dir}}},
      {"/spec/persistentVolumeReclaimPolicy", "Retain"},
      {"/spec/volumeMode", "Filesystem"},
      {"/spec/nodeAffinity/required/nodeSelectorTerms",
       json::array({{{"matchExpressions",
                      json::array({{{"key", "kubernetes.io/hostname"}, {"operator", "In"}, {"values", {KubeNodeName(0)}}}})}}})},
  };
  for (const auto& c : pv_cases) EXPECT_EQ(pv.value(json::json_pointer(c.path), json()).dump(), c.want.dump()) << "pv " << c.path;
  EXPECT_FALSE(pv["metadata"].contains("labels"));

  json pvc = world_->KubectlJson({"get", "pvc", claim, "-n", kNs});
  std::vector<Case> pvc_cases = {
      {"/metadata/annotations",
       {{"pv.kubernetes.io/provisioned-by", "openebs.io/local"}, {"volume.kubernetes.io/selected-node", KubeNodeName(0)}}},
      {"/spec/accessModes", {"ReadWriteOnce"}},
      {"/spec/resources/requests", {{"storage", "5Gi"}}},
      {"/spec/storageClassName", "default"},
      {"/spec/volumeMode", "Filesystem"},
      {"/spec/volumeName", "pvc-" + claim},
  };
  for (const auto& c : pvc_cases) EXPECT_EQ(pvc.value(json::json_pointer(c.path), json()).dump(), c.want.dump()) << "pvc " << c.path;

  json pod = world_->KubectlJson({"get", "pod", PodName(0), "-n", kNs});
  std::vector<Case> pod_cases = {
      {"/metadata/generateName", "testcluster-dc1-rack1-sts-"},
      {"/metadata/labels/app.kubernetes.io~1created-by", "lumadm"},
      {"/metadata/labels/cassandra.vantrel.com~1seed-node", "true"},
      {"/metadata/labels/statefulset.kubernetes.io~1pod-name", PodName(0)},
      {"/spec/hostNetwork", true},
      {"/spec/dnsPolicy", "ClusterFirstWithHostNet"},
      {"/spec/hostname", PodName(0)},
      {"/spec/subdomain", "testcluster-dc1-all-pods-service"},
      {"/spec/nodeName", KubeNodeName(0)},
      {"/spec/terminationGracePeriodSeconds", 120},
      {"/spec/volumes",
       json::parse(R"([{"name":"server-data","persistentVolumeClaim":{"claimName":")" + claim +
                   R"("}},{"name":"vector-lib","emptyDir":{}},{"name":"server-config","emptyDir":{}},{"name":"server-logs","emptyDir":{}}])")},
      {"/spec/initContainers/0/image", "lumidor/config-builder:1.0.8"},
      {"/spec/containers/0/image", "lumidor/kelva-mgmt-api:6.8.25"},
      {"/spec/containers/1/image", "lumidor/system-logger:v1.19.0"},
      {"/spec/containers/0/ports/8", {{"name", "internode-msg"}, {"containerPort", 8609}}},
  };
  for (const auto& c : pod_cases) EXPECT_EQ(pod.value(json::json_pointer(c.path), json()).dump(), c.want.dump()) << "pod " << c.path;
  std::string doc = pod.value(json::json_pointer("/spec/initContainers/0/env/6/value"), "");
  EXPECT_THAT(doc, HasSubstr(R"("cluster-info":{"name":"Test Cluster","seeds":"testcluster-seed-service,testcluster-dc1-additional-seed-service"})"));
}

TEST_F(ImportAdd, Refusals) {
  CreateHosts({{1, {{"nodetool drain", {{"exit", 1}, {"stderr", "error: drain failed\n"}}}}}});
  ASSERT_EQ(Init().status, 0);
  const std::string failed = "  ERROR   Failed to migrate local Cassandra node to Kubernetes: ";

  // A failing drain: stopdaemon is not run.
  ProcessResult drain = Add(1);
  EXPECT_EQ(drain.status, 1);
  EXPECT_TRUE(Ran(1, "nodetool", "drain"));
  EXPECT_FALSE(Ran(1, "nodetool", "stopdaemon"));
  EXPECT_THAT(StatusLines(drain.out).back(), HasSubstr(failed + "unable to execute nodetool")) << drain.out;

  // Host 1 moves; then its database goes down and host 3 may not go on.
  ASSERT_EQ(Add(0).status, 0);
  RestartHost(0);
  AwaitNotReady(PodName(0));
  ProcessResult down = Add(2);
  EXPECT_EQ(down.status, 1);
  std::vector<std::string> lines = StatusLines(down.out);
  EXPECT_TRUE(InOrder(lines, {"  ERROR   Unable to continue migration, there are 1 KELVA nodes down. Start them before continuing.",
                              failed + "some nodes are down"}))
      << down.out;
  EXPECT_FALSE(Ran(2, "nodetool", "drain"));
  EXPECT_THAT(down.err, Not(HasSubstr("Error:")));  // errors are silenced: only the status lines

  // Already migrated (marked by hand): nothing is run on the host, no group stored.
  ProcessResult patch = world_->Kubectl({"patch", "clusterconfigs.vantrel.com", "cluster-migrate-config", "-n", kNs,
                                         "--type=json", "-p",
                                         R"([{"op":"replace","path":"/spec/nodeinfos/2/migrated","value":true}])"});
  ASSERT_EQ(patch.status, 0) << patch.err;
  ProcessResult again = Add(2);
  EXPECT_EQ(again.status, 1);
  EXPECT_TRUE(InOrder(StatusLines(again.out), {"  ERROR   This node has been marked as migrated already", failed + "node already migrated"}))
      << again.out;
  EXPECT_FALSE(NodeEntry(2).contains("fsgroupId"));

  // A host the record does not know.
  json stranger = description_;
  stranger["nodes"][0]["host_id"] = "00000000-0000-0000-0000-00000000beef";
  std::string host = world_->CreateHost(stranger, 0);
  ProcessResult unknown = world_->Lumadm(host, {"import", "add", "-n", kNs});
  EXPECT_EQ(unknown.status, 1);
  EXPECT_EQ(StatusLines(unknown.out).back(), failed + "this node was not part of the init process");
}

TEST_F(ImportAdd, DebugShowsEachStepButNoPassword) {
  description_["credentials"] = {{"username", "dbadmin"}, {"password", "db-test-pw"}};
  CreateHosts();
  ProcessResult init = world_->Lumadm(hosts_[0], {"import", "init", "-n", kNs, "--username", "dbadmin", "--password", "db-test-pw"});
  ASSERT_EQ(init.status, 0) << init.out << init.err;
  ProcessResult r = Add(0, {"--debug"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  for (const std::string& want :
       {"DetectInstallation: Cassandra home: " + hosts_[0] + "/kelva", std::string("Getting node info"),
        "Nodetool parsing done, found hostId: " + HostID(0), std::string("This node matches ordinal 0"),
        "Labeling node " + KubeNodeName(0) + " with topology.kubernetes.io/zone: rack1",
        std::string("Executing nodetool from path: ")}) {
    EXPECT_THAT(r.err, HasSubstr(want));
  }
  EXPECT_THAT(r.out + r.err, Not(HasSubstr("db-test-pw")));

  // Without --debug: no debug records.
  ProcessResult quiet = Add(1);
  ASSERT_EQ(quiet.status, 0) << quiet.out << quiet.err;
  EXPECT_THAT(quiet.err, Not(HasSubstr("Getting node info")));
}

}  // namespace
}  // namespace lumadm::testing

namespace lumadm::testing {
namespace {

// Draining takes one replica away: with another node down or joining in this
// host's nodetool status, the run is refused naming it, before anything
// changes, and the host's database keeps serving.
TEST_F(ImportAdd, AnUnhealthyRingRefusesTheDrain) {
  CreateHosts();
  ASSERT_EQ(Init().status, 0);
  const std::string third = description_["nodes"][2]["address"];
  const std::string second = description_["nodes"][1]["address"];
  auto nothing_changed = [&](const ProcessResult& r, const std::string& named) {
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    bool found = false;
    for (const auto& line : StatusLines(r.out))
      found = found || (line.rfind("  ERROR   Unable to continue migration, other nodes are not Up and Normal", 0) == 0 &&
                        line.find(named) != std::string::npos);
    EXPECT_TRUE(found) << r.out;
    EXPECT_FALSE(Ran(0, "nodetool", "drain"));
    EXPECT_FALSE(NodeEntry(0).contains("fsgroupId")) << NodeEntry(0);
    EXPECT_EQ(world_->KubectlJson({"get", "pods", "-n", kNs})["items"].size(), 0u);
    EXPECT_EQ(world_->KubectlJson({"get", "pv"})["items"].size(), 0u);
    EXPECT_FALSE(world_->KubectlJson({"get", "node", KubeNodeName(0)})["metadata"]["labels"].contains(
        "topology.kubernetes.io/zone"));
  };

  // The third node's database is stopped, as the first host sees the ring.
  const std::string own = hosts_[0] + ".json";
  json d = json::parse(ReadFile(own));
  d["nodes"][2]["state"] = "DN";
  WriteFile(own, d.dump(2));
  nothing_changed(Add(0), third + " is DN (Down, Normal)");

  // It runs again, but the second node is joining.
  d["nodes"][2]["state"] = "UN";
  d["nodes"][1]["state"] = "UJ";
  WriteFile(own, d.dump(2));
  nothing_changed(Add(0), second + " is UJ (Up, Joining)");

  d["nodes"][1]["state"] = "UN";
  WriteFile(own, d.dump(2));
  ProcessResult healthy = Add(0);
  EXPECT_EQ(healthy.status, 0) << healthy.out << healthy.err;
}

// A host whose JMX needs a login: import add reads the password from each of
// its sources, never from a command line, and without it fails clearly
// before anything changes.
TEST_F(ImportAdd, JmxLoginFromEachSource) {
  description_["credentials"] = {{"username", "dbadmin"}, {"password", "db-test-pw"},
                                 {"jmx_username", "jmxadmin"}, {"jmx_password", "jmx-test-pw"}};
  CreateHosts();
  ProcessResult init = world_->Lumadm(hosts_[0], {"import", "init", "-n", kNs, "--username", "dbadmin", "--jmxusername",
                                                  "jmxadmin"},
                                      {"LUMADM_PASSWORD=db-test-pw", "LUMADM_JMX_PASSWORD=jmx-test-pw"}, "");
  ASSERT_EQ(init.status, 0) << init.out << init.err;
  const std::string tmp = world_->Dir() + "/tmp";
  std::filesystem::create_directories(tmp);

  ProcessResult without = world_->Lumadm(hosts_[0], {"import", "add", "-n", kNs}, {"TMPDIR=" + tmp}, "");
  EXPECT_EQ(without.status, 1);
  EXPECT_THAT(StatusLines(without.out).back(), HasSubstr("Authentication failed! Credentials required")) << without.out;
  EXPECT_FALSE(Ran(0, "nodetool", "drain"));
  ProcessResult wrong = world_->Lumadm(hosts_[0], {"import", "add", "-n", kNs, "--jmxusername", "jmxadmin"},
                                       {"TMPDIR=" + tmp, "LUMADM_JMX_PASSWORD=not-it"}, "");
  EXPECT_EQ(wrong.status, 1);
  EXPECT_THAT(StatusLines(wrong.out).back(), HasSubstr("Invalid username or password")) << wrong.out;
  ProcessResult no_password = world_->Lumadm(hosts_[0], {"import", "add", "-n", kNs, "--jmxusername", "jmxadmin"},
                                             {"TMPDIR=" + tmp}, "");
  EXPECT_EQ(no_password.status, 1);
  EXPECT_THAT(no_password.out, HasSubstr("  ERROR   --jmxusername needs the JMX password"));

  const std::string file = world_->Dir() + "/jmx-password";
  WriteFile(file, "jmx-test-pw\n");
  struct Source {
    const char* name;
    std::vector<std::string> flags, env;
    std::string input;
  } sources[] = {
      {"environment", {}, {"LUMADM_JMX_PASSWORD=jmx-test-pw"}, ""},
      {"file", {"--jmxpassword-file", file}, {}, ""},
      {"standard input", {"--jmxpassword-file", "-"}, {}, "jmx-test-pw"},
  };
  for (size_t i = 0; i < 3; ++i) {
    SCOPED_TRACE(sources[i].name);
    std::vector<std::string> args = {"import", "add", "-n", kNs, "--jmxusername", "jmxadmin"};
    args.insert(args.end(), sources[i].flags.begin(), sources[i].flags.end());
    std::vector<std::string> env = sources[i].env;
    env.push_back("TMPDIR=" + tmp);
    ProcessResult r = world_->Lumadm(hosts_[i], args, env, sources[i].input);
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_THAT(r.out + r.err, Not(HasSubstr("jmx-test-pw")));
    // A quiet success: the management API's expected 500 is no ERROR record.
    EXPECT_THAT(r.out + r.err, Not(HasSubstr("ERROR")));
    EXPECT_THAT(Joined(Tools(i, "nodetool")), HasSubstr("stopdaemon"));
    for (const auto& call : world_->ToolCalls(hosts_[i])) EXPECT_THAT(call.dump(), Not(HasSubstr("jmx-test-pw")));
  }
  // No credential file is left behind.
  EXPECT_TRUE(std::filesystem::is_empty(tmp));
}

}  // namespace
}  // namespace lumadm::testing

namespace lumadm::testing {
namespace {

// Every check that can refuse `import add` runs before the drain: a record
// that cannot name the node's objects, a Kubernetes node gone or readdressed,
// a pod, volume or claim under this node's names that is not its own. The
// host's database keeps serving and nothing is created.
// The modes of everything below a folder, by path.
std::map<std::string, unsigned> Modes(const std::string& root) {
  std::map<std::string, unsigned> out;
  for (const auto& e : std::filesystem::recursive_directory_iterator(root)) {
    struct stat st {};
    if (::lstat(e.path().c_str(), &st) == 0) out[e.path().string()] = st.st_mode;
  }
  return out;
}

// A dry run makes every read and check of a real run, sends the objects as
// server-side dry runs, and changes nothing: no object, record, label or
// lock, no drain or stop, no service change, no file mode.
TEST_F(ImportAdd, DryRunChangesNothing) {
  CreateHosts();
  ASSERT_EQ(Init().status, 0);
  kubesim::Server& server = world_->Server();
  const std::string data = hosts_[0] + "/var/lib/cassandra";
  const auto modes = Modes(data);
  const json record = *server.Get("vantrel.com/v1alpha1", "ClusterConfig", kNs, "cluster-migrate-config");
  const json kube_node = *server.Get("v1", "Node", "", KubeNodeName(0));
  const json lease = *server.Get("coordination.k8s.io/v1", "Lease", kNs, "migrator.k8ssandra.io");

  ProcessResult plan = Add(0, {"--dry-run"});
  ASSERT_EQ(plan.status, 0) << plan.out << plan.err;
  EXPECT_THAT(plan.out, HasSubstr("Dry run: nothing was changed. The real run would:"));
  EXPECT_THAT(plan.out, HasSubstr("drain and stop this host's database"));
  EXPECT_THAT(plan.out, HasSubstr("files and directories of the data folders that lack them"));
  EXPECT_THAT(plan.out, HasSubstr("disable the host's service kelva"));
  EXPECT_THAT(plan.out, HasSubstr("create Pod " + kNs + "/" + PodName(0) + " (accepted by the API server's dry run)"));
  // Every write of the real run is in the plan as a server-side dry run.
  EXPECT_THAT(plan.out, HasSubstr("update Node " + KubeNodeName(0) + " (accepted by the API server's dry run)"));
  EXPECT_THAT(plan.out, HasSubstr("update ClusterConfig " + kNs + "/cluster-migrate-config (accepted by the API "
                                  "server's dry run)"));
  ProcessResult objects = Add(0, {"--dry-run", "-o", "yaml"});
  ASSERT_EQ(objects.status, 0) << objects.out << objects.err;
  EXPECT_THAT(objects.out, HasSubstr("kind: PersistentVolume\n"));
  EXPECT_THAT(objects.out, HasSubstr("kind: PersistentVolumeClaim\n"));
  EXPECT_THAT(objects.out, HasSubstr("kind: Pod\n"));

  EXPECT_EQ(server.Get("vantrel.com/v1alpha1", "ClusterConfig", kNs, "cluster-migrate-config")->at("metadata"),
            record["metadata"]);
  EXPECT_EQ(server.Get("v1", "Node", "", KubeNodeName(0))->at("metadata").value("labels", json()),
            kube_node["metadata"].value("labels", json()));
  EXPECT_EQ(world_->KubectlJson({"get", "pv"})["items"].size(), 0u);
  EXPECT_EQ(world_->KubectlJson({"get", "pvc,pods", "-n", kNs})["items"].size(), 0u);
  EXPECT_EQ(server.Get("coordination.k8s.io/v1", "Lease", kNs, "migrator.k8ssandra.io")->at("spec"), lease["spec"]);
  EXPECT_FALSE(Ran(0, "nodetool", "drain"));
  EXPECT_FALSE(Ran(0, "nodetool", "stopdaemon"));
  EXPECT_TRUE(Tools(0, "sudo").empty());
  EXPECT_TRUE(Tools(0, "systemctl").empty());
  EXPECT_EQ(Modes(data), modes);

  // The real run then does what the plan said, with exactly the rights the
  // plan named.
  server.ClearRequests();
  ProcessResult moved = Add(0);
  EXPECT_EQ(moved.status, 0) << moved.out << moved.err;
  EXPECT_EQ(LumadmWrites(server.Requests()), PlannedRights(plan.out)) << plan.out;
  EXPECT_THAT(PlannedRights(plan.out), Contains("update nodes"));
}

// A rerun of import init after a node has moved keeps it moved: an add on
// that host then refuses, and never drains the database of its pod.
TEST_F(ImportAdd, ARerunOfInitKeepsWhatHasMoved) {
  CreateHosts();
  ASSERT_EQ(Init().status, 0);
  ASSERT_EQ(Add(0).status, 0);
  const json moved = NodeEntry(0);
  ASSERT_EQ(moved.value("migrated", false), true) << moved;

  // From a host whose database still runs on the host.
  ProcessResult again = world_->Lumadm(hosts_[1], {"import", "init", "-n", kNs});
  ASSERT_EQ(again.status, 0) << again.out << again.err;
  EXPECT_EQ(NodeEntry(0), moved);
  EXPECT_EQ(NodeEntry(1).value("migrated", true), false);

  size_t drains = Tools(0, "nodetool").size();
  ProcessResult add = Add(0);
  EXPECT_EQ(add.status, 1) << add.out;
  EXPECT_THAT(StatusLines(add.out).back(), HasSubstr("node already migrated")) << add.out;
  for (size_t k = drains; k < Tools(0, "nodetool").size(); ++k) {
    EXPECT_THAT(Tools(0, "nodetool")[k], Not(HasSubstr("drain")));
    EXPECT_THAT(Tools(0, "nodetool")[k], Not(HasSubstr("stopdaemon")));
  }
  EXPECT_EQ(world_->KubectlJson({"get", "pods", "-n", kNs})["items"].size(), 1u);
}

// A node marked moved whose pod runs, with the host's service still enabled
// (a run stopped between the mark and the disable, by an older release or a
// failed sudo): the rerun disables it, so the host's database cannot start
// on the pod's data at the next boot. A mark without a pod leaves the host
// alone.
TEST_F(ImportAdd, ARerunOnAMovedNodeFinishesTheDisable) {
  CreateHosts({{0, {{"sudo", {{"exit", 1}, {"stderr", "sudo: a password is required\n"}}}}}});
  ASSERT_EQ(Init().status, 0);
  ProcessResult first = Add(0);
  ASSERT_EQ(first.status, 0) << first.out;
  EXPECT_THAT(StatusLines(first.out), Contains(kReminder));
  auto enabled = [&] {
    ProcessResult r = RunProcess({BinaryPath("sim/host/simhost"), "state", "--root", hosts_[0]}, {});
    return r.out.find("kelva") == std::string::npos;
  };
  ASSERT_TRUE(enabled());

  // sudo works again.
  json d = json::parse(ReadFile(hosts_[0] + ".json"));
  d["faults"] = json::object();
  WriteFile(hosts_[0] + ".json", d.dump(2));
  ProcessResult rerun = Add(0);
  EXPECT_EQ(rerun.status, 1);
  EXPECT_TRUE(InOrder(StatusLines(rerun.out),
                      {" INFO  The pod " + PodName(0) + " runs this node, but the host's service kelva is still "
                       "enabled: disabling it",
                       "  ERROR   This node has been marked as migrated already"}))
      << rerun.out;
  EXPECT_FALSE(enabled());
}

// import start never starts a pod's database while something already
// answers where it would listen: the host's own database, started by a
// service left enabled, would share the node's data with it.
TEST_F(ImportAdd, StartRefusesAPodWhoseNodeAddressAnswers) {
  CreateHosts();
  ASSERT_EQ(Init().status, 0);
  ASSERT_EQ(Add(0).status, 0);
  RestartHost(0);
  AwaitNotReady(PodName(0));
  const std::string address = description_["nodes"][0]["address"];
  // What the host's database would do: listen on the storage port.
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  int one = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(7000);
  inet_pton(AF_INET, address.c_str(), &sa.sin_addr);
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0) << strerror(errno);
  ASSERT_EQ(listen(fd, 4), 0);
  ProcessResult refused = Start();
  EXPECT_EQ(refused.status, 1) << refused.out;
  EXPECT_THAT(refused.out, HasSubstr("Not starting pod " + PodName(0) + ": something already answers on " + address +
                                     ":7000"))
      << refused.out;
  EXPECT_EQ(Starts(PodName(0)), 1);  // only the add's own start
  close(fd);

  ProcessResult started = Start();
  EXPECT_EQ(started.status, 0) << started.out << started.err;
  EXPECT_EQ(Starts(PodName(0)), 2);
}

TEST_F(ImportAdd, RefusedBeforeTheDrain) {
  CreateHosts();
  ASSERT_EQ(Init().status, 0);
  kubesim::Server& server = world_->Server();
  const json record = *server.Get("vantrel.com/v1alpha1", "ClusterConfig", kNs, "cluster-migrate-config");
  const json kube_node = *server.Get("v1", "Node", "", KubeNodeName(0));
  const json other_node = *server.Get("v1", "Node", "", KubeNodeName(1));
  const std::string claim = "server-data-testcluster-dc1-rack1-sts-0";
  auto put = [&](json object) {
    object["metadata"].erase("resourceVersion");
    ASSERT_TRUE(server.Put(object));
  };
  auto edit_record = [&](const std::function<void(json&)>& change) {
    json r = record;
    change(r["spec"]);
    put(r);
  };
  json foreign_pod = {{"apiVersion", "v1"},
                      {"kind", "Pod"},
                      {"metadata",
                       {{"name", PodName(0)},
                        {"namespace", kNs},
                        {"labels",
                         {{"cassandra.vantrel.com/cluster", "TestCluster"},
                          {"cassandra.vantrel.com/datacenter", "dc1"},
                          {"cassandra.vantrel.com/rack", "rack1"}}}}},
                      {"spec", {{"nodeName", KubeNodeName(1)}, {"containers", {{{"name", "app"}, {"image", "busybox"}}}}}}};
  json foreign_pv = {{"apiVersion", "v1"},
                     {"kind", "PersistentVolume"},
                     {"metadata", {{"name", "pvc-" + claim}}},
                     {"spec",
                      {{"capacity", {{"storage", "5Gi"}}},
                       {"accessModes", {"ReadWriteOnce"}},
                       {"storageClassName", "fast"},
                       {"local", {{"path", "/srv/other"}}},
                       {"nodeAffinity",
                        {{"required",
                          {{"nodeSelectorTerms",
                            {{{"matchExpressions",
                               {{{"key", "kubernetes.io/hostname"}, {"operator", "In"}, {"values", {KubeNodeName(1)}}}}}}}}}}}}}}};
  const json image_config = *server.Get("v1", "ConfigMap", "lumidor", "lumidor-cass-operator-manager-config");
  struct Case {
    const char* name;
    std::function<void()> arrange, restore;
    std::string error;
  };
  const Case cases[] = {
      // The API server itself refuses the pod (its server-side dry run):
      // a registry override that makes an image reference with a blank.
      {"a pod the API server refuses",
       [&] {
         json cm = image_config;
         std::string text = cm["data"]["image_config.yaml"];
         cm["data"]["image_config.yaml"] = text + "\nimageRegistry: \" registry.example.com\"\n";
         put(cm);
       },
       [&] { put(image_config); }, "must not have leading or trailing whitespace"},
      // Found missing with the database stopped, a right would leave it so.
      {"a right the user lacks", [&] { server.DenyAccess("update nodes"); }, [&] { server.AllowAccess("update nodes"); },
       "import add needs rights this user does not have: update nodes"},
      {"empty rack", [&] { edit_record([](json& s) { s["nodeinfos"][0]["rack"] = ""; }); }, [&] { put(record); },
       "the node's rack is empty"},
      {"no datacenter", [&] { edit_record([](json& s) { s.erase("datacenter"); }); }, [&] { put(record); },
       "spec.datacenter is empty"},
      {"an ordinal that is no number", [&] { edit_record([](json& s) { s["nodeinfos"][0]["ordinal"] = "x"; }); },
       [&] { put(record); }, "the node's ordinal \"x\" is not a number"},
      {"the Kubernetes node is gone", [&] { ASSERT_TRUE(server.Delete("v1", "Node", "", KubeNodeName(0))); },
       [&] { put(kube_node); }, "the Kubernetes node " + KubeNodeName(0) + " recorded for"},
      {"the Kubernetes node has another address",
       [&] {
         json n = kube_node;
         n["status"]["addresses"][0]["address"] = "10.9.9.9";
         put(n);
       },
       [&] { put(kube_node); }, "has the internal IP 10.9.9.9"},
      // The volumes are pinned by the Node's hostname label: without one the
      // pod could never mount them.
      {"the Kubernetes node has no hostname label",
       [&] {
         json n = kube_node;
         n["metadata"]["labels"].erase("kubernetes.io/hostname");
         put(n);
       },
       [&] { put(kube_node); },
       "the Kubernetes node " + KubeNodeName(0) + " has no \"kubernetes.io/hostname\" label"},
      // Any node of the datacenter: the commit's StatefulSets place pods on
      // all of them, and this node's pod is refused on a NoExecute taint.
      {"a Kubernetes node of the datacenter with a taint the pods do not tolerate",
       [&] {
         json n = other_node;
         n["spec"]["taints"] = json::array({{{"key", "dedicated"}, {"value", "web"}, {"effect", "NoSchedule"}}});
         put(n);
       },
       [&] { put(other_node); },
       "the Kubernetes node " + KubeNodeName(1) + " of the datacenter has the taint dedicated=web:NoSchedule"},
      {"a pod of this node's name on another node", [&] { ASSERT_TRUE(server.Create(foreign_pod)); },
       [&] { ASSERT_TRUE(server.Delete("v1", "Pod", kNs, PodName(0))); },
       "pod " + PodName(0) + " exists and is not this node's: its spec.nodeName is \"" + KubeNodeName(1) + "\""},
      {"a volume of this node's name: another folder, node and class", [&] { ASSERT_TRUE(server.Create(foreign_pv)); },
       [&] { ASSERT_TRUE(server.Delete("v1", "PersistentVolume", "", "pvc-" + claim)); },
       "PersistentVolume \"pvc-" + claim + "\" exists and is not this node's: its spec.local.path is \"/srv/other\""},
      // Whatever its name, nothing else may hold the node's data folders:
      // its pod's database would share their files with another.
      {"a volume of another name on this node's data folder",
       [&] {
         json pv = foreign_pv;
         pv["metadata"]["name"] = "hand-made";
         pv["spec"]["local"]["path"] = hosts_[0] + "/var/lib/cassandra";
         pv["spec"]["nodeAffinity"]["required"]["nodeSelectorTerms"][0]["matchExpressions"][0]["values"] =
             json::array({KubeNodeName(0)});
         ASSERT_TRUE(server.Create(pv));
       },
       [&] { ASSERT_TRUE(server.Delete("v1", "PersistentVolume", "", "hand-made")); },
       "the PersistentVolume hand-made already holds this node's data folder " + hosts_[0] + "/var/lib/cassandra"},
      {"a pod of another name with a host folder inside the data folder",
       [&] {
         json pod = foreign_pod;
         pod["metadata"]["name"] = "debug";
         pod["metadata"].erase("labels");
         pod["spec"]["nodeName"] = KubeNodeName(0);
         pod["spec"]["volumes"] = {{{"name", "d"}, {"hostPath", {{"path", hosts_[0] + "/var/lib/cassandra/data/"}}}}};
         ASSERT_TRUE(server.Create(pod));
       },
       [&] { ASSERT_TRUE(server.Delete("v1", "Pod", kNs, "debug")); },
       "the pod debug already holds this node's data folder"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.arrange();
    ProcessResult r = Add(0);
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    EXPECT_THAT(StatusLines(r.out).back(), HasSubstr(c.error)) << r.out;
    EXPECT_FALSE(Ran(0, "nodetool", "drain"));
    EXPECT_EQ(world_->KubectlJson({"get", "pvc", "-n", kNs})["items"].size(), 0u);
    // A dry run is refused the same way.
    ProcessResult dry = Add(0, {"--dry-run"});
    EXPECT_EQ(dry.status, 1) << dry.out << dry.err;
    EXPECT_THAT(StatusLines(dry.out).back(), HasSubstr(c.error)) << dry.out;
    c.restore();
  }
  // Nothing was in the way after all: the node moves.
  ProcessResult moved = Add(0);
  EXPECT_EQ(moved.status, 0) << moved.out << moved.err;
  EXPECT_EQ(world_->KubectlJson({"get", "pv", "pvc-" + claim})["spec"]["local"]["path"],
            hosts_[0] + "/var/lib/cassandra");
}

}  // namespace
}  // namespace lumadm::testing
