// `lumadm import init` end to end: kubesim over TLS, simulated KELVA hosts,
// real kubectl to read back what was stored.
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <set>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "harness.h"

namespace lumadm::testing {
namespace {

using nlohmann::json;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

// The last line a successful run prints. Output is compared as whole lines, so the leading space
// and the two blanks after INFO count. Besides ending successLines, it serves
// TwoRunsPassTheLockInTurn as the sign that a run got to its end.
const std::string kWelcome = " INFO  Initialized and parsed current Cassandra configuration. You may now review "
                             "configuration before proceeding with node migrations";

// The complete standard output of a successful run, in order. Callers compare it for equality, so
// an extra, missing or moved line fails the test. Only the namespace and the configuration line
// vary: a first run says it parsed and stored the files, a rerun that it loaded them.
std::vector<std::string> successLines(const std::string& ns, const std::string& config_line) {
  return {"Gathering information for KELVA migration...",
          "Creating Kubernetes client to namespace " + ns,
          " SUCCESS  Connected to Kubernetes node",
          "Waiting for migrator lock",
          " SUCCESS  Acquired node migrator lock",
          "Fetching Cassandra cluster details",
          " SUCCESS  Fetched cluster details from Cassandra",
          " SUCCESS  Validation successful",
          "Parsing Cassandra configuration",
          " SUCCESS  " + config_line,
          " SUCCESS  Parsed Cassandra configuration",
          "Creating seed services",
          " SUCCESS  Created seed services",
          kWelcome};
}

// Works on a copy, so the caller's description stays without a login. The four values must stay
// equal to those in credentialFlags, or each run that passes these flags to such a host fails its
// login.
json withCredentials(json d) {
  d["credentials"] = {{"username", "dbadmin"}, {"password", "db-test-pw"},
                      {"jmx_username", "jmxadmin"}, {"jmx_password", "jmx-test-pw"}};
  return d;
}

// Both passwords end in "test-pw", and the leak checks search for that text, for "db-test-pw" and
// for its base64 form. If a password changes here, those searches must change too, or they would
// pass without looking for anything real.
std::vector<std::string> credentialFlags() {
  return {"--username", "dbadmin", "--password", "db-test-pw", "--jmxusername", "jmxadmin",
          "--jmxpassword", "jmx-test-pw"};
}

// Puts the subcommand and namespace first and the extra flags after them: initArgs("import1",
// {"--dry-run"}) gives import init -n import1 --dry-run.
std::vector<std::string> initArgs(const std::string& ns, std::vector<std::string> extra = {}) {
  std::vector<std::string> args = {"import", "init", "-n", ns};
  args.insert(args.end(), extra.begin(), extra.end());
  return args;
}

class ImportInit : public ::testing::Test {
 protected:
  // Each test starts its own API server, so tests can reuse a namespace name such as import1, and
  // objects one of them deletes or faults it adds never reach another.
  void SetUp() override { world_ = World::Start(); }
  std::unique_ptr<World> world_;
};

TEST_F(ImportInit, ImportsAThreeNodeClusterAndStoresWhatItFound) {
  std::string host = world_->CreateHost(withCredentials(ThreeNodeCluster()), 0);
  ProcessResult r = world_->Lumadm(host, initArgs("import1", credentialFlags()));
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(Lines(r.out), successLines("import1", "Parsed and stored Cassandra configuration files to Kubernetes"));

  json ns = world_->KubectlJson({"get", "namespace", "import1"});
  EXPECT_EQ(ns["metadata"]["labels"]["lumidor.vantrel.com/is-project"], "true");
  EXPECT_EQ(ns["metadata"]["annotations"]["lumidor.vantrel.com/project-name"], "import1 (import)");

  json record = world_->KubectlJson({"get", "clusterconfigs.vantrel.com", "cluster-migrate-config", "-n", "import1"});
  // This is a reference into `record`, which must stay unchanged until the end of the test: the
  // second run's record goes into a variable of its own and is compared with this one.
  const json& spec = record["spec"];
  EXPECT_EQ(spec["cluster"], "Test Cluster");
  EXPECT_EQ(spec["serverType"], "kelva");
  EXPECT_EQ(spec["serverVersion"], "6.8.25");
  EXPECT_EQ(spec["datacenter"], "dc1");
  // Both seeds, the second written after a blank in cassandra.yaml.
  EXPECT_EQ(spec["seeds"], json::array({"10.20.0.11", "10.20.0.13"}));
  ASSERT_EQ(spec["nodeinfos"].size(), 3u) << record.dump(2);
  const char* want[3][4] = {{"10.20.0.11", "rack1", "0", "db-host-1"},
                            {"10.20.0.12", "rack2", "0", "db-host-2"},
                            {"10.20.0.13", "rack1", "1", "db-host-3"}};
  for (int i = 0; i < 3; ++i) {
    const json& n = spec["nodeinfos"][i];
    EXPECT_EQ(n["address"], want[i][0]);
    EXPECT_EQ(n["rack"], want[i][1]);
    EXPECT_EQ(n["ordinal"], want[i][2]);
    EXPECT_EQ(n["kubenode"], want[i][3]);
    EXPECT_EQ(n["hostId"], "6d194555-f6eb-41d0-c000-00000000000" + std::to_string(i + 1));
    // Init only registers the nodes: none is migrated yet and none has a group id. The per-node
    // store run in ConcurrentNodeStoresAllSurvive is what fills in both.
    EXPECT_EQ(n["migrated"], false);
    EXPECT_FALSE(n.contains("fsgroupId"));
  }

  json config = world_->KubectlJson({"get", "configmap", "cass-config", "-n", "import1"});
  EXPECT_TRUE(config["data"].contains("cassandra-yaml")) << config.dump(2);
  EXPECT_TRUE(config["data"].contains("kelva-yaml")) << config.dump(2);

  // Kubernetes holds Secret data in base64 and jsonpath prints it as it is stored, so the expected
  // value is the encoded name.
  ProcessResult user = world_->Kubectl({"get", "secret", "cass-config-superuser", "-n", "import1", "-o",
                                        "jsonpath={.data.username}"});
  EXPECT_EQ(user.out, "ZGJhZG1pbg==");  // dbadmin

  // The cluster name "Test Cluster" takes two forms: object names must be lower case without
  // blanks, hence "testcluster", while the label value keeps its capitals as "TestCluster". The
  // service is headless, so its DNS name resolves to the pods themselves, and it publishes pods
  // that are not ready because nodes need their seeds while they are still starting.
  json seed = world_->KubectlJson({"get", "service", "testcluster-seed-service", "-n", "import1"});
  EXPECT_EQ(seed["spec"]["clusterIP"], "None");
  EXPECT_EQ(seed["spec"]["publishNotReadyAddresses"], true);
  EXPECT_EQ(seed["spec"]["selector"],
            (json{{"cassandra.vantrel.com/seed-node", "true"}, {"cassandra.vantrel.com/cluster", "TestCluster"}}));
  json extra = world_->KubectlJson({"get", "service", "testcluster-dc1-additional-seed-service", "-n", "import1"});
  EXPECT_EQ(extra["spec"]["clusterIP"], "None");
  // Kubernetes fills in the endpoints of a service only when it has a selector. Without one, the
  // Endpoints object that init writes, holding the addresses of the existing seeds, stays as
  // written.
  EXPECT_FALSE(extra["spec"].contains("selector"));
  json ep = world_->KubectlJson({"get", "endpoints", "testcluster-dc1-additional-seed-service", "-n", "import1"});
  EXPECT_EQ(ep["subsets"], json::parse(R"([{"addresses":[{"ip":"10.20.0.11"},{"ip":"10.20.0.13"}]}])"));

  // A second run finds everything in place and fails on none of it.
  std::string ep_version = ep["metadata"]["resourceVersion"];
  ProcessResult again = world_->Lumadm(host, initArgs("import1", credentialFlags()));
  ASSERT_EQ(again.status, 0) << again.out << again.err;
  EXPECT_EQ(Lines(again.out), successLines("import1", "Loaded all the Cassandra configuration files"));
  json ep2 = world_->KubectlJson({"get", "endpoints", "testcluster-dc1-additional-seed-service", "-n", "import1"});
  // A stored change would move the resource version, so an equal one shows that the rerun left the
  // Endpoints alone instead of writing them anew.
  EXPECT_EQ(ep2["metadata"]["resourceVersion"], ep_version);
  json record2 = world_->KubectlJson({"get", "clusterconfigs.vantrel.com", "cluster-migrate-config", "-n", "import1"});
  EXPECT_EQ(record2["spec"], spec);
}

// What one run costs the API server: the demo's run made 30 requests when
// the connection was first shared by the whole command; more means a step
// started reading or discovering again.
// nodetool status lists every datacenter; only the one being imported is
// recorded, and a namespace holds one datacenter's import.
TEST_F(ImportInit, EachDatacenterGoesIntoANamespaceOfItsOwn) {
  // Moves the third host out of dc1, which leaves two hosts there and one in dc2 under the same
  // cluster name. Both hosts created below describe this same ring, one seen from each datacenter.
  json d = ThreeNodeCluster();
  d["nodes"][2]["datacenter"] = "dc2";
  std::string first = world_->CreateHost(d, 0);
  std::string third = world_->CreateHost(d, 2);
  auto nodes = [&](const std::string& ns) {
    json record = world_->KubectlJson({"get", "clusterconfigs.vantrel.com", "cluster-migrate-config", "-n", ns});
    std::vector<std::string> out;
    for (const auto& n : record["spec"]["nodeinfos"])
      out.push_back(record["spec"]["datacenter"].get<std::string>() + " " + n["address"].get<std::string>() + " " +
                    n["rack"].get<std::string>() + "/" + n["ordinal"].get<std::string>());
    return out;
  };

  ProcessResult dc1 = world_->Lumadm(first, initArgs("import1"));
  ASSERT_EQ(dc1.status, 0) << dc1.out << dc1.err;
  EXPECT_THAT(nodes("import1"), ElementsAre("dc1 10.20.0.11 rack1/0", "dc1 10.20.0.12 rack2/0"));

  // The cluster name matches and only the datacenter differs, so the refusal must rest on the
  // datacenter. The record is read again afterwards to show that the refused run neither added its
  // node nor replaced the two of dc1.
  ProcessResult mixed = world_->Lumadm(third, initArgs("import1"));
  EXPECT_EQ(mixed.status, 1) << mixed.out;
  EXPECT_THAT(mixed.out, HasSubstr("holds the import of cluster \"Test Cluster\", datacenter \"dc1\", and this node "
                                   "belongs to cluster \"Test Cluster\", datacenter \"dc2\""))
      << mixed.out;
  EXPECT_THAT(nodes("import1"), ElementsAre("dc1 10.20.0.11 rack1/0", "dc1 10.20.0.12 rack2/0"));

  ProcessResult dc2 = world_->Lumadm(third, initArgs("import2"));
  ASSERT_EQ(dc2.status, 0) << dc2.out << dc2.err;
  // Ordinals count within a datacenter's rack: this host is rack1/1 when all three share dc1, but
  // alone in dc2 it is rack1/0.
  EXPECT_THAT(nodes("import2"), ElementsAre("dc2 10.20.0.13 rack1/0"));
}

// A run killed outright leaves its credential folder; the next import
// command of any kind removes it as it starts, even one that calls no host
// tool and fails.
TEST_F(ImportInit, EveryImportCommandRemovesTheCredentialsAKilledRunLeft) {
  std::string host = world_->CreateHost(ThreeNodeCluster(), 0);
  const std::string tmp = host + "/tmp";
  // Gets a process id that belongs to no running process: the child ends at once and is then
  // waited for. Without the wait it would remain a zombie, and its id would still look like that
  // of a living process.
  pid_t gone = ::fork();
  // _exit skips the exit handlers and stream buffers the child inherited from the test program,
  // which exit would run and flush a second time.
  if (gone == 0) ::_exit(0);
  ::waitpid(gone, nullptr, 0);
  // The folder name carries the id of the run that made it, so a dead run's folder can be told
  // from that of a run still at work; for process 4242 it is lumadm-4242-Ab12Cd.
  const std::string left = tmp + "/lumadm-" + std::to_string(gone) + "-Ab12Cd";
  ASSERT_EQ(RunProcess({"/bin/mkdir", "-p", left}).status, 0);
  WriteFile(left + "/cqlshrc", "[authentication]\nusername = dbadmin\npassword = db-test-pw\n");
  // TMPDIR points the command at the folder holding the leftovers. The namespace has no import, so
  // status ends with 1, and the removal must have happened all the same.
  ProcessResult status = world_->Lumadm(host, {"import", "status", "-n", "nowhere"}, {"TMPDIR=" + tmp}, "");
  EXPECT_EQ(status.status, 1) << status.out << status.err;
  struct stat st {};
  EXPECT_NE(::stat(left.c_str(), &st), 0) << left << " is still there";
}

TEST_F(ImportInit, OneRunStaysWithinItsRequests) {
  std::string host = world_->CreateHost(withCredentials(ThreeNodeCluster()), 0);
  // Drops what was logged while the world and the host were set up, so that the count below covers
  // this run alone.
  world_->Server().ClearRequests();
  ProcessResult r = world_->Lumadm(host, initArgs("import1", credentialFlags()));
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  std::vector<std::string> ours;
  // Other clients use the same server, so requests are picked by user agent. Method and path are
  // kept so that a failure lists what was sent, which shows the step that grew.
  for (const auto& req : world_->Server().Requests())
    if (req.user_agent.starts_with("lumadm/")) ours.push_back(req.method + " " + req.path);
  // Four of them review the user's rights, whatever the cluster's size.
  EXPECT_LE(ours.size(), 34u) << ::testing::PrintToString(ours);
}

// A dry run reads and checks as a real run, then prints what it would
// change: no object written (only reads and dry-run writes reach the API
// server, and no resource version moves), no lock, only reads on the host.
TEST_F(ImportInit, DryRunChangesNothing) {
  std::string host = world_->CreateHost(withCredentials(ThreeNodeCluster()), 0);
  kubesim::Server& server = world_->Server();
  // Checks everything since the last ClearRequests. The lease check comes before the test for
  // reads, so even looking at the lock fails. Any other request from lumadm must be a read or a
  // write marked dryRun=All; requests from kubectl are passed over.
  auto only_reads = [&](const std::string& what) {
    for (const auto& req : server.Requests()) {
      if (!req.user_agent.starts_with("lumadm/")) continue;
      EXPECT_THAT(req.path, Not(HasSubstr("leases"))) << what;
      if (OnlyReads(req)) continue;
      EXPECT_TRUE(DryRunWrite(req)) << what << ": " << req.method << " " << req.path << "?" << req.query;
    }
    // Nothing here clears the host's record of tool runs, so the second use of this check covers
    // both dry runs. Starting or stopping a service, draining the node or stopping its daemon
    // would each change the host.
    for (const auto& call : world_->ToolCalls(host)) {
      EXPECT_NE(call.value("tool", ""), "systemctl") << what;
      for (const char* write : {"drain", "stopdaemon"}) {
        EXPECT_THAT(call.dump(), Not(HasSubstr(write))) << what;
      }
    }
  };

  // A namespace that does not exist yet: it is checked, the objects in it
  // cannot be.
  uint64_t rv = server.store().CurrentRv();
  server.ClearRequests();
  std::vector<std::string> flags = credentialFlags();
  flags.push_back("--dry-run");
  ProcessResult fresh = world_->Lumadm(host, initArgs("import1", flags));
  ASSERT_EQ(fresh.status, 0) << fresh.out << fresh.err;
  // The version belongs to the whole store, not to one object, so an equal number means that
  // nothing at all was written. It has to be compared before anything else writes to the server.
  EXPECT_EQ(server.store().CurrentRv(), rv);
  only_reads("fresh namespace");
  EXPECT_NE(world_->Kubectl({"get", "namespace", "import1"}).status, 0);
  std::vector<std::string> lines = Lines(fresh.out);
  EXPECT_THAT(lines, Contains(" INFO  Dry run: the migrator lock is not taken"));
  EXPECT_THAT(lines, Not(Contains(" SUCCESS  Acquired node migrator lock")));
  // Its status lines say what the real run would do, not what it did.
  EXPECT_THAT(lines, Contains(" SUCCESS  Would create seed services (sent as server-side dry runs)"));
  EXPECT_THAT(lines, Contains(" SUCCESS  Parsed the Cassandra configuration files; the real run would store them to "
                              "Kubernetes"));
  EXPECT_THAT(fresh.out, Not(HasSubstr("Created seed services")));
  EXPECT_THAT(fresh.out, Not(HasSubstr("Parsed and stored")));
  // Other lines may stand between these three, but their order is fixed: the namespace comes
  // before the objects that live in it.
  EXPECT_TRUE(InOrder(lines, {"Dry run: nothing was changed. The real run would:",
                              "  create Namespace import1 (accepted by the API server's dry run)",
                              "  create ClusterConfig import1/cluster-migrate-config (not checked: its namespace "
                              "does not exist until the real run creates it)"}))
      << fresh.out;
  EXPECT_THAT(fresh.out, HasSubstr("create Service import1/testcluster-seed-service (not checked"));

  // An existing namespace: every object is checked by the API server, and
  // -o json prints them alone on standard output.
  ASSERT_EQ(world_->Kubectl({"create", "namespace", "import2"}).status, 0);
  // Creating import2 moved the store's version and added to the request log, so both are taken
  // afresh before the second dry run.
  rv = server.store().CurrentRv();
  server.ClearRequests();
  // `flags` already holds the credentials and --dry-run; this adds only the output format.
  flags.insert(flags.end(), {"-o", "json"});
  ProcessResult listed = world_->Lumadm(host, initArgs("import2", flags));
  ASSERT_EQ(listed.status, 0) << listed.out << listed.err;
  EXPECT_EQ(server.store().CurrentRv(), rv);
  only_reads("existing namespace");
  // In the first dry run this notice was on standard output. With -o json it moves to standard
  // error, since one extra line would make the list unparseable.
  EXPECT_THAT(listed.err, HasSubstr("Dry run: the migrator lock is not taken"));
  // With exceptions turned off, bad JSON gives a discarded value instead of throwing, so the next
  // check fails with the actual output in its message.
  json list = json::parse(listed.out, nullptr, false);
  ASSERT_TRUE(list.is_object()) << listed.out;
  EXPECT_EQ(list["kind"], "List");
  std::set<std::string> kinds;
  for (const auto& item : list["items"]) {
    // Collects "Kind/name" pairs such as "Service/testcluster-seed-service". The set is only
    // searched for the wanted entries below, so the list may hold further objects.
    kinds.insert(item.value("kind", "") + "/" + item["metadata"].value("name", ""));
    if (item["kind"] == "Secret") {
      EXPECT_EQ(item["data"]["password"], "<redacted>") << item.dump();
    } else if (item["kind"] == "ClusterConfig") {
      EXPECT_EQ(item["spec"]["nodeinfos"].size(), 3u);
    } else if (item["kind"] == "ConfigMap") {
      EXPECT_TRUE(item["data"].contains("cassandra-yaml")) << item.dump();
    }
  }
  for (const char* want : {"Namespace/import2", "Secret/cass-config-superuser", "ClusterConfig/cluster-migrate-config",
                           "ConfigMap/cass-config", "Service/testcluster-seed-service"})
    EXPECT_TRUE(kinds.contains(want)) << want << " in " << listed.out;
  // Looking at the Secret's own field is not enough, since the password could turn up in another
  // object or as base64. The encoded form is searched for without its closing "==", so it is found
  // with or without padding.
  EXPECT_THAT(listed.out, Not(HasSubstr("db-test-pw")));
  EXPECT_THAT(listed.out, Not(HasSubstr("ZGItdGVzdC1wdw")));  // its base64 form
  json ns = world_->KubectlJson({"get", "namespace", "import2"});
  // A namespace may carry labels of its own, so only the project mark has to be missing, not the
  // whole label map.
  EXPECT_FALSE(ns["metadata"].contains("labels") && ns["metadata"]["labels"].contains("lumidor.vantrel.com/is-project"));
  EXPECT_NE(world_->Kubectl({"get", "clusterconfigs.vantrel.com", "-n", "import2", "cluster-migrate-config"}).status, 0);
}

TEST_F(ImportInit, CredentialsReachOnlyTheirOwnTool) {
  struct Case {
    const char* name;
    bool cluster_auth;
    std::vector<std::string> flags;
    // What the run is expected to leave: a nodetool call with a user, a cqlsh call with a private
    // settings file, and a stored Secret.
    bool nodetool_user, cqlsh_rc, secret;
  };
  const Case cases[] = {
      {"no credentials", false, {}, false, false, false},
      // Without --username the JMX pair is not used at all.
      {"only the JMX pair", false, {"--jmxusername", "jmxadmin", "--jmxpassword", "jmx-test-pw"}, false, false, false},
      {"all four", true, credentialFlags(), true, true, true},
  };
  int i = 0;
  for (const Case& c : cases) {
    // A namespace for each case, creds1 to creds3, so a Secret stored by one case cannot be taken
    // for another's.
    std::string ns = "creds" + std::to_string(++i);
    json d = ThreeNodeCluster();
    if (c.cluster_auth) d = withCredentials(d);
    std::string host = world_->CreateHost(d, 0);
    ProcessResult r = world_->Lumadm(host, initArgs(ns, c.flags));
    ASSERT_EQ(r.status, 0) << c.name << "\n" << r.out << r.err;
    // These two become true as soon as one call of the tool carries its flag, whereas the password
    // check below applies to every recorded call.
    bool nodetool_user = false, cqlsh_rc = false;
    for (const json& call : world_->ToolCalls(host)) {
      // The dump puts quotes around each argument, so searching for "-u" with its quotes matches
      // only that whole argument and not the "-u" inside "--username". Fields that are absent
      // become an empty array or null and match nothing.
      std::string all = call.value("args", json::array()).dump() + call.value("cmdline", json()).dump();
      if (call["tool"] == "nodetool" && all.find("\"-u\"") != std::string::npos) nodetool_user = true;
      if (call["tool"] == "cqlsh" && all.find("\"--cqlshrc\"") != std::string::npos) cqlsh_rc = true;
      EXPECT_THAT(all, Not(HasSubstr("test-pw"))) << c.name << ": a password on a command line";
    }
    EXPECT_EQ(nodetool_user, c.nodetool_user) << c.name;
    EXPECT_EQ(cqlsh_rc, c.cqlsh_rc) << c.name;
    ProcessResult secret = world_->Kubectl({"get", "secret", "cass-config-superuser", "-n", ns});
    EXPECT_EQ(secret.status == 0, c.secret) << c.name << secret.err;
  }
}

TEST_F(ImportInit, MarksAnExistingNamespaceKeepingItsLabels) {
  // The namespace is put straight into the server with a label and annotations of its own, among
  // them a project name that differs from the one init writes.
  ASSERT_TRUE(world_->Server().Create(json::parse(R"({"apiVersion":"v1","kind":"Namespace","metadata":{
      "name":"payments","labels":{"team":"db"},
      "annotations":{"lumidor.vantrel.com/project-name":"Payments","owner":"ops"}}})")));
  std::string host = world_->CreateHost(ThreeNodeCluster(), 0);
  ProcessResult r = world_->Lumadm(host, initArgs("payments"));
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  json ns = world_->KubectlJson({"get", "namespace", "payments"});
  EXPECT_EQ(ns["metadata"]["labels"]["team"], "db");
  EXPECT_EQ(ns["metadata"]["labels"]["lumidor.vantrel.com/is-project"], "true");
  EXPECT_EQ(ns["metadata"]["annotations"]["owner"], "ops");
  // The mark is merged in rather than replacing the metadata: team and owner survive. The project
  // name is the exception, since init sets it from the namespace, turning "Payments" into
  // "payments (import)".
  EXPECT_EQ(ns["metadata"]["annotations"]["lumidor.vantrel.com/project-name"], "payments (import)");
}

// Each refusal prints its own line, then the command's line, and ends with
// status 1 after an "Error: " line.
TEST_F(ImportInit, Refusals) {
  struct Case {
    const char* name;
    // An empty function means the case changes nothing there; the loop tests for that before
    // calling.
    std::function<void(json&)> describe;      // changes to the cluster description
    std::function<void(const std::string&)> before;  // changes to Kubernetes, given the namespace
    std::vector<std::string> flags;
    // "{}" stands for the error text and is filled in by the loop. Some steps print a fixed line
    // without the reason, and those have no "{}".
    std::string step_line;  // the refusing step's own line
    std::string error;      // the error's text
  };
  // Each helper returns a function that keeps only the pointer it was given. That works because
  // the cases pass string literals, which live as long as the program.
  auto version = [](const char* v) { return [v](json& d) { d["server_version"] = v; }; };
  auto java = [](const char* v) { return [v](json& d) { d["java_version"] = v; }; };
  // Shared by 6.8.24, 6.9.0 and 7.0.0, so a later minor or major version is refused in the same
  // words as an older patch. "6.8" fails earlier, at parsing, with another text.
  const std::string old_versions = "only KELVA 6.8.25 and newer are supported";
  const std::string jdk = "only JDK8 clusters are supported in this version of migration tool";
  kubesim::Server& server = world_->Server();
  // Declared outside the cases because one case saves the object here before deleting it, and the
  // loop puts it back for those that follow.
  json image_config;
  const Case cases[] = {
      {"ring nodes without a Kubernetes node",
       [](json& d) {
         d["nodes"][0]["address"] = "10.20.0.31";
         d["nodes"][2]["address"] = "10.20.0.33";
       },
       nullptr, {}, "  ERROR   Validate failed: {}",
       "kubernetes installation is missing from KELVA nodes: [10.20.0.31 10.20.0.33]"},
      {"no ClusterConfig CRD", nullptr,
       [&](const std::string&) {
         ASSERT_TRUE(server.Delete("apiextensions.k8s.io/v1", "CustomResourceDefinition", "",
                                   "clusterconfigs.vantrel.com"));
       },
       {}, "  ERROR   Validate failed: {}",
       "unable to find ClusterConfig CRD from target Kubernetes cluster: "
       "customresourcedefinitions.apiextensions.k8s.io \"clusterconfigs.vantrel.com\" not found"},
      {"open-source server", [](json& d) { d["server_type"] = "cassandra"; }, nullptr, {},
       "  ERROR   Validate failed: {}", "only KELVA clusters can be migrated using this tool"},
      {"6.8.24", version("6.8.24"), nullptr, {}, "  ERROR   Validate failed: {}", old_versions},
      {"6.9.0", version("6.9.0"), nullptr, {}, "  ERROR   Validate failed: {}", old_versions},
      {"7.0.0", version("7.0.0"), nullptr, {}, "  ERROR   Validate failed: {}", old_versions},
      {"6.8", version("6.8"), nullptr, {}, "  ERROR   Validate failed: {}", "failed to parse serverVersion"},
      {"Java 11", java("11"), nullptr, {}, "  ERROR   Validate failed: {}", jdk},
      {"Java 1.7", java("1.7"), nullptr, {}, "  ERROR   Validate failed: {}", jdk},
      {"wrong database password",
       [](json& d) { d = withCredentials(d); },
       nullptr,
       {"--username", "dbadmin", "--password", "wrong", "--jmxusername", "jmxadmin", "--jmxpassword", "jmx-test-pw"},
       "  ERROR   Validate failed: {}",
       // cqlsh's own reason, from its standard error.
       "unable to validate authentication settings, connection to 10.20.0.11 failed: unable to execute cqlsh: "
       "Connection error: ('Unable to connect to any servers', {'10.20.0.11:9042': AuthenticationFailed('Failed to "
       "authenticate to 10.20.0.11:9042: Error from server: code=0100 [Bad credentials] message=\"Provided username "
       "dbadmin and/or password are incorrect\"')}): exit status 1"},
      {"too few configuration files", nullptr,
       [&](const std::string& ns) {
         // The namespace has to exist before the ConfigMap can be placed in it. The run then finds
         // a stored copy with a single entry and must refuse it.
         ASSERT_TRUE(server.Create({{"apiVersion", "v1"}, {"kind", "Namespace"}, {"metadata", {{"name", ns}}}}));
         ASSERT_TRUE(server.Create({{"apiVersion", "v1"}, {"kind", "ConfigMap"},
                                    {"metadata", {{"name", "cass-config"}, {"namespace", ns}}},
                                    {"data", {{"cassandra-yaml", "cluster_name: x\n"}}}}));
       },
       {}, "  ERROR   Failed to parse local Cassandra node configuration: {}", "not enough configs found"},
      {"no seeds",
       [](json& d) {
         // The loopback address becomes the only seed listed. It does not count as a seed, so the
         // list ends up empty although the setting is filled in.
         d["cassandra_yaml"]["seed_provider"][0]["parameters"][0]["seeds"] = "127.0.0.1:7000";
       },
       nullptr, {}, "  ERROR   Failed to parse local Cassandra node configuration: {}",
       "could not find any seed nodes from the configuration"},
      {"no image configuration", nullptr,
       [&](const std::string&) {
         auto cm = server.Get("v1", "ConfigMap", "lumidor", "lumidor-cass-operator-manager-config");
         ASSERT_TRUE(cm);
         image_config = *cm;
         ASSERT_TRUE(server.Delete("v1", "ConfigMap", "lumidor", "lumidor-cass-operator-manager-config"));
       },
       {}, "  ERROR   Failed to fetch config validator", "unable to find ImageConfig"},
      {"seed service refused", nullptr,
       [&](const std::string& ns) {
         // The path names this case's namespace and ends in services, so only creating services
         // there is refused. Both the dry run and the real run after it must meet this fault.
         server.AddFault({.method = "POST", .path_regex = "/api/v1/namespaces/" + ns + "/services", .times = 0,
                          .code = 403, .reason = "Forbidden",
                          .message = "services is forbidden: User cannot create resource"});
       },
       {}, "  ERROR   Failed to get cluster seeds", "services is forbidden: User cannot create resource"},
      {"gossip state without a version",
       [](json& d) {
         // The tool itself succeeds with exit status 0, and only its text is short of the version
         // member, so the error has to come from parsing the output and not from a failed command.
         d["faults"]["nodetool gossipinfo"] = {
             {"exit", 0},
             {"stdout",
              "/10.20.0.11\n  DC:6:dc1\n  X_11_PADDING:9:{\"workload\":\"Cassandra\"}\n"
              "  HOST_ID:2:6d194555-f6eb-41d0-c000-000000000001\n"}};
       },
       nullptr, {}, "  ERROR   Failed to get cluster details",
       "unable to parse nodetool gossipinfo output: X_11_PADDING of /10.20.0.11 has no text member "
       "\"kelva_version\""},
  };
  int i = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A refused run may already have stored some objects before it stopped; a namespace per case,
    // refused1 and onward, keeps them away from the next one.
    std::string ns = "refused" + std::to_string(++i);
    json d = ThreeNodeCluster();
    if (c.describe) c.describe(d);
    if (c.before) c.before(ns);
    std::string host = world_->CreateHost(d, 0);
    // A dry run refuses with the real run's words.
    std::vector<std::string> dry_flags = c.flags;
    // The dry run goes first, so it meets the cluster as the case prepared it and not what a
    // refused real run left behind.
    dry_flags.push_back("--dry-run");
    ProcessResult dry = world_->Lumadm(host, initArgs(ns, dry_flags));
    EXPECT_EQ(dry.status, 1) << dry.out << dry.err;
    EXPECT_THAT(Lines(dry.err), Contains("Error: " + c.error)) << dry.err;
    EXPECT_THAT(dry.out, Not(HasSubstr("Dry run: nothing was changed")));
    ProcessResult r = world_->Lumadm(host, initArgs(ns, c.flags));
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    std::vector<std::string> out = Lines(r.out);
    std::string step = c.step_line;
    // The 2 is the length of "{}". With the JDK text, "  ERROR   Validate failed: {}" becomes "
    // ERROR   Validate failed: only JDK8 clusters are supported in this version of migration
    // tool".
    if (auto at = step.find("{}"); at != std::string::npos) step.replace(at, 2, c.error);
    EXPECT_THAT(out, Contains(step)) << r.out;
    ASSERT_FALSE(out.empty());
    // The command's closing line must come last on standard output, after the step's own line. The
    // same error text also goes to standard error, behind "Error: ".
    EXPECT_EQ(out.back(), "  ERROR   Failed to connect to local Cassandra node to fetch required information: " + c.error);
    ASSERT_FALSE(Lines(r.err).empty()) << r.out;
    EXPECT_THAT(Lines(r.err), Contains("Error: " + c.error)) << r.err;
    EXPECT_THAT(r.out, Not(HasSubstr("Created seed services")));
    // Put back what a case took away.
    server.ClearFaults();
    // The case is recognised by its name, so renaming it in the table means renaming it here;
    // otherwise every later case would run without the CRD.
    if (std::string(c.name) == "no ClusterConfig CRD") {
      ASSERT_TRUE(server.Load(ReadFile(SourcePath("deploy/crds/clusterconfigs.vantrel.com.yaml"))));
    }
    if (std::string(c.name) == "no image configuration") {
      // The saved copy carries metadata the server had set, such as its resource version, and an
      // API server refuses to create an object that already has one. Only the name and namespace
      // are kept; the name is read before the assignment replaces the old metadata.
      image_config["metadata"] = {{"name", image_config["metadata"]["name"]}, {"namespace", "lumidor"}};
      ASSERT_TRUE(server.Create(image_config));
    }
  }
}

// A first run on an empty cassandra.yaml fails after storing the rest of the
// copy; once the file is fixed, the rerun stores the missing entry and the
// import goes on as if the first run had worked.
TEST_F(ImportInit, ARerunAfterAFailedFirstRunCompletesTheStoredCopy) {
  std::string host = world_->CreateHost(ThreeNodeCluster(), 0);
  const std::string yaml = host + "/kelva/resources/cassandra/conf/cassandra.yaml";
  const std::string original = ReadFile(yaml);
  WriteFile(yaml, "");
  ProcessResult failed = world_->Lumadm(host, initArgs("fixed"));
  ASSERT_EQ(failed.status, 1) << failed.out << failed.err;
  EXPECT_THAT(Lines(failed.err), Contains("Error: could not find any seed nodes from the configuration"));
  json cm = world_->KubectlJson({"get", "configmap", "cass-config", "-n", "fixed"});
  // The empty file leaves no entry behind, while the ConfigMap itself was stored. The rerun
  // therefore has to notice a gap in an existing copy, not a missing copy.
  EXPECT_FALSE(cm["data"].contains("cassandra-yaml")) << cm.dump(2);

  WriteFile(yaml, original);
  ProcessResult again = world_->Lumadm(host, initArgs("fixed"));
  ASSERT_EQ(again.status, 0) << again.out << again.err;
  std::vector<std::string> want = successLines("fixed", "Loaded all the Cassandra configuration files");
  // A completed copy prints one line more than an ordinary rerun, naming the added entry, and it
  // comes directly before the line saying that all files were loaded.
  want.insert(std::find(want.begin(), want.end(), " SUCCESS  Loaded all the Cassandra configuration files"),
              " SUCCESS  Stored the missing Cassandra configuration entries to Kubernetes: cassandra-yaml");
  EXPECT_EQ(Lines(again.out), want);
  cm = world_->KubectlJson({"get", "configmap", "cass-config", "-n", "fixed"});
  ASSERT_TRUE(cm["data"].contains("cassandra-yaml")) << cm.dump(2);
  EXPECT_THAT(cm["data"]["cassandra-yaml"].get<std::string>(), HasSubstr("cluster_name: Test Cluster"));
  json record = world_->KubectlJson({"get", "clusterconfigs.vantrel.com", "cluster-migrate-config", "-n", "fixed"});
  EXPECT_EQ(record["spec"]["seeds"], json::array({"10.20.0.11", "10.20.0.13"}));
}

// Concurrent `import add` runs each change their own node entry of one
// record at the same moment: every change survives.
TEST_F(ImportInit, ConcurrentNodeStoresAllSurvive) {
  std::string host = world_->CreateHost(ThreeNodeCluster(), 0);
  ASSERT_EQ(world_->Lumadm(host, initArgs("together")).status, 0);
  // The three processes share this folder and are told how many they are, so their stores start
  // together. Started one by one, they might never overlap and the test would prove nothing.
  std::string barrier = world_->Dir() + "/barrier";
  std::filesystem::create_directories(barrier);
  std::vector<std::thread> runs;
  // Sized before the threads start, so each writes to its own element without a lock and the
  // vector never moves. The index is captured by value because the loop goes on changing it.
  std::vector<ProcessResult> results(3);
  for (int i = 0; i < 3; ++i) {
    runs.emplace_back([&, i] {
      results[i] = RunProcess({BinaryPath("tests/import/store_node"), "--kubeconfig", world_->Kubeconfig(),
                               "--namespace", "together", "--host-id",
                               "6d194555-f6eb-41d0-c000-00000000000" + std::to_string(i + 1), "--group-id",
                               std::to_string(2000 + i), "--barrier", barrier, "3"});
    });
  }
  for (auto& t : runs) t.join();
  for (auto& r : results) EXPECT_EQ(r.status, 0) << r.err;
  json record = world_->KubectlJson({"get", "clusterconfigs.vantrel.com", "cluster-migrate-config", "-n", "together"});
  ASSERT_EQ(record["spec"]["nodeinfos"].size(), 3u) << record.dump(2);
  for (int i = 0; i < 3; ++i) {
    // Host 1 stored group 2000, host 2 2001 and host 3 2002. The entries share one record, so a
    // run that wrote back an outdated copy would erase another's group id, and it would be missing
    // here.
    EXPECT_EQ(record["spec"]["nodeinfos"][i]["fsgroupId"], 2000 + i) << record.dump(2);
    EXPECT_EQ(record["spec"]["nodeinfos"][i]["migrated"], true);
  }
  EXPECT_EQ(record["spec"]["seeds"], json::array({"10.20.0.11", "10.20.0.13"}));
}

// Two runs started together enter one after the other, and the Lease is
// left released.
TEST_F(ImportInit, TwoRunsPassTheLockInTurn) {
  // Two different hosts of one cluster import into the same namespace, so they compete for the
  // same Lease while each has its own files and tools.
  std::string a = world_->CreateHost(ThreeNodeCluster(), 0);
  std::string b = world_->CreateHost(ThreeNodeCluster(), 1);
  ProcessResult ra, rb;
  std::thread ta([&] { ra = world_->Lumadm(a, initArgs("locked")); });
  std::thread tb([&] { rb = world_->Lumadm(b, initArgs("locked")); });
  ta.join();
  tb.join();
  ASSERT_EQ(ra.status, 0) << ra.out << ra.err;
  ASSERT_EQ(rb.status, 0) << rb.out << rb.err;
  EXPECT_THAT(Lines(ra.out), Contains(kWelcome));
  EXPECT_THAT(Lines(rb.out), Contains(kWelcome));

  json lease;
  // Waits up to 50 times 200 milliseconds, about ten seconds, for the holder to be cleared.
  for (int tries = 0; tries < 50; ++tries) {
    lease = world_->KubectlJson({"get", "lease", "migrator.k8ssandra.io", "-n", "locked"});
    if (lease["spec"].value("holderIdentity", "") == "") break;
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  // The loop accepts a missing holder as released, but here the default is "?", so the field must
  // be present and empty: a Lease that never had a holder recorded fails.
  EXPECT_EQ(lease["spec"].value("holderIdentity", "?"), "") << lease.dump(2);
  // The second run took the Lease over from the first.
  EXPECT_EQ(lease["spec"].value("leaseTransitions", 0), 1) << lease.dump(2);
}

}  // namespace
}  // namespace lumadm::testing

namespace lumadm::testing {
namespace {

// The private cqlshrc that carries the login replaces the user's own file, so
// it must carry the user's settings: here the port cqlsh must connect to.
TEST(ImportInitCqlsh, KeepsTheUsersCqlshSettings) {
  auto world = World::Start();
  json d = withCredentials(ThreeNodeCluster());
  // Moves the database off cqlsh's default port 9042, so a login can succeed only if the port from
  // the user's settings is passed on.
  d["native_port"] = 9142;
  std::string host = world->CreateHost(d, 0);

  // Run before the settings file exists, this has to fail. It shows that the later success comes
  // from the file and not from the port being found some other way.
  ProcessResult without = world->Lumadm(host, initArgs("cqlsh1", credentialFlags()));
  EXPECT_EQ(without.status, 1) << without.out << without.err;

  std::filesystem::create_directories(world->Dir() + "/.cassandra");
  // The file also holds a different login. The run below must take the port from it but the user
  // and password from the flags, as the host accepts only those.
  WriteFile(world->Dir() + "/.cassandra/cqlshrc",
            "[connection]\nport = 9142\n\n[authentication]\nusername = someone-else\npassword = theirs\n");
  // Uses a second namespace, so nothing the failed run may have stored plays a part in this
  // result.
  ProcessResult with = world->Lumadm(host, initArgs("cqlsh2", credentialFlags()));
  EXPECT_EQ(with.status, 0) << with.out << with.err;
}

}  // namespace
}  // namespace lumadm::testing
