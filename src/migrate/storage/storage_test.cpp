// StorageManager against kubesim: the volumes and claims as created (read
// back with real kubectl), the checks before the node stops, and the group
// recorded for the node.
#include "migrate/storage/storage.h"

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <fstream>

#include <chrono>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "console/testing.h"
#include "kube/client.h"
#include "migrate/record/record.h"
#include "migrate/config/fs.h"
#include "tests/support/kubesim.h"
#include "util/process.h"

namespace lumadm::migrate::storage {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using ::testing::HasSubstr;

// Gives a test its own directory tree and simulated API server. Dirs, Config and Record lay out
// the host's folders, the local and stored configuration and the cluster record; Manager then
// reads the configuration and the record back, so it has to come after those two. The tests drive
// the StorageManager it returns and check the outcome through kubectl, the server or the files.
class Storage : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test binaries running side by side apart, and the test name does the
    // same for tests within one process.
    dir_ = fs::path(::testing::TempDir()) /
           ("storage-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // ValidateMountTargets calls SetUp again under the same test name, so this path can have been
    // used before; a leftover file would change the groups that are found.
    fs::remove_all(dir_);
    fs::create_directories(dir_ / "conf");
    ASSERT_TRUE(server_.Start({.namespaces = {"import", "lumidor"}, .crds = {"clusterconfigs.vantrel.com"}}));
    // The run reads the operator's image configuration before anything else.
    json images = {{"apiVersion", "v1"},
                   {"kind", "ConfigMap"},
                   {"metadata", {{"name", "lumidor-cass-operator-manager-config"}, {"namespace", "lumidor"}}},
                   {"data", {{"image_config.yaml", "apiVersion: config.k8ssandra.io/v1beta1\nkind: ImageConfig\n"}}}};
    ASSERT_TRUE(server_->Create(images));
    ASSERT_TRUE(record::AddClusterConfigKinds(client_));
    kubeconfig_ = server_.Kubeconfig("import");
  }
  // Also called in the middle of ValidateMountTargets, so it must leave the fixture ready for
  // another SetUp. The record goes before the server stops because it works through that server's
  // client.
  void TearDown() override {
    records_.reset();
    server_.Stop();
    // The error_code overload keeps a failed cleanup from throwing out of TearDown.
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  std::string P(const std::string& rel) const { return (dir_ / rel).string(); }

  // The record: Test Cluster, dc1, three nodes of rack1; node 0 is this host.
  void Record(int64_t other_group = 0) {
    // These values come back in the object names: "Test Cluster" becomes "testcluster", so node
    // 0's first claim is "server-data-testcluster-dc1-rack1-sts-0".
    apis::ClusterConfigSpec spec{.cluster = "Test Cluster", .server_type = "kelva", .server_version = "6.8.25",
                                 .datacenter = "dc1"};
    for (int i = 0; i < 3; ++i) {
      spec.node_infos.push_back({.address = "127.0.0." + std::to_string(i + 1),
                                 .host_id = "host-" + std::to_string(i),
                                 .rack = "rack1",
                                 .ordinal = std::to_string(i),
                                 .kube_node = "node-" + std::to_string(i)});
    }
    // Node 1 stands for a host that has been checked already. 0 means it has no group recorded, so
    // this host may have a different one, such as 999; a nonzero value must equal this host's
    // group.
    spec.node_infos[1].fs_group_id = other_group;
    spec.node_infos[2].migrated = true;
    ASSERT_TRUE(record::StoreClusterConfig(client_, record::ReplaceSpec(spec)));
  }

  // cassandra.yaml here and as stored by import init.
  void Config(const std::string& local_yaml, const std::string& stored_yaml) {
    // The two texts are separate so that a test can make the host's file and the stored copy
    // disagree, which is what the mount path check looks for.
    std::ofstream(dir_ / "conf" / "cassandra.yaml") << local_yaml;
    json cm = {{"apiVersion", "v1"},
               {"kind", "ConfigMap"},
               {"metadata", {{"name", "cass-config"}, {"namespace", "import"}}},
               {"data", {{"cassandra-yaml", stored_yaml}}}};
    // Create refuses a name that exists, so Config can run once per server start; a test with
    // several configurations has to restart the server between them.
    ASSERT_TRUE(server_->Create(cm));
  }

  // `extra` is appended as top-level YAML, so it must consist of whole lines.
  std::string Yaml(const std::string& extra = "") const {
    // The first directory ends in "data" and its volume is expected at the parent, d0, while d1
    // and d2 are expected as they are written here.
    return "cluster_name: Test Cluster\ndata_file_directories:\n  - " + P("d0/data") + "\n  - " + P("d1") + "\n  - " +
           P("d2") + "\ncommitlog_directory: " + P("commitlog") + "\n" + extra;
  }

  // The manager keeps pointers to configs_, node_ and *records_, which is why they are fixture
  // members and not locals. A second call replaces their contents, so a manager from an earlier
  // call must not be used afterwards.
  StorageManager Manager() {
    {
      console::ScopedCapture quiet;
      // The test has a single configuration folder, so it is given for both directories.
      auto parsed = config::ConfigStore(client_).ParseConfigs(config::ConfigDirectories{P("conf"), P("conf")});
      EXPECT_TRUE(parsed) << parsed.error().message;
      configs_ = parsed ? std::move(*parsed) : config::Configs{};
    }
    records_ = std::make_unique<record::ClusterRecord>(client_);
    auto spec = records_->ClusterConfig();
    EXPECT_TRUE(spec) << spec.error().message;
    // A copy of this host's entry, which ValidateMountTargets writes the group into. The stored
    // record is a separate thing, and the tests check both.
    node_ = (*spec)->node_infos[0];
    StorageManager m = NewStorageManager(client_, "import", configs_, "", node_, *records_);
    // Replaces the system clock that a manager has by default, so its waits run on the fixture's
    // clock. A test that needs other pacing sets m.clock again after this call.
    m.clock = &clock_;
    return m;
  }

  // Builds the folders that Yaml names, with one group for the three data directories and another
  // for the commit log, so that a test can make them disagree.
  void Dirs(gid_t data_group, gid_t commitlog_group) {
    // d2 gets no file, so an empty data directory is part of what the walks meet.
    for (const char* d : {"d0/data/ks/t1", "d1/ks", "d2", "commitlog"}) fs::create_directories(dir_ / d);
    for (const char* f : {"d0/data/ks/t1/nb-1-big-Data.db", "d1/ks/x.db", "commitlog/CommitLog-7-1.log"}) {
      std::ofstream(dir_ / f) << "x";
    }
    auto chgrp = [&](const std::string& top, gid_t g) {
      // Changing a file to an arbitrary group needs root. ValidateMountTargets depends on the
      // groups and skips itself without root; the other tests pass with whatever group the files
      // have.
      if (::geteuid() != 0) return;  // then everything keeps the tester's group
      // A uid of -1 leaves the owner unchanged. The iterator yields what is below the top
      // directory but not the directory itself, which the call after the loop covers.
      for (auto& e : fs::recursive_directory_iterator(dir_ / top))
        ASSERT_EQ(::lchown(e.path().c_str(), static_cast<uid_t>(-1), g), 0);
      ASSERT_EQ(::lchown((dir_ / top).c_str(), static_cast<uid_t>(-1), g), 0);
    };
    chgrp("d0", data_group);
    chgrp("d1", data_group);
    chgrp("d2", data_group);
    chgrp("commitlog", commitlog_group);
  }

  // Runs the source tree's kubectl against the simulated server and parses its output; "-o json"
  // is added here, so callers leave it out. A failed run is recorded as a test failure and gives a
  // null value.
  json Kubectl(const std::vector<std::string>& args) {
    std::vector<std::string> argv{std::string(LUMADM_SOURCE_DIR) + "/tools/kubectl", "--kubeconfig", kubeconfig_};
    argv.insert(argv.end(), args.begin(), args.end());
    argv.insert(argv.end(), {"-o", "json"});
    // The error stream is captured on its own, so a warning can't end up in the JSON and the text
    // is at hand for the failure message.
    auto run = util::RunProcess({.argv = argv, .err = util::Stream::Capture});
    EXPECT_TRUE(run && run->ok()) << "kubectl failed: " << (run ? run->err : run.error().message);
    return run && run->ok() ? json::parse(run->out) : json();
  }

  // Reads the record from the server and not through records_, so it shows what was stored and not
  // what the run holds in memory.
  int64_t StoredGroup(size_t node) {
    auto rec = server_->Get("vantrel.com/v1alpha1", "ClusterConfig", "import", "cluster-migrate-config");
    EXPECT_TRUE(rec);
    // An entry without the field reads as 0, the value for no recorded group; -1 marks a record
    // that couldn't be read, so the two are not mixed up.
    return rec ? (*rec)["spec"]["nodeinfos"][node].value("fsgroupId", int64_t{0}) : -1;
  }

  fs::path dir_;
  ::lumadm::testing::KubeSim server_;
  // Bound once, when the fixture is constructed and before Start. It must be declared after
  // server_, because members are initialized in declaration order, and the same reference serves
  // after a restart.
  kube::Client& client_ = server_.client();
  std::string kubeconfig_;
  config::Configs configs_;
  // Held by pointer because Manager makes a new one on each call and TearDown has to drop it
  // before the server stops.
  std::unique_ptr<record::ClusterRecord> records_;
  apis::NodeInfo node_;
  ::lumadm::testing::BinderPacedClock clock_{[this]() -> kubesim::Server& { return server_.server(); }, "import"};
};

// The volume without apiVersion, kind and claimRef, in the shape that Written returns. The name
// and the path are the parts that vary.
json ExpectedPV(const std::string& name, const std::string& path) {
  json pv = json::parse(R"({
    "metadata": {"annotations": {"pv.kubernetes.io/provisioned-by": "openebs.io/local"}},
    "spec": {
      "capacity": {"storage": "5Gi"},
      "accessModes": ["ReadWriteOnce"],
      "storageClassName": "default",
      "persistentVolumeReclaimPolicy": "Retain",
      "volumeMode": "Filesystem",
      "nodeAffinity": {"required": {"nodeSelectorTerms": [
        {"matchExpressions": [{"key": "kubernetes.io/hostname", "operator": "In", "values": ["node-0"]}]}]}}
    }})");
  pv["metadata"]["name"] = name;
  pv["spec"]["local"] = {{"path", path}};
  return pv;
}

// The claim's counterpart to ExpectedPV. Its volumeName is the claim's own name after "pvc-",
// which ties the pair together before the binder sees them.
json ExpectedPVC(const std::string& name) {
  return {{"metadata",
           {{"name", name},
            {"namespace", "import"},
            {"annotations",
             {{"pv.kubernetes.io/provisioned-by", "openebs.io/local"},
              {"volume.kubernetes.io/selected-node", "node-0"}}}}},
          {"spec",
           {{"accessModes", {"ReadWriteOnce"}},
            {"resources", {{"requests", {{"storage", "5Gi"}}}}},
            {"storageClassName", "default"},
            {"volumeMode", "Filesystem"},
            {"volumeName", "pvc-" + name}}}};
}

// Only the fields lumadm writes; the server's own (uid, status, claimRef) are dropped.
json Written(const json& obj, bool claim) {
  // Metadata is copied field by field, but labels and annotations are copied whole, so an
  // unexpected one makes the comparison fail.
  json m = {{"name", obj["metadata"]["name"]}};
  // Claims live in a namespace; volumes are cluster-wide and have none.
  if (claim) m["namespace"] = obj["metadata"]["namespace"];
  if (obj["metadata"].contains("annotations")) m["annotations"] = obj["metadata"]["annotations"];
  if (obj["metadata"].contains("labels")) m["labels"] = obj["metadata"]["labels"];
  // A copy, so the caller's object keeps its claimRef, which VolumesAndClaimsAsCreated looks at
  // afterwards. Apart from claimRef the spec is compared in full, so an additional field shows up
  // as a difference.
  json spec = obj["spec"];
  spec.erase("claimRef");
  return {{"metadata", m}, {"spec", spec}};
}

TEST_F(Storage, VolumesAndClaimsAsCreated) {
  // The folders must exist before the volumes are made, because CreateVolumeMounts first walks
  // them to fix the rights.
  Dirs(0, 0);
  Config(Yaml(), Yaml());
  Record();
  StorageManager m = Manager();
  const auto start = clock_.Now();
  auto made = m.CreateVolumeMounts();
  ASSERT_TRUE(made) << made.error().message;
  // No fixed pause: done once the binder has bound the claims.
  EXPECT_LE(clock_.Now() - start, kBindPollInterval);
  for (const char* claim : {"server-data-testcluster-dc1-rack1-sts-0", "commitlog-testcluster-dc1-rack1-sts-0"})
    EXPECT_EQ(Kubectl({"get", "pvc", claim, "-n", "import"})["status"].value("phase", ""), "Bound") << claim;

  // Data volumes are numbered from the second one on, in the order of the configured directories,
  // and the commit log has a name of its own.
  const std::vector<std::pair<std::string, std::string>> volumes = {
      {"server-data", P("d0")}, {"server-data-1", P("d1")}, {"server-data-2", P("d2")}, {"commitlog", P("commitlog")}};
  for (const auto& [volume, path] : volumes) {
    SCOPED_TRACE(volume);
    // The name is the volume, then cluster, datacenter and rack, then "sts" and the node's
    // ordinal. It has to equal what the StatefulSet gives its claim, or the StatefulSet would not
    // adopt this one.
    const std::string claim = volume + "-testcluster-dc1-rack1-sts-0";
    EXPECT_EQ(m.GetPVCName(volume), claim);
    const json pv = Kubectl({"get", "pv", "pvc-" + claim});
    EXPECT_EQ(Written(pv, false), ExpectedPV("pvc-" + claim, path));
    // Bound ahead to its claim by name; the binder adds the uid.
    EXPECT_EQ(pv["spec"]["claimRef"].value("namespace", ""), "import");
    EXPECT_EQ(pv["spec"]["claimRef"].value("name", ""), claim);
    EXPECT_EQ(pv["spec"]["claimRef"].value("kind", ""), "PersistentVolumeClaim");
    EXPECT_EQ(Written(Kubectl({"get", "pvc", claim, "-n", "import"}), true), ExpectedPVC(claim));
  }
  // Four volumes and no more: the loop above would not notice an additional one.
  EXPECT_EQ(Kubectl({"get", "pv"})["items"].size(), volumes.size());
  // The rights fix ran first.
  struct stat st {};
  ::stat(P("d0/data/ks/t1/nb-1-big-Data.db").c_str(), &st);
  // With a umask of 022 the file starts as 0644; adding read and write for the group (060) gives
  // 0664, and the bits of the owner and of others stay as they were.
  EXPECT_EQ(st.st_mode & 0777, 0664);
}

// A claim the binder never binds (its reads answered Pending, as a cluster
// without a working binder would): the wait ends after its minute, naming
// the claim.
TEST_F(Storage, AClaimNeverBoundToItsVolumeEndsTheWait) {
  Dirs(0, 0);
  Config(Yaml(), Yaml());
  Record();
  const std::string claim = "commitlog-testcluster-dc1-rack1-sts-0";
  // The wait's reads list the claims by name: every one answers with the
  // data claims Bound and this one Pending (each read keeps its own).
  auto claim_of = [](const std::string& name, const char* phase) {
    return json{{"metadata", {{"name", name}, {"namespace", "import"}, {"resourceVersion", "1"}}},
                {"spec", {{"volumeName", "pvc-" + name}}},
                {"status", {{"phase", phase}}}};
  };
  kubesim::FaultRule pending;
  // Only reads are answered by the rule, so the POST requests that create the claims on the same
  // path still reach the server.
  pending.method = "GET";
  pending.path_regex = "/api/v1/namespaces/import/persistentvolumeclaims";
  // The answer has to hold for each poll of the wait. If a read got through, it could show the
  // claim that the server's binder has bound meanwhile.
  pending.times = 0;
  pending.code = 200;
  pending.content_type = "application/json";
  pending.raw_body = json{{"apiVersion", "v1"},
                          {"kind", "PersistentVolumeClaimList"},
                          {"metadata", {{"resourceVersion", "1"}}},
                          {"items", {claim_of("server-data-testcluster-dc1-rack1-sts-0", "Bound"),
                                     claim_of("server-data-1-testcluster-dc1-rack1-sts-0", "Bound"),
                                     claim_of("server-data-2-testcluster-dc1-rack1-sts-0", "Bound"),
                                     claim_of(claim, "Pending")}}}
                         .dump();
  server_->AddFault(pending);
  StorageManager m = Manager();
  // Lets the one-minute limit pass without a real minute; at a poll every 500 ms that is about 120
  // looks.
  FakeClock plain;
  m.clock = &plain;
  auto made = m.CreateVolumeMounts();
  ASSERT_FALSE(made);
  // Checked in two pieces, which leaves the wording between "is" and "not Bound" open.
  EXPECT_THAT(made.error().message, HasSubstr("the claim " + claim + " is "));
  EXPECT_THAT(made.error().message, HasSubstr("not Bound to its volume pvc-" + claim + " after 1 minute"));
  // At least the timeout and not exactly it, since the wait may notice the limit only after its
  // last sleep.
  EXPECT_GE(plain.Now() - Clock::time_point{}, kBindTimeout);
}

// The way back: the claims first, each awaited until gone (a claim that a
// pod still uses is kept by its protection finalizer), and only then the
// volumes; never a file.
TEST_F(Storage, DeleteVolumeMountsWaitsForTheClaimsBeforeTheVolumes) {
  Dirs(0, 0);
  Config(Yaml(), Yaml());
  Record();
  StorageManager m = Manager();
  ASSERT_TRUE(m.CreateVolumeMounts());
  const std::string claim = "server-data-testcluster-dc1-rack1-sts-0";
  // Once bound, kubesim's volume binder writes the claim no more: the
  // finalizer set here stays.
  auto bound = [&] {
    auto c = server_->Get("v1", "PersistentVolumeClaim", "import", claim);
    return c && c->value("status", json::object()).value("phase", "") == "Bound";
  };
  // The binder works in real time, so this is a real wait, of up to 500 times 10 ms, or about 5
  // seconds.
  for (int i = 0; i < 500 && !bound(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_TRUE(bound());
  // Read after the claim is Bound, so the object written back below is the binder's last version
  // and not an outdated one.
  json pvc = *server_->Get("v1", "PersistentVolumeClaim", "import", claim);
  // With a finalizer present the API server answers a delete by setting deletionTimestamp and
  // keeps the object, as it does while a pod uses the claim.
  pvc["metadata"]["finalizers"] = {"kubernetes.io/pvc-protection"};
  ASSERT_TRUE(server_->Put(pvc));

  ScriptedClock clock;
  clock.on_sleep = [&](int n) {
    // Still kept: no volume may go yet.
    EXPECT_TRUE(server_->Get("v1", "PersistentVolume", "", "pvc-" + claim)) << "sleep " << n;
    // The first two sleeps leave the claim in place, so the manager has to look again more than
    // once; the third releases it.
    if (n < 3) return;
    auto got = server_->Get("v1", "PersistentVolumeClaim", "import", claim);
    ASSERT_TRUE(got) << "the kept claim went before its finalizer";
    json kept = *got;
    // The timestamp proves that the manager had sent its delete before it began to wait.
    EXPECT_TRUE(kept["metadata"].contains("deletionTimestamp"));
    kept["metadata"].erase("finalizers");
    // Writing an object that is marked for deletion with no finalizers left completes the
    // deletion, so the next look finds it gone.
    ASSERT_TRUE(server_->Put(kept));
  };
  m.clock = &clock;
  auto deleted = m.DeleteVolumeMounts();
  ASSERT_TRUE(deleted) << deleted.error().message;
  // Four claims and four volumes.
  EXPECT_EQ(*deleted, 8u);
  // All three sleeps were for the kept claim. A fourth would also fail inside on_sleep, where the
  // claim is expected to exist still.
  EXPECT_EQ(clock.sleeps, 3);
  EXPECT_EQ(Kubectl({"get", "pv"})["items"].size(), 0u);
  EXPECT_EQ(Kubectl({"get", "pvc", "-n", "import"})["items"].size(), 0u);
  EXPECT_TRUE(fs::exists(P("d0/data/ks/t1/nb-1-big-Data.db")));
  EXPECT_TRUE(fs::exists(P("commitlog/CommitLog-7-1.log")));

  // Run again: nothing left to delete.
  auto again = m.DeleteVolumeMounts();
  ASSERT_TRUE(again) << again.error().message;
  EXPECT_EQ(*again, 0u);
}

// A volume or claim of this node's name is used only when it is what this
// run would create; one that points elsewhere (another folder, node, class,
// claim) is an error naming the field, and nothing is created.
TEST_F(Storage, ExistingVolumesAndClaimsMustBeThisNodesOwn) {
  Dirs(0, 0);
  Config(Yaml(), Yaml());
  Record();
  const std::string claim = "server-data-testcluster-dc1-rack1-sts-0";
  // Starts from the volume this run would create and applies one change, so a case differs from an
  // accepted object only in what it sets. The claim helper below works the same way.
  auto pv = [&](const std::function<void(json&)>& change) {
    json o = ExpectedPV("pvc-" + claim, P("d0"));
    o["apiVersion"] = "v1";
    o["kind"] = "PersistentVolume";
    change(o);
    return o;
  };
  auto pvc = [&](const std::function<void(json&)>& change) {
    json o = ExpectedPVC(claim);
    o["apiVersion"] = "v1";
    o["kind"] = "PersistentVolumeClaim";
    change(o);
    return o;
  };
  struct Case {
    const char* name;
    json existing;
    std::string error;  // empty: used as it is
  };
  const Case cases[] = {
      {"this node's volume", pv([](json&) {}), ""},
      {"this node's claim", pvc([](json&) {}), ""},
      {"this node's volume, bound to this node's claim",
       pv([&](json& o) { o["spec"]["claimRef"] = {{"namespace", "import"}, {"name", claim}}; }), ""},
      {"volume of another folder", pv([](json& o) { o["spec"]["local"]["path"] = "/elsewhere"; }),
       "its spec.local.path is \"/elsewhere\""},
      {"volume of another folder on another node of another class", pv([](json& o) {
         // Folder, class and node all differ here, yet the expected error names the folder: the
         // path is compared before the other two.
         o["spec"]["local"]["path"] = "/elsewhere";
         o["spec"]["storageClassName"] = "fast";
         o["spec"]["nodeAffinity"]["required"]["nodeSelectorTerms"][0]["matchExpressions"][0]["values"] = {"node-9"};
       }),
       "its spec.local.path is \"/elsewhere\""},
      {"volume on another node", pv([](json& o) {
         o["spec"]["nodeAffinity"]["required"]["nodeSelectorTerms"][0]["matchExpressions"][0]["values"] = {"node-9"};
       }),
       "its spec.nodeAffinity is"},
      {"volume of another class", pv([](json& o) { o["spec"]["storageClassName"] = "fast"; }),
       "its spec.storageClassName is \"fast\""},
      {"volume of another size", pv([](json& o) { o["spec"]["capacity"]["storage"] = "1Ti"; }),
       "its spec.capacity.storage is \"1Ti\""},
      {"volume bound to another claim",
       pv([](json& o) { o["spec"]["claimRef"] = {{"namespace", "other"}, {"name", "theirs"}}; }), "spec.claimRef"},
      // Its claim was deleted: it would never be bound again.
      {"volume Released", pv([](json& o) { o["status"] = {{"phase", "Released"}}; }), "it is Released"},
      {"claim of another volume", pvc([](json& o) { o["spec"]["volumeName"] = "some-other-volume"; }),
       "its spec.volumeName is \"some-other-volume\""},
      {"claim for another node",
       pvc([](json& o) { o["metadata"]["annotations"]["volume.kubernetes.io/selected-node"] = "node-9"; }),
       "volume.kubernetes.io/selected-node"},
  };
  // The cases share one server, so each has to remove its objects at the end or the next would
  // find them.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(server_->Create(c.existing));
    if (c.existing.contains("status")) {  // written as the controllers write it
      auto kind = server_->store().ResolveKind("v1", c.existing["kind"].get<std::string>());
      ASSERT_TRUE(kind);
      kubesim::WriteOptions status;
      status.status = true;
      status.internal = true;
      // Read back so that the update carries the version the server assigned on creation. The
      // empty namespace fits because the one case with a status is a volume.
      json now = *server_->Get("v1", c.existing["kind"], "", c.existing["metadata"]["name"]);
      now["status"] = c.existing["status"];
      ASSERT_TRUE(server_->store().Update(*kind, "", c.existing["metadata"]["name"], now, status));
    }
    StorageManager m = Manager();
    auto found = m.CheckExisting();
    if (c.error.empty()) {
      ASSERT_TRUE(found) << found.error().message;
      // One of this node's eight objects exists, the one planted by the case.
      EXPECT_EQ(*found, 1u);
      // An accepted object must not block the rest: creation keeps it and adds the ones that are
      // missing.
      auto made = m.CreateVolumeMounts();
      ASSERT_TRUE(made) << made.error().message;
    } else {
      ASSERT_FALSE(found);
      EXPECT_THAT(found.error().message, ::testing::HasSubstr(c.error));
      EXPECT_THAT(found.error().message, ::testing::HasSubstr("exists and is not this node's"));
      // The check creates nothing; the creation meets the same refusal.
      EXPECT_EQ(Kubectl({"get", "pv"})["items"].size() + Kubectl({"get", "pvc", "-n", "import"})["items"].size(), 1u);
      auto made = m.CreateVolumeMounts();
      ASSERT_FALSE(made);
      // The whole text is compared, so an operator gets the same explanation whether the early
      // check or the creation refuses.
      EXPECT_EQ(made.error().message, found.error().message);
    }
    // The volume binder may write back an object it read just before the
    // delete: delete until nothing comes back for a moment.
    for (int empty = 0, round = 0; empty < 5 && round < 200; ++round) {
      size_t seen = 0;
      for (const auto& kind : {"PersistentVolume", "PersistentVolumeClaim"}) {
        // kind is a plain C string, so one side is made a std::string to compare the text and not
        // the pointers.
        const std::string ns = kind == std::string("PersistentVolume") ? "" : "import";
        auto list = server_->List("v1", kind, ns);
        ASSERT_TRUE(list);
        for (const auto& item : (*list)["items"]) {
          ++seen;
          (void)server_->Delete("v1", kind, ns, item["metadata"]["name"].get<std::string>());
        }
      }
      // One object seen starts the count over. Five empty rounds in a row, about half a second,
      // end the loop, and 200 rounds cap it at roughly 20 seconds plus the requests.
      empty = seen == 0 ? empty + 1 : 0;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  }
}

// A claim deleted and made again has a new uid; the volume keeps the old
// one and is never bound to the new claim.
TEST(BindingMismatch, AVolumeBoundToAnEarlierClaimOfTheNameIsNotThisNodes) {
  // Namespace and name in claimRef match the claim in all cases, so the uid alone decides the
  // result.
  auto volume = [](json uid) {
    json ref = {{"namespace", "import"}, {"name", "server-data-x"}};
    // Without a uid the reference is as the manager writes it in advance, before the binder has
    // filled it in.
    if (!uid.is_null()) ref["uid"] = uid;
    return json{{"apiVersion", "v1"}, {"kind", "PersistentVolume"}, {"metadata", {{"name", "pvc-server-data-x"}}},
                {"spec", {{"claimRef", ref}}}};
  };
  const json claim = {{"apiVersion", "v1"},
                      {"kind", "PersistentVolumeClaim"},
                      {"metadata", {{"name", "server-data-x"}, {"namespace", "import"}, {"uid", "uid-now"}}}};
  const struct {
    const char* name;
    json uid;
    std::string error;
  } cases[] = {
      {"not bound yet", nullptr, ""},
      {"bound to this claim", "uid-now", ""},
      {"bound to an earlier claim", "uid-before", "bound to an earlier claim \"server-data-x\" (uid \"uid-before\")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string why = BindingMismatchOf(volume(c.uid), claim);
    if (c.error.empty()) {
      EXPECT_EQ(why, "");
    } else {
      EXPECT_THAT(why, ::testing::HasSubstr(c.error));
      EXPECT_THAT(why, ::testing::HasSubstr("exists and is not this node's"));
    }
  }
}

TEST_F(Storage, ValidateMountTargets) {
  if (::geteuid() != 0) GTEST_SKIP() << "files of other groups need root";
  struct Case {
    std::string name;
    gid_t data, commitlog;
    // The group already recorded for node 1, passed to Record; 0 for none.
    int64_t other_node;
    std::string stored_extra;  // makes the stored configuration differ
    std::string error;         // empty: succeeds and records `data`
  };
  // The failing cases differ from the first one in a single respect. In the mixed case with data
  // of group 0, that group counts like any other: 0 and 999 are two groups, so the check fails.
  const std::vector<Case> cases = {
      {"one group everywhere", 999, 999, 0, "", ""},
      {"another node recorded with the same group", 999, 999, 999, "", ""},
      {"everything group 0", 0, 0, 0, "", ""},
      {"data of group 0, commit log of 999", 0, 999, 0, "", "found multiple group ids in target directories"},
      {"commit log of another group", 999, 998, 0, "", "found multiple group ids in target directories"},
      {"another node with another group", 999, 999, 1234, "", "filesystem group id does not match other nodes"},
      {"paths differ from the stored ones", 999, 999, 0, "saved_caches_directory: /elsewhere\n",
       "node's mount paths differ from global configuration"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new server and tree for each case: Config can't create its ConfigMap twice, and a group
    // recorded by an earlier case would still be in the record.
    TearDown();
    SetUp();
    Dirs(c.data, c.commitlog);
    Config(Yaml(), Yaml(c.stored_extra));
    Record(c.other_node);
    StorageManager m = Manager();
    auto r = m.ValidateMountTargets();
    if (c.error.empty()) {
      ASSERT_TRUE(r) << r.error().message;
      // The group must reach both the caller's entry and the stored record, from which the other
      // hosts' runs read it.
      EXPECT_EQ(node_.fs_group_id, static_cast<int64_t>(c.data));
      EXPECT_EQ(StoredGroup(0), static_cast<int64_t>(c.data));
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message, c.error);
      // A failed check records nothing for this host, so the refused group can't be taken as a
      // valid one by another node.
      EXPECT_EQ(StoredGroup(0), 0);
    }
    EXPECT_EQ(StoredGroup(1), c.other_node);  // the other entries are kept as they were
  }
}

TEST_F(Storage, NoDataDirectories) {
  // This directory is never created, so nothing on the machine running the test can be picked up
  // as a data folder.
  config::SetFixedPathRoot(P("empty-host"));
  // Both sides hold the same text, so a difference between local and stored paths can't be the
  // cause of the error.
  Config("cluster_name: x\n", "cluster_name: x\n");
  Record();
  StorageManager m = Manager();
  auto v = m.ValidateMountTargets();
  auto c = m.CreateVolumeMounts();
  // Put back before the assertions: a failing ASSERT returns from the test at once and would leave
  // the root set for the tests that follow in this process.
  config::SetFixedPathRoot("");
  ASSERT_FALSE(v);
  EXPECT_EQ(v.error().message, "no data_file_directories found");
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().message, "no data_file_directories found");
}

}  // namespace
}  // namespace lumadm::migrate::storage
