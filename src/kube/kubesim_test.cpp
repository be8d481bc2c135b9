// The client against kubesim: operations end to end, what real kubectl sends
// for the same kubeconfig and flags, and the migrator lock (across processes,
// and on a fake clock for a dead holder).
#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>
#include <fstream>
#include <set>

#include <re2/re2.h>

#include "kube/connect.h"
#include "kube/lock.h"
#include "kube/log.h"
#include "kube/nodes.h"
#include "kube/testing.h"
#include "tests/support/kubesim.h"
#include "tests/support/process.h"
#include "tests/support/scoped_env.h"
#include "tests/support/temp_dir.h"

namespace lumadm::kube {
namespace {
namespace fs = std::filesystem;
using nlohmann::json;
using ::lumadm::testing::ScopedEnv;
using ::lumadm::testing::TempDir;

struct Output {
  int code = -1;
  std::string text;
};

// Returns the exit status and the captured standard output. A caller that wants error output in
// the text too must redirect it in the command, as the kubectl call below does with 2>&1.
Output Shell(const std::string& cmd) {
  ::lumadm::testing::ProcessResult run = ::lumadm::testing::RunShell(cmd);
  return {run.status, run.out};
}

// Gives each test its own simulated API server, temporary directory and kubeconfig. A failed start
// in SetUp is fatal, so the test body is then not run.
class KubeSim : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(server.Start({.server = {}}));
    kubeconfig = server.Kubeconfig("default");
  }
  void TearDown() override { server.Stop(); }

  // Connects the way the program does: resolve the namespace, then connect with it. The server's
  // own kubeconfig is filled in only when the flags name none, while the cache directory is always
  // replaced. Repeated calls in one test therefore share one discovery cache on disk, as separate
  // processes would.
  Connection Open(ConnectionFlags flags = {}) {
    if (flags.kubeconfig.empty()) flags.kubeconfig = kubeconfig;
    flags.cache_dir = dir.path() + "/cache";
    auto ns = ResolveNamespace(flags);
    // EXPECT is used because gtest's ASSERT macros need a function returning void, and this one
    // returns a connection.
    EXPECT_TRUE(ns) << ns.error().message;
    auto c = Connect(flags, ns.value_or("default"));
    EXPECT_TRUE(c) << c.error().message;
    return *c;
  }

  // Declared before the server, so it is destroyed after it.
  TempDir dir;
  ::lumadm::testing::KubeSim server;
  std::string kubeconfig;
};

TEST_F(KubeSim, ClientOperations) {
  Client c = Open().client;
  json cm = NewObject(kinds::ConfigMap, "cfg");
  cm["metadata"]["labels"] = {{"app", "db"}};
  cm["data"] = {{"a", "1"}};
  auto created = c.Create(cm);
  ASSERT_TRUE(created) << created.error().message;
  EXPECT_EQ((*created)["metadata"]["namespace"], "default");

  // cm is still the object as first built, so this is a second plain create under the same name.
  auto again = c.Create(cm);
  ASSERT_FALSE(again);
  EXPECT_TRUE(IsAlreadyExists(again.error()));
  EXPECT_EQ(again.error().message, "configmaps \"cfg\" already exists");

  // Both copies carry the resourceVersion returned by the create. Updating with the first moves
  // the stored version on, so the second, still holding the old one, must be refused as a
  // conflict.
  json stale = *created;
  json fresh = *created;
  fresh["data"]["a"] = "2";
  ASSERT_TRUE(c.Update(fresh));
  stale["data"]["a"] = "3";
  auto conflict = c.Update(stale);
  ASSERT_FALSE(conflict);
  EXPECT_TRUE(IsConflict(conflict.error()));
  EXPECT_EQ(conflict.error().message,
            "Operation cannot be fulfilled on configmaps \"cfg\": the object has been modified; please apply your "
            "changes to the latest version and try again");

  auto listed = c.List(kinds::ConfigMap, LabelSelector({{"app", "db"}}));
  ASSERT_TRUE(listed);
  ASSERT_EQ((*listed)["items"].size(), 1u);
  // The entry itself must name its kind, not just the list around it.
  EXPECT_EQ((*listed)["items"][0]["kind"], "ConfigMap");
  // The selector string is passed on as written. The only ConfigMap in this namespace has app=db,
  // so the negated form matches nothing.
  EXPECT_TRUE(c.List(kinds::ConfigMap, "app!=db").value()["items"].empty());

  // The callback edits the object and the client sends the difference. Removing a key and adding
  // another in one go checks that the patch carries the deletion too; otherwise "a" would survive
  // in the comparison below.
  auto patched = c.CreateOrPatch(kinds::ConfigMap, "cfg", [](json& o) -> Result<void> {
    o["data"].erase("a");
    o["data"]["b"] = "x";
    return {};
  });
  ASSERT_TRUE(patched) << patched.error().message;
  EXPECT_EQ(patched->operation, Operation::kPatched);
  EXPECT_EQ(c.Get(kinds::ConfigMap, "cfg").value()["data"], json({{"b", "x"}}));

  ASSERT_TRUE(c.Delete(kinds::ConfigMap, "cfg"));
  auto gone = c.Get(kinds::ConfigMap, "cfg");
  ASSERT_FALSE(gone);
  EXPECT_TRUE(IsNotFound(gone.error()));
  EXPECT_EQ(gone.error().message, "configmaps \"cfg\" not found");

  // The namespace is checked on the server: the error names the namespace, not the ConfigMap.
  auto no_ns = c.InNamespace("nope").Create(NewObject(kinds::ConfigMap, "x"));
  ASSERT_FALSE(no_ns);
  EXPECT_EQ(no_ns.error().message, "namespaces \"nope\" not found");

  auto node = GetNode(c, "missing-node");
  ASSERT_FALSE(node);
  EXPECT_EQ(node.error().message, "nodes \"missing-node\" not found");
}

// A dry-run client: every write goes out with dryRun=All, is answered as the
// real write would be (refusals included), and nothing changes on the server.
TEST_F(KubeSim, DryRunWritesChangeNothing) {
  Client real = Open().client;
  json cm = NewObject(kinds::ConfigMap, "kept");
  cm["data"] = {{"a", "1"}};
  json stored = real.Create(cm).value();
  auto log = std::make_shared<DryRunLog>();
  // The dry-run client is a separate one made from the real one, which keeps writing for real.
  // Both the test and the client hold the log.
  Client c = real.WithDryRun(log);
  EXPECT_TRUE(c.IsDryRun());
  EXPECT_FALSE(real.IsDryRun());
  // Taken after the setup create, so any write that reached the store later would make the
  // comparison near the end fail.
  const uint64_t rv = server->store().CurrentRv();
  server->ClearRequests();

  auto created = c.Create(NewObject(kinds::ConfigMap, "planned"));
  ASSERT_TRUE(created) << created.error().message;
  // The object was sent without a uid, so a non-empty one shows that the answer was filled in as
  // for a real create.
  EXPECT_FALSE((*created)["metadata"].value("uid", "").empty());
  // A later change of an object the dry run created is folded into its create.
  json changed = *created;
  changed["data"] = {{"b", "2"}};
  auto updated = c.Update(changed);
  ASSERT_TRUE(updated) << updated.error().message;
  EXPECT_EQ((*updated)["data"]["b"], "2");
  auto patched = c.Patch(kinds::ConfigMap, "kept", {{"data", {{"a", "2"}}}});
  ASSERT_TRUE(patched) << patched.error().message;
  EXPECT_EQ((*patched)["data"]["a"], "2");
  // A dry-run delete removes nothing, which is why the create of the same name right after it is
  // still refused.
  ASSERT_TRUE(c.Delete(kinds::ConfigMap, "kept"));
  auto exists = c.Create(cm);
  ASSERT_FALSE(exists);
  EXPECT_TRUE(IsAlreadyExists(exists.error()));
  // A copy of the stored object with an outdated resourceVersion: the dry run must report the same
  // conflict as a real update.
  json stale = stored;
  stale["metadata"]["resourceVersion"] = "1";
  auto conflict = c.Update(stale);
  ASSERT_FALSE(conflict);
  EXPECT_TRUE(IsConflict(conflict.error()));
  auto no_ns = c.InNamespace("nope").Create(NewObject(kinds::ConfigMap, "x"));
  ASSERT_FALSE(no_ns) << "a namespace the dry run does not create stays an error";
  EXPECT_EQ(no_ns.error().message, "namespaces \"nope\" not found");

  // A namespace the dry run creates: objects in it are logged unchecked.
  ASSERT_TRUE(c.Create(NewObject(kinds::Namespace, "fresh")));
  auto inside = c.InNamespace("fresh").Create(NewObject(kinds::ConfigMap, "x"));
  ASSERT_TRUE(inside) << inside.error().message;
  EXPECT_EQ((*inside)["metadata"]["namespace"], "fresh");

  // An unchanged revision means no write was stored; the reads through the real client then
  // confirm it object by object.
  EXPECT_EQ(server->store().CurrentRv(), rv);
  EXPECT_EQ(real.Get(kinds::ConfigMap, "kept").value()["data"]["a"], "1");
  EXPECT_FALSE(real.Get(kinds::ConfigMap, "planned"));
  EXPECT_FALSE(real.Get(kinds::Namespace, "fresh"));
  for (const auto& r : server->Requests()) {
    // Reads have no dry-run form, so only the other methods must carry the parameter.
    if (r.method == "GET") continue;
    EXPECT_EQ(r.query, "dryRun=All") << r.method << " " << r.path;
  }

  // The log holds accepted writes in call order. The three refused ones are absent, and the update
  // of "planned" has no line of its own because it was folded into the create. A Namespace has no
  // namespace itself, hence the empty part before the slash in "/fresh".
  std::vector<std::string> logged;
  for (const auto& w : *log)
    logged.push_back(fmt::format("{} {} {}/{}{}", w.verb, w.kind.kind, w.namespace_, w.name, w.checked ? "" : " (unchecked)"));
  EXPECT_EQ(logged, (std::vector<std::string>{"create ConfigMap default/planned", "patch ConfigMap default/kept",
                                              "delete ConfigMap default/kept", "create Namespace /fresh",
                                              "create ConfigMap fresh/x (unchecked)"}));
  // The folded create carries the data from the later update, although the object was first sent
  // without any.
  EXPECT_EQ((*log)[0].sent["data"], json({{"b", "2"}}));
}

TEST_F(KubeSim, CustomKindAppearsAfterItsDefinition) {
  Client c = Open().client;
  const Kind record{"vantrel.com/v1alpha1", "ClusterConfig"};
  // Registering the kind succeeds although the server does not know it yet; the failure appears
  // only when it is used.
  ASSERT_TRUE(c.AddKind(record));
  auto before = c.Get(record, "cluster-migrate-config");
  ASSERT_FALSE(before);
  EXPECT_EQ(before.error().message, "no matches for kind \"ClusterConfig\" in version \"vantrel.com/v1alpha1\"");

  // The definition is read from the source tree, so this also checks that the deployed manifest
  // loads.
  std::ifstream crd(std::string(LUMADM_SOURCE_DIR) + "/deploy/crds/clusterconfigs.vantrel.com.yaml");
  ASSERT_TRUE(crd);
  ASSERT_TRUE(server->Load(std::string(std::istreambuf_iterator<char>(crd), {})));
  // A new process with the old discovery cache on disk still finds it.
  Client d = Open().client;
  ASSERT_TRUE(d.AddKind(record));
  json obj = NewObject(record, "cluster-migrate-config");
  obj["spec"] = json::object();
  auto created = d.Create(obj);
  ASSERT_TRUE(created) << created.error().message;
  auto missing = d.Get(record, "other");
  ASSERT_FALSE(missing);
  // For a kind outside the core group the message has the group after the plural name, unlike
  // plain "configmaps" above.
  EXPECT_EQ(missing.error().message, "clusterconfigs.vantrel.com \"other\" not found");
}

// What lumadm and kubectl send for one kubeconfig set-up and flag set.
TEST_F(KubeSim, SameRequestsAsKubectl) {
  std::string kubectl = std::string(LUMADM_SOURCE_DIR) + "/tools/kubectl";
  // The comparison runs a real kubectl from the tools directory, so without it the test fails
  // rather than passing unchecked.
  ASSERT_TRUE(fs::exists(kubectl)) << "run scripts/setup";
  const std::string token = server->Token();
  std::string ca_data = testing::Base64ForTest(server->Certificates().ca_cert);
  // Builds a kubeconfig in which the cluster, user and context names are always the same. Files
  // merged from it therefore collide on every key, and the namespace seen in the request path
  // tells whose context was used.
  auto config = [&](const std::string& ns, const std::string& user_yaml) {
    return "apiVersion: v1\nkind: Config\nclusters:\n- name: sim\n  cluster:\n    server: " + server->Url() +
           "\n    certificate-authority-data: " + ca_data + "\nusers:\n- name: me\n  user:\n" + user_yaml +
           "contexts:\n- name: ctx\n  context: {cluster: sim, user: me, namespace: " + ns + "}\ncurrent-context: ctx\n";
  };
  // Stands for a credential plugin: it prints an ExecCredential with the valid token. It needs the
  // execute permission given here, and it is named by its full path in the config below.
  std::string plugin = dir.Write("plugin.sh",
                                 "#!/bin/sh\necho '{\"apiVersion\":\"client.authentication.k8s.io/v1beta1\",\"kind\":"
                                 "\"ExecCredential\",\"status\":{\"token\":\"" + token + "\"}}'\n",
                                 fs::perms(0700));
  // The file sits beside the configs, so the relative "tokenFile: token" below resolves to it. It
  // ends in a newline that is not part of the token.
  dir.Write("cfg/token", token + "\n");
  std::string main_cfg = dir.Write("cfg/main", config("alpha", "    token: " + token + "\n"));
  // Has a wrong token as well as another namespace, so the order of the merge changes both the
  // path and the outcome of the request.
  std::string second_cfg = dir.Write("cfg/second", config("beta", "    token: wrong\n"));
  std::string token_file_cfg = dir.Write("cfg/tokenfile", config("gamma", "    token: wrong\n    tokenFile: token\n"));
  std::string exec_cfg = dir.Write("cfg/exec", config("delta", "    exec:\n      apiVersion: client.authentication.k8s.io/v1beta1\n      command: " + plugin + "\n      interactiveMode: Never\n"));

  // One set-up written twice: args for kubectl's command line and flags for the client. The two
  // must be kept in step by hand, or the comparison means nothing.
  struct Case {
    std::string name;
    std::string kubeconfig_env;  // KUBECONFIG
    std::string args;            // the same flags, for kubectl
    std::function<void(ConnectionFlags&)> flags;
  };
  const std::vector<Case> cases = {
      {"simulator token context", kubeconfig, "", [](ConnectionFlags&) {}},
      {"client certificate context", kubeconfig, "--context kubesim-cert", [](ConnectionFlags& f) { f.context = "kubesim-cert"; }},
      {"impersonation", kubeconfig, "--as bob --as-group g1 --as-group g2 --as-uid 7",
       [](ConnectionFlags& f) {
         f.as = "bob";
         f.as_group = {"g1", "g2"};
         f.as_uid = "7";
       }},
      {"namespace flag and timeout", kubeconfig, "-n other --request-timeout 5s",
       [](ConnectionFlags& f) {
         f.namespace_ = "other";
         f.request_timeout = "5s";
       }},
      {"merged files, first wins", second_cfg.empty() ? "" : main_cfg + ":" + second_cfg, "", [](ConnectionFlags&) {}},
      {"merged files, other order", second_cfg + ":" + main_cfg, "", [](ConnectionFlags&) {}},
      {"token flag overrides", main_cfg, "--token wrong", [](ConnectionFlags& f) { f.token = "wrong"; }},
      {"token file wins over token", token_file_cfg, "", [](ConnectionFlags&) {}},
      {"exec plugin", exec_cfg, "", [](ConnectionFlags&) {}},
      {"insecure flag", main_cfg, "--insecure-skip-tls-verify", [](ConnectionFlags& f) { f.insecure_skip_tls_verify = true; }},
  };
  // Searches from the newest request back, since a client may also send discovery requests that
  // are not of interest. Empty when no ConfigMap list reached the server, for example because the
  // client failed before sending one.
  auto last_list = [&]() -> std::optional<kubesim::RequestRecord> {
    auto reqs = server->Requests();
    for (auto it = reqs.rbegin(); it != reqs.rend(); ++it)
      if (it->method == "GET" && it->path.ends_with("/configmaps")) return *it;
    return std::nullopt;
  };
  // Only the timeout is compared, as the two clients may differ in their other query parameters.
  // Gives an empty string when the query has none, so two requests without a timeout are equal.
  auto timeout_of = [](const std::string& query) {
    std::string t;
    RE2::PartialMatch(query, "timeout=([^&]+)", &t);
    return t;
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server->ClearRequests();
    // kubectl gets its own cache directory, so neither client can profit from discovery results
    // the other stored.
    Output k = Shell("env HOME=" + dir.path() + " KUBECONFIG=" + c.kubeconfig_env + " " + kubectl +
                   " get configmaps -o name --cache-dir " + dir.path() + "/kcache " + c.args + " 2>&1");
    auto theirs = last_list();
    ASSERT_TRUE(theirs) << k.text;

    server->ClearRequests();
    // Connects without the fixture's Open, which would fill in flags.kubeconfig and so bypass the
    // KUBECONFIG list under test.
    ScopedEnv env({{"KUBECONFIG", c.kubeconfig_env}, {"HOME", dir.path()}});
    ConnectionFlags f;
    f.cache_dir = dir.path() + "/cache";
    c.flags(f);
    auto ns = ResolveNamespace(f);
    ASSERT_TRUE(ns) << ns.error().message;
    auto conn = Connect(f, *ns);
    ASSERT_TRUE(conn) << conn.error().message;
    // The result is not asserted here: with a wrong token the list is meant to fail, and the
    // refused request is still recorded and compared.
    auto listed = conn->client.List(kinds::ConfigMap);
    auto ours = last_list();
    ASSERT_TRUE(ours) << (listed ? "" : listed.error().message);

    EXPECT_EQ(ours->path, theirs->path);
    EXPECT_EQ(ours->auth, theirs->auth);
    EXPECT_EQ(ours->user, theirs->user);
    EXPECT_EQ(ours->status, theirs->status) << k.text;
    EXPECT_EQ(ours->impersonate_user, theirs->impersonate_user);
    EXPECT_EQ(ours->impersonate_uid, theirs->impersonate_uid);
    EXPECT_EQ(ours->impersonate_groups, theirs->impersonate_groups);
    EXPECT_EQ(timeout_of(ours->query), timeout_of(theirs->query));
    // Both must agree on success or failure, whichever it is for this case.
    EXPECT_EQ(bool(listed), k.code == 0) << k.text;
  }
}

// Records every holder written to the Lease, in order.
class LeaseHistory : public kubesim::Controller {
 public:
  // The vector is shared because the server takes ownership of the controller, while the test
  // reads the entries later.
  explicit LeaseHistory(std::shared_ptr<std::vector<std::string>> out) : out_(std::move(out)) {}
  std::string Name() const override { return "lease-history"; }
  void OnEvent(kubesim::Server&, const kubesim::WatchEvent& e) override {
    if (e.object.value("kind", "") != "Lease") return;
    // A release is recorded as an empty string, and a renewal repeats the current holder, so
    // readers must fold equal neighbours together.
    out_->push_back(e.object["spec"].value("holderIdentity", ""));
  }

 private:
  std::shared_ptr<std::vector<std::string>> out_;
};

// A helper program from the build tree; it is run below with a kubeconfig and a namespace as its
// arguments.
std::string Probe() { return std::string(LUMADM_BINARY_DIR) + "/src/kube/kube_lock_probe"; }

// Runs two, then three real processes that compete for one Lease, and judges from the history of
// its holders that they took turns.
TEST_F(KubeSim, LockAdmitsContendingProcessesOneAtATime) {
  for (int n : {2, 3}) {
    SCOPED_TRACE(n);
    // A namespace per round gives each round a fresh Lease, so the count of transitions starts
    // over.
    std::string ns = "lock" + std::to_string(n);
    ASSERT_TRUE(server->Create(json{{"apiVersion", "v1"}, {"kind", "Namespace"}, {"metadata", {{"name", ns}}}}));
    auto history = std::make_shared<std::vector<std::string>>();
    server->AddController(std::make_unique<LeaseHistory>(history));
    std::vector<std::unique_ptr<::lumadm::testing::BackgroundProcess>> procs;
    // Started one after another without waiting, so that the processes compete for the Lease.
    for (int i = 0; i < n; ++i)
      procs.push_back(std::make_unique<::lumadm::testing::BackgroundProcess>(
          std::vector<std::string>{Probe(), kubeconfig, ns}, "lock-probe"));
    std::vector<long long> entered;
    for (auto& p : procs) {
      // The limit of two minutes turns a process that never gets the lock into a failure instead
      // of a hang.
      int status = p->Wait(std::chrono::seconds(120));
      std::string text = p->Out() + p->Err();
      EXPECT_EQ(status, 0) << text;
      long long t = 0;
      EXPECT_TRUE(RE2::PartialMatch(text, "entered (\\d+)", &t)) << text;
      entered.push_back(t);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(300));  // the controller sees the last write
    auto lease = server->Get("coordination.k8s.io/v1", "Lease", ns, "migrator.k8ssandra.io");
    ASSERT_TRUE(lease);
    EXPECT_EQ((*lease)["spec"]["holderIdentity"], "");
    EXPECT_EQ((*lease)["spec"]["leaseDurationSeconds"], 1);
    // The first process to take the Lease does not count as a transition: three processes give 2.
    EXPECT_EQ((*lease)["spec"]["leaseTransitions"], n - 1);
    // Every holder gave the Lease up before the next one took it.
    std::vector<std::string> holders;
    // Drops repeats caused by renewals. For two processes, A, A, "", B, B, "" becomes A, "", B,
    // "", which is the 2 * n entries expected next.
    for (const auto& h : *history)
      if (holders.empty() || holders.back() != h) holders.push_back(h);
    ASSERT_EQ(holders.size(), size_t(2 * n)) << ::testing::PrintToString(holders);
    std::set<std::string> distinct;
    for (size_t i = 0; i < holders.size(); ++i) {
      // Even places must be holders and odd places releases. A Lease taken over without a release
      // would put two holders side by side and break the pattern.
      if (i % 2 == 0) {
        // An identity is a non-empty prefix, an underscore and a UUID; the fixed 1 opening the
        // third group is the version digit of a time-based UUID.
        EXPECT_TRUE(RE2::FullMatch(holders[i], R"(.+_[0-9a-f]{8}-[0-9a-f]{4}-1[0-9a-f]{3}-[0-9a-f]{4}-[0-9a-f]{12})")) << holders[i];
        distinct.insert(holders[i]);
      } else {
        EXPECT_EQ(holders[i], "");
      }
    }
    // As many different identities as processes: each got its turn, and none held the Lease twice.
    EXPECT_EQ(distinct.size(), size_t(n));
    auto ua = server->Requests().back().user_agent;
    EXPECT_TRUE(ua.ends_with("/leader-election")) << ua;
  }
}

// A fake clock that the election's background task advances while the test
// reads it. Once the Lease is held it stands still (sleeps take a moment of
// real time instead), so the renewals that follow cannot race time onward.
class SharedFakeClock : public Clock {
 public:
  time_point Now() override {
    std::lock_guard l(mu_);
    return now_;
  }
  // Until the clock is frozen, a sleep moves the fake time on by its full length and returns at
  // once, so waiting out a 10 s lease costs almost no real time.
  void Sleep(duration d) override {
    {
      std::lock_guard l(mu_);
      if (!frozen_) {
        now_ += d;
        return;
      }
    }
    // Sleeps after the mutex is released, so Now and Freeze are not held up. The short real pause
    // keeps a renewal loop from spinning while the fake time stands still.
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  // There is no way back: once frozen, the clock keeps its time for good.
  void Freeze() {
    std::lock_guard l(mu_);
    frozen_ = true;
  }

 private:
  std::mutex mu_;
  time_point now_{};
  bool frozen_ = false;
};

TEST_F(KubeSim, LockTakenFromADeadHolderAfterItsDuration) {
  // A Lease held by a process that does not exist. Nothing renews it, so the client may take it
  // only after its 10 s have passed.
  ASSERT_TRUE(server->Create(json{{"apiVersion", "coordination.k8s.io/v1"},
                                  {"kind", "Lease"},
                                  {"metadata", {{"name", "migrator.k8ssandra.io"}, {"namespace", "default"}}},
                                  {"spec", {{"holderIdentity", "gone-host_x"}, {"leaseDurationSeconds", 10}, {"leaseTransitions", 3}}}}));
  // The election's release may still run after the wait returns: the clock
  // lives as long as the process.
  static std::vector<std::unique_ptr<SharedFakeClock>> alive;
  // A fresh clock for each run of the test; the reference stays valid when the vector grows,
  // because the clock itself is on the heap.
  SharedFakeClock& clock = *alive.emplace_back(std::make_unique<SharedFakeClock>());
  struct Log {
    std::mutex mu;
    std::vector<std::string> lines;
    Clock::time_point acquired{};
  };
  auto log = std::make_shared<Log>();  // the background task may log after the test
  // The sink may be called from the election's background task, so it locks the log and keeps it
  // alive through a shared pointer. The clock is captured as a plain pointer, which the static
  // list above makes possible.
  SetLogSinkForTesting([log, c = &clock](const std::string&, const std::string& message) {
    std::lock_guard l(log->mu);
    log->lines.push_back(message);
    // The time is noted before the clock is frozen, at the moment the message is logged, so later
    // sleeps cannot add to the measured wait.
    if (message.starts_with("successfully acquired lease")) {
      log->acquired = c->Now();
      c->Freeze();
    }
  });
  Connection conn = Open();
  // The election uses a client of its own, opened with settings derived from the connection's.
  auto lock_client = Client::Open(LockSettings(*conn.settings), "default");
  ASSERT_TRUE(lock_client) << lock_client.error().message;
  // Read before the wait begins, so it is the zero point for both bounds below.
  auto start = clock.Now();
  ASSERT_TRUE(WaitForLock({}, *lock_client, "migrator.k8ssandra.io", clock));
  // A lambda called on the spot, so the log's mutex is held only for this one read.
  auto waited = [&] {
    std::lock_guard l(log->mu);
    return log->acquired - start;
  }();
  // Not before the holder's 10 s ran out, and at the first try after it
  // (each try waits at most 2 s plus 1.2 times as much).
  EXPECT_GE(waited, std::chrono::seconds(10));
  // The sum in milliseconds: the 10 s duration, one longest pause of 2 s + 1.2 * 2 s = 4.4 s, and
  // 0.1 s to spare.
  EXPECT_LE(waited, std::chrono::milliseconds(10000 + 4400 + 100));
  // The release runs in the background: wait for it on the server.
  nlohmann::json lease;
  // Up to 200 tries 20 ms apart, so about 4 s of real time. The fake clock cannot be used for this
  // wait.
  for (int i = 0; i < 200; ++i) {
    auto got = server->Get("coordination.k8s.io/v1", "Lease", "default", "migrator.k8ssandra.io");
    ASSERT_TRUE(got);
    lease = *got;
    // The default "x" makes a missing holder count as not yet released; only an empty string ends
    // the loop.
    if (lease["spec"].value("holderIdentity", "x").empty()) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_EQ(lease["spec"]["holderIdentity"], "");
  // Started at 3: taking the Lease over adds one, and giving it up adds none.
  EXPECT_EQ(lease["spec"]["leaseTransitions"], 4);
  {
    // The background task may still be logging, so the lines are read under the lock.
    std::lock_guard l(log->mu);
    const auto& lines = log->lines;
    EXPECT_NE(std::find(lines.begin(), lines.end(), "attempting to acquire leader lease default/migrator.k8ssandra.io..."),
              lines.end());
    EXPECT_NE(std::find(lines.begin(), lines.end(), "successfully acquired lease default/migrator.k8ssandra.io"),
              lines.end());
  }
  // Takes the sink out again, so messages from later tests do not land in this log or freeze this
  // clock.
  SetLogSinkForTesting(nullptr);
}

}  // namespace
}  // namespace lumadm::kube
