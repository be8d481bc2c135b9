// `import add` and `import start` against an API server that misbehaves at
// each step: reading the record, checking the pods already moved, labelling
// the node, creating the volumes and the pod, restarting a pod's database.
// Each run must end clearly; once the server is healthy (and, where `add` had
// already stopped the host's database, once that database runs again) a
// rerun must leave what an undisturbed run leaves.
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "faults.h"

namespace lumadm::testing {
namespace {

using nlohmann::json;

const std::string kNs = "import1";

// A world with one host whose node `import init` has recorded. A world of its
// own per run, as a moved node keeps its host's addresses and Kubernetes node.
struct Site {
  std::unique_ptr<World> world;
  std::string prefix;  // the host's loopback address prefix
  std::string host;

  static Site Prepare() {
    kubesim::Options o;
    o.nodes = true;
    Site s{World::Start(o), LoopbackPrefix(), ""};
    s.host = s.world->CreateHosts(LoopbackCluster(s.prefix, 1, 1)).at(0);
    ProcessResult init = s.world->Lumadm(s.host, {"import", "init", "-n", kNs});
    if (init.status != 0) throw std::runtime_error("import init: " + init.out + init.err);
    return s;
  }

  ProcessResult Add(const std::vector<std::string>& flags = {}) {
    std::vector<std::string> args = {"import", "add", "-n", kNs};
    args.insert(args.end(), flags.begin(), flags.end());
    return world->Lumadm(host, args);
  }

  // What an add leaves in Kubernetes, with this world's folder and addresses
  // written as placeholders so two worlds compare.
  std::string Stored() {
    json out = json::object();
    for (const char* kind : {"pods", "persistentvolumeclaims"}) {
      json items = json::array();
      for (const auto& item : world->KubectlJson({"get", kind, "-n", kNs}).value("items", json::array()))
        items.push_back(Strip(item));
      out[kind] = items;
    }
    json volumes = json::array();
    for (json item : world->KubectlJson({"get", "persistentvolumes"}).value("items", json::array())) {
      // The claim's bookkeeping, which differs between any two servers.
      if (item["spec"].contains("claimRef")) {
        item["spec"]["claimRef"].erase("resourceVersion");
        item["spec"]["claimRef"].erase("uid");
      }
      volumes.push_back(Strip(item));
    }
    out["persistentvolumes"] = volumes;
    out["record"] = world->KubectlJson({"get", "clusterconfigs.vantrel.com", "cluster-migrate-config", "-n", kNs})
                        .value("spec", json::object());
    out["zone"] = world->KubectlJson({"get", "node", KubeNodeName(0)})["metadata"]["labels"].value(
        "topology.kubernetes.io/zone", "");
    std::string text = out.dump(2);
    for (const std::string& from : {world->Dir(), prefix})
      for (auto at = text.find(from); at != std::string::npos; at = text.find(from)) text.replace(at, from.size(), "<>");
    return text;
  }
};

TEST(AddFaults, ImportAddEndsClearlyAndARerunConverges) {
  std::string want;
  {
    Site undisturbed = Site::Prepare();
    ProcessResult r = undisturbed.Add();
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    want = undisturbed.Stored();
    ASSERT_THAT(want, ::testing::HasSubstr("\"migrated\": true")) << want;
  }

  const std::string record = "/apis/vantrel.com/v1alpha1/namespaces/NS/clusterconfigs/cluster-migrate-config";
  const std::string pods = "/api/v1/namespaces/NS/pods";
  // What the administrator does after the failed run.
  enum class Then { kNothing, kStartTheDatabaseAndRerun, kMarkTheNodeByHand };
  const std::pair<Case, Then> cases[] = {
      // Before the host's database is stopped.
      {{"429 reading the record", {.method = "GET", .path = record, .times = 2, .code = 429,
                                   .reason = "TooManyRequests", .message = "slow down", .retry_after = 1},
        {}, ""},
       Then::kNothing},
      {{"wrongly typed list of the pods already moved",
        {.method = "GET", .path = pods, .raw_body = R"({"kind":"PodList","items":[{"metadata":5}]})",
         .content_type = "application/json"},
        {}, "\"metadata\" is a number, not an object"},
       Then::kStartTheDatabaseAndRerun},
      // After it: the rerun needs the database running again.
      {{"slow node read past --request-timeout", {.method = "GET", .path = "/api/v1/nodes/kn-1", .delay_ms = 8000},
        {"--request-timeout", "2s"}, "timed out"},
       Then::kStartTheDatabaseAndRerun},
      {{"reset while creating a volume", {.method = "POST", .path = "/api/v1/persistentvolumes", .cut = "abort"},
        {}, "Post \""},
       Then::kStartTheDatabaseAndRerun},
      {{"500 creating the pod", {.method = "POST", .path = pods, .code = 500}, {}, "injected fault"},
       Then::kStartTheDatabaseAndRerun},
      // The kubelet writes the Node's and the pod's status all the time: a
      // label update that meets a conflict is read and written again.
      {{"one 409 labelling the Kubernetes node with its rack",
        {.method = "PUT", .path = "/api/v1/nodes/kn-1", .code = 409, .reason = "Conflict",
         .message = "the object has been modified"},
        {}, ""},
       Then::kNothing},
      {{"one 409 labelling the pod Started",
        {.method = "PUT", .path = pods + "/.*", .code = 409, .reason = "Conflict",
         .message = "the object has been modified"},
        {}, ""},
       Then::kNothing},
      // The node runs in its pod but is not marked: a rerun would meet the
      // pod, and the host's database must stay stopped, as the pod now runs
      // on its data. Marking the node by hand leaves what a whole run leaves.
      {{"endless 409 marking the node migrated", {.method = "PUT", .path = record, .times = 0, .code = 409,
                                                  .reason = "Conflict", .message = "the object has been modified"},
        {}, "it kept changing while being stored: the object has been modified"},
       Then::kMarkTheNodeByHand},
  };
  for (const auto& [c, then] : cases) {
    SCOPED_TRACE(c.name);
    Site site = Site::Prepare();
    site.world->Server().AddFault(Rule(c.fault, kNs));
    ExpectOutcome(c, site.Add(c.flags), Reported::kAsStatusLine);
    site.world->Server().ClearFaults();
    if (then == Then::kStartTheDatabaseAndRerun) {
      // A no-op when the run failed before stopping it.
      ProcessResult start = RunProcess({BinaryPath("sim/host/simhost"), "start", "--root", site.host}, {});
      ASSERT_EQ(start.status, 0) << start.err;
      ProcessResult rerun = site.Add();
      ASSERT_EQ(rerun.status, 0) << rerun.out << rerun.err;
    } else if (then == Then::kMarkTheNodeByHand) {
      ProcessResult mark = site.world->Kubectl({"patch", "clusterconfigs.vantrel.com", "cluster-migrate-config", "-n",
                                                kNs, "--type=json", "-p",
                                                R"([{"op":"add","path":"/spec/nodeinfos/0/migrated","value":true}])"});
      ASSERT_EQ(mark.status, 0) << mark.err;
    }
    EXPECT_EQ(site.Stored(), want);
  }
}

// A host restart stops the database of its pod; `import start` must bring it
// back whatever the server does meanwhile, at worst after a rerun.
TEST(StartFaults, ImportStartEndsClearlyAndARerunConverges) {
  Site site = Site::Prepare();
  ProcessResult added = site.Add();
  ASSERT_EQ(added.status, 0) << added.out << added.err;
  const std::string pod = "testcluster-dc1-rack1-sts-0";
  auto ready = [&] {
    json p = site.world->KubectlJson({"get", "pod", pod, "-n", kNs});
    return p["status"]["containerStatuses"][0]["ready"] == true &&
           p["metadata"]["labels"].value("cassandra.vantrel.com/node-state", "") == "Started";
  };
  auto restart_host = [&](int n) {
    ProcessResult r = site.world->Kubectl(
        {"annotate", "--overwrite", "node", KubeNodeName(0), "kubesim/restarts=" + std::to_string(n)});
    ASSERT_EQ(r.status, 0) << r.err;
    for (int t = 0; t < 100 && ready(); ++t) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    ASSERT_FALSE(ready()) << pod << " stays ready after the host restart";
  };
  auto start = [&](const std::vector<std::string>& flags) {
    std::vector<std::string> args = {"import", "start", "-n", kNs};
    args.insert(args.end(), flags.begin(), flags.end());
    return site.world->Lumadm(site.host, args);
  };

  const std::string record = "/apis/vantrel.com/v1alpha1/namespaces/NS/clusterconfigs/cluster-migrate-config";
  const std::string pods = "/api/v1/namespaces/NS/pods";
  const Case cases[] = {
      {"429 reading the record", {.method = "GET", .path = record, .times = 2, .code = 429,
                                  .reason = "TooManyRequests", .message = "slow down", .retry_after = 1},
       {}, ""},
      {"wrongly typed list of the pods", {.method = "GET", .path = pods, .raw_body = R"({"items":[{"metadata":[]}]})",
                                          .content_type = "application/json"},
       {}, "\"metadata\" is an array, not an object"},
      {"slow pod list past --request-timeout", {.method = "GET", .path = pods, .delay_ms = 8000},
       {"--request-timeout", "2s"}, "timed out"},
      {"non-JSON pod read while waiting", {.method = "GET", .path = pods + "/" + pod, .times = 0,
                                           .raw_body = "<html>bad gateway</html>"},
       {}, "JSON"},
      {"500 marking the pod started", {.method = "PUT", .path = pods + "/" + pod, .code = 500}, {}, "injected fault"},
  };
  int restarts = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_NO_FATAL_FAILURE(restart_host(++restarts));
    site.world->Server().AddFault(Rule(c.fault, kNs));
    ExpectOutcome(c, start(c.flags));
    site.world->Server().ClearFaults();
    if (!c.error.empty()) {
      ProcessResult rerun = start({});
      ASSERT_EQ(rerun.status, 0) << rerun.out << rerun.err;
    }
    for (int t = 0; t < 50 && !ready(); ++t) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_TRUE(ready()) << pod << " is not back";
  }
}

}  // namespace
}  // namespace lumadm::testing
