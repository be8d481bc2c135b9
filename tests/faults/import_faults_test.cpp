// `import add` and `import start` against an API server that misbehaves at
// each step, and `import add` stopped at each step at which a run can stop:
// reading the record, checking the pods already moved, after the drain,
// after the stop, labelling the node, creating the volumes and the pod,
// starting the pod, labelling it, marking the node. Each run must end
// clearly; once the server (and the host's tools) are healthy a plain rerun,
// with the host's database left as the failed run left it, must leave what
// an undisturbed run leaves, never start the host's database again and never
// drain or stop the database that runs in the pod.
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "faults.h"
#include "site.h"

namespace lumadm::testing {
namespace {

using nlohmann::json;

TEST(AddFaults, ImportAddStoppedAtEachStepIsFinishedByAPlainRerun) {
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
  const std::string node = "/api/v1/nodes/kn-1";
  const json conflict = json::object();
  struct Row {
    Case c;
    json host_faults = json::object();  // the host's tools' faults during the failed run
    std::string mgmt;                    // the pod's management API during the failed run
  };
  const std::string lease = "/apis/coordination.k8s.io/v1/namespaces/NS/leases/migrator.k8ssandra.io";
  const Row rows[] = {
      // Before the host's database is stopped.
      // The Lease taken, then every renewal refused: whether the background
      // election has given up yet or not, the fence before the drain fails.
      {{"the migrator lock's renewals refused after it was taken",
        {.method = "PUT", .path = lease, .nth = 2, .times = 0, .code = 500},
        {}, "); the drain of this host's database not started"}},
      // A user who may not update the Node: refused by the dry run of the
      // label, before the drain.
      {{"403 on the dry run of the Node's label",
        {.method = "PUT", .path = node, .code = 403, .reason = "Forbidden",
         .message = "nodes \"kn-1\" is forbidden: User \"u\" cannot update resource \"nodes\""},
        {}, "The API server refuses an update this run would make: Node kn-1: nodes \"kn-1\" is forbidden"}},
      {{"429 reading the record", {.method = "GET", .path = record, .times = 2, .code = 429,
                                   .reason = "TooManyRequests", .message = "slow down", .retry_after = 1},
        {}, ""}},
      {{"wrongly typed list of the pods already moved",
        {.method = "GET", .path = pods, .raw_body = R"({"kind":"PodList","items":[{"metadata":5}]})",
         .content_type = "application/json"},
        {}, "\"metadata\" is a number, not an object"}},
      // After the drain: the host's database is drained but runs.
      {{"stopdaemon fails after the drain", {}, {}, "stopdaemon refused"},
       {{"nodetool stopdaemon", {{"exit", 1}, {"stderr", "error: stopdaemon refused\n"}}}}},
      // After the stop: no database answers on the host any more.
      // The Node is read to check it, then for the dry run of its label
      // before the drain, then for the label itself.
      {{"slow node read past --request-timeout", {.method = "GET", .path = node, .nth = 3, .delay_ms = 8000},
        {"--request-timeout", "2s"}, "timed out"}},
      {{"500 labelling the Kubernetes node", {.method = "PUT", .path = node, .nth = 2, .code = 500}, {},
        "injected fault"}},
      // The kubelet writes the Node's and the pod's status all the time: a
      // label update that meets a conflict is read and written again.
      {{"one 409 labelling the Kubernetes node with its rack",
        {.method = "PUT", .path = node, .nth = 2, .code = 409, .reason = "Conflict",
         .message = "the object has been modified"},
        {}, ""}},
      // Amid and after the volumes.
      {{"reset while creating a volume", {.method = "POST", .path = "/api/v1/persistentvolumes", .cut = "abort"},
        {}, "Post \""}},
      {{"500 creating the pod", {.method = "POST", .path = pods, .code = 500}, {}, "injected fault"}},
      // After the pod: its database waits for a start.
      {{"the pod's management API refuses the start", {}, {}, "incorrect status code of 500"}, {}, R"({"start":"fail"})"},
      // After the start: the pod's database runs, and the host's nodetool
      // reaches it over the host network.
      {{"500 labelling the pod Started", {.method = "PUT", .path = pods + "/.*", .code = 500}, {}, "injected fault"}},
      {{"one 409 labelling the pod Started",
        {.method = "PUT", .path = pods + "/.*", .code = 409, .reason = "Conflict",
         .message = "the object has been modified"},
        {}, ""}},
      // After the "Started" label, before the node is marked (the first
      // store, the group, and the mark's dry run before the drain went
      // through).
      {{"endless 409 marking the node migrated", {.method = "PUT", .path = record, .nth = 3, .times = 0, .code = 409,
                                                  .reason = "Conflict", .message = "the object has been modified"},
        {}, "it kept changing while being stored: the object has been modified"}},
  };
  for (const Row& row : rows) {
    const Case& c = row.c;
    SCOPED_TRACE(c.name);
    Site site = Site::Prepare();
    if (!c.fault.path.empty()) site.world->Server().AddFault(Rule(c.fault, kNs));
    if (!row.host_faults.empty()) site.SetHostFaults(row.host_faults);
    if (!row.mgmt.empty()) site.SetMgmtApi(row.mgmt);
    ExpectOutcome(c, site.Add(c.flags), Reported::kAsStatusLine);
    site.world->Server().ClearFaults();
    if (!row.host_faults.empty()) site.SetHostFaults(json::object());
    if (!row.mgmt.empty()) site.SetMgmtApi("");
    if (!c.error.empty()) {
      ProcessResult rerun = site.Add();
      ASSERT_EQ(rerun.status, 0) << rerun.out << rerun.err;
      EXPECT_THAT(rerun.out, ::testing::Not(::testing::HasSubstr(" ERROR "))) << rerun.out;
    }
    EXPECT_EQ(site.Stored(), want);
    EXPECT_FALSE(site.HostDatabaseRuns());
    // The host's database was stopped once, and nothing ever drained or
    // stopped the database of the pod.
    int stops = 0;
    for (const json& call : site.world->ToolCalls(site.host)) {
      if (call.value("tool", "") != "nodetool") continue;
      const json args = call.value("args", json::array());
      const bool drain_or_stop = std::find(args.begin(), args.end(), "drain") != args.end() ||
                                 std::find(args.begin(), args.end(), "stopdaemon") != args.end();
      if (!drain_or_stop) continue;
      EXPECT_NE(call.value("reached", ""), "pod") << call.dump();
      stops += std::find(args.begin(), args.end(), "stopdaemon") != args.end() && call.value("reached", "") == "host";
    }
    EXPECT_GE(stops, 1);
  }
}

// `import rollback` stopped at each step at which it can stop: deleting the
// pod, its claims, its volumes, starting the host's service, marking the
// node. A plain rerun must finish the way back and leave what an
// undisturbed rollback leaves: the host's database running under its
// enabled service, nothing of the node in Kubernetes, the node not marked.
TEST(RollbackFaults, StoppedAtEachStepIsFinishedByAPlainRerun) {
  auto moved_site = [] {
    Site site = Site::Prepare();
    ProcessResult added = site.Add();
    if (added.status != 0) throw std::runtime_error("import add: " + added.out + added.err);
    return site;
  };
  auto host_service_enabled = [](Site& site) {
    ProcessResult r = RunProcess({BinaryPath("sim/host/simhost"), "state", "--root", site.host}, {});
    return r.status == 0 && r.out.find("kelva") == std::string::npos;
  };
  std::string want;
  {
    Site undisturbed = moved_site();
    ProcessResult r = undisturbed.Rollback();
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    want = undisturbed.Stored();
    ASSERT_THAT(want, ::testing::HasSubstr("\"migrated\": false")) << want;
  }

  const std::string record = "/apis/vantrel.com/v1alpha1/namespaces/NS/clusterconfigs/cluster-migrate-config";
  struct Row {
    Case c;
    json host_faults = json::object();  // the host's tools' faults during the failed run
    std::string says;                   // more the failed run must print
  };
  const Row rows[] = {
      // After the drain of the pod's database.
      {{"500 deleting the pod", {.method = "DELETE", .path = "/api/v1/namespaces/NS/pods/.*", .code = 500}, {},
        "injected fault"}},
      // After the pod is gone: no database answers on the host any more.
      {{"500 deleting the claim",
        {.method = "DELETE", .path = "/api/v1/namespaces/NS/persistentvolumeclaims/.*", .code = 500}, {},
        "injected fault"}},
      {{"reset deleting the volume", {.method = "DELETE", .path = "/api/v1/persistentvolumes/.*", .cut = "abort"}, {},
        "Delete \""}},
      // After the claims and volumes are gone.
      {{"the host's service cannot be enabled", {}, {}, "unable to enable and start KELVA systemd service"},
       {{"systemctl enable", {{"exit", 1}, {"stderr", "Failed to enable unit: Access denied\n"}}}},
       " INFO  Run these commands on this host, then \"lumadm import rollback\" again: sudo systemctl enable kelva; "
       "sudo systemctl start kelva"},
      // After the host's database runs again.
      {{"endless 409 marking the node not migrated",
        {.method = "PUT", .path = record, .times = 0, .code = 409, .reason = "Conflict",
         .message = "the object has been modified"},
        {}, "it kept changing while being stored: the object has been modified"}},
  };
  for (const Row& row : rows) {
    const Case& c = row.c;
    SCOPED_TRACE(c.name);
    Site site = moved_site();
    if (!c.fault.path.empty()) site.world->Server().AddFault(Rule(c.fault, kNs));
    if (!row.host_faults.empty()) site.SetHostFaults(row.host_faults);
    ProcessResult failed = site.Rollback();
    ExpectOutcome(c, failed, Reported::kAsStatusLine);
    if (!row.says.empty()) {
      EXPECT_THAT(failed.out, ::testing::HasSubstr(row.says));
    }
    site.world->Server().ClearFaults();
    if (!row.host_faults.empty()) site.SetHostFaults(json::object());
    ProcessResult rerun = site.Rollback();
    ASSERT_EQ(rerun.status, 0) << rerun.out << rerun.err;
    EXPECT_THAT(rerun.out, ::testing::Not(::testing::HasSubstr(" ERROR "))) << rerun.out;
    EXPECT_EQ(site.Stored(), want);
    EXPECT_TRUE(site.HostDatabaseRuns());
    EXPECT_TRUE(host_service_enabled(site));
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
      // A restarted pod keeps its "Started" label: nothing is written, so a
      // failing write cannot stop the start.
      {"500 on every pod write", {.method = "PUT", .path = pods + "/" + pod, .times = 0, .code = 500}, {}, ""},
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
