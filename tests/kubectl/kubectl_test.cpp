// Real kubectl and helm against kubesim: the server must be faithful enough
// for the tools administrators use.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <thread>

#include "sim/kubesim/server.h"
#include "tests/support/kubesim.h"
#include "tests/support/process.h"

namespace lumadm::kubesim {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using ::lumadm::testing::BackgroundProcess;

struct Output {
  int code = -1;
  std::string text;  // standard output and error together
};

// Wraps s for the shell as one literal word. Nothing is special inside single quotes except the
// quote itself, which is written by closing, adding an escaped quote and opening again: it's
// becomes 'it'\''s'.
std::string Quote(const std::string& s) {
  std::string q = "'";
  for (char c : s) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return q + "'";
}

// Gives each test its own home directory and server. Tests act through the real tools and check
// many results through server_ directly, so the stored object is judged apart from what kubectl
// prints.
class KubectlTest : public ::testing::Test {
 protected:
  void SetUp() override {
    tools_ = fs::path(LUMADM_SOURCE_DIR) / "tools";
    ASSERT_TRUE(fs::exists(tools_ / "kubectl") && fs::exists(tools_ / "helm"))
        << "tools/kubectl and tools/helm are missing: run scripts/setup";
    // The process id separates concurrent runs, and the test name separates the tests within one
    // run.
    home_ = fs::temp_directory_path() / ("kubesim-kubectl-" + std::to_string(getpid()) + "-" +
                                         ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(home_);
    fs::create_directories(home_);
    Restart(Options{});
  }
  // Starts the server and then takes its kubeconfig, in that order because the kubeconfig
  // describes the server now running. The options are a copy, so setting token_delay does not
  // touch the caller's. A test that needs other options calls this again after SetUp.
  void Restart(Options o) {
    o.token_delay = std::chrono::milliseconds(50);
    ASSERT_TRUE(server_.Start({.server = o}));
    kubeconfig_ = server_.Kubeconfig("default");
  }
  void TearDown() override {
    server_.Stop();
    fs::remove_all(home_);
  }

  // The paths are quoted here but args goes in as written, so callers can pass several words and
  // must quote braces and parentheses themselves. HELM_DRIVER=secret makes Helm keep its releases
  // as Secrets, which HelmInstallListUninstall counts.
  Output Sh(const std::string& tool, const std::string& args) {
    std::string cmd = "env HOME=" + Quote(home_.string()) + " KUBECONFIG=" + Quote(kubeconfig_) +
                      " HELM_DRIVER=secret " + Quote((tools_ / tool).string()) + " " + args + " 2>&1";
    ::lumadm::testing::ProcessResult run = ::lumadm::testing::RunShell(cmd);
    return {run.status, run.out};
  }
  Output Kubectl(const std::string& args) { return Sh("kubectl", args); }
  Output Helm(const std::string& args) { return Sh("helm", args); }

  // Runs kubectl, expecting success.
  std::string Ok(const std::string& args) {
    // EXPECT rather than ASSERT, because ASSERT can only return from a void function. The text
    // goes back even after a failure, so the caller's own checks still run.
    Output o = Kubectl(args);
    EXPECT_EQ(o.code, 0) << "kubectl " << args << "\n" << o.text;
    return o.text;
  }

  // Writes a file under home_, making directories on the way, so a name like
  // chart/templates/objects.yaml works. An existing file is overwritten, and the stream is closed
  // before the path is returned.
  std::string File(const std::string& name, const std::string& content) {
    fs::path p = home_ / name;
    fs::create_directories(p.parent_path());
    std::ofstream(p) << content;
    return p.string();
  }

  // A missing object is recorded as a failure and comes back as null. Indexing null with a key
  // gives null again, so a chain like Get(...)["data"]["k"] fails its comparison instead of
  // throwing. server_->Get takes the namespace before the name, the reverse of this.
  json Get(const std::string& api_version, const std::string& kind, const std::string& name,
           const std::string& ns = "default") {
    auto r = server_->Get(api_version, kind, ns, name);
    EXPECT_TRUE(r) << kind << " " << name << ": " << (r ? "" : r.error().message);
    return r ? *r : json();
  }

  fs::path tools_, home_;
  std::string kubeconfig_;
  ::lumadm::testing::KubeSim server_;
};

TEST_F(KubectlTest, CrudWithManifests) {
  std::string cm = File("cm.yaml", R"(apiVersion: v1
kind: ConfigMap
metadata:
  name: settings
  labels: {app: demo}
data:
  mode: fast
)");
  EXPECT_NE(Ok("create -f " + cm).find("configmap/settings created"), std::string::npos);
  Output again = Kubectl("create -f " + cm);
  EXPECT_NE(again.code, 0);
  EXPECT_NE(again.text.find(R"(Error from server (AlreadyExists): error when creating ")" + cm +
                            R"(": configmaps "settings" already exists)"),
            std::string::npos)
      << again.text;
  // create leaves no record of the applied manifest on the object, so the first apply has to add
  // that annotation and reports configured. The second finds nothing to change.
  EXPECT_NE(Ok("apply -f " + cm).find("configmap/settings configured"), std::string::npos);
  EXPECT_NE(Ok("apply -f " + cm).find("configmap/settings unchanged"), std::string::npos);
  EXPECT_NE(Ok("get configmaps -l app=demo").find("settings"), std::string::npos);
  // Standard error is part of the text, so equality with the empty string also rules out a
  // warning. The inner quotes keep the shell from reading the parentheses.
  EXPECT_EQ(Ok("get configmaps -l 'app notin (demo)' -o name"), "");

  Ok("label configmap settings tier=back");
  // The data begins as mode: fast. In a merge patch null deletes, so mode goes and merged comes;
  // the JSON patch then adds json and the strategic patch adds strategic, which leaves the three
  // keys compared below.
  Ok("patch configmap settings --type=merge -p '{\"data\":{\"merged\":\"1\",\"mode\":null}}'");
  Ok("patch configmap settings --type=json -p '[{\"op\":\"add\",\"path\":\"/data/json\",\"value\":\"2\"}]'");
  Ok("patch configmap settings --type=strategic -p '{\"data\":{\"strategic\":\"3\"}}'");
  json got = json::parse(Ok("get configmap settings -o json"));
  EXPECT_EQ(got["metadata"]["labels"]["tier"], "back");
  EXPECT_EQ(got["data"], (json{{"merged", "1"}, {"json", "2"}, {"strategic", "3"}}));

  // A JSON patch may remove only a path that exists, so this must fail rather than do nothing.
  Output bad = Kubectl("patch configmap settings --type=json -p '[{\"op\":\"remove\",\"path\":\"/data/nope\"}]'");
  EXPECT_NE(bad.code, 0);
  Output missing = Kubectl("patch configmap nope --type=merge -p '{}'");
  EXPECT_NE(missing.text.find(R"(Error from server (NotFound): configmaps "nope" not found)"), std::string::npos)
      << missing.text;

  EXPECT_NE(Ok("delete configmap settings").find(R"(configmap "settings" deleted)"), std::string::npos);
  Output gone = Kubectl("get configmap settings");
  EXPECT_NE(gone.text.find(R"(Error from server (NotFound): configmaps "settings" not found)"), std::string::npos);
  Output nons = Kubectl("create -f " + cm + " -n nowhere");
  EXPECT_NE(nons.text.find(R"(namespaces "nowhere" not found)"), std::string::npos) << nons.text;
}

// kubectl's --dry-run=server sends dryRun=All: the answer is the object as it
// would be stored, and nothing is stored or announced.
TEST_F(KubectlTest, ServerSideDryRunStoresNothing) {
  Ok("create configmap kept --from-literal=k=v");
  const uint64_t rv = server_->store().CurrentRv();

  json cm = json::parse(Ok("create configmap planned --from-literal=k=v --dry-run=server -o json"));
  EXPECT_EQ(cm["metadata"]["name"], "planned");
  EXPECT_EQ(cm["metadata"]["namespace"], "default");
  EXPECT_FALSE(cm["metadata"].value("uid", "").empty()) << cm.dump();
  EXPECT_FALSE(cm["metadata"].value("creationTimestamp", "").empty()) << cm.dump();
  json web = {{"apiVersion", "v1"},
              {"kind", "Service"},
              {"metadata", {{"name", "web"}}},
              {"spec", {{"ports", json::array({{{"port", 80}}})}}}};
  json svc = json::parse(Ok("create --dry-run=server -o json -f " + File("web.json", web.dump())));
  EXPECT_FALSE(svc["spec"].value("clusterIP", "").empty()) << svc.dump();
  Ok("label configmap kept tier=back --dry-run=server");
  Ok("delete configmap kept --dry-run=server");
  // Looked up with server_->Get because the fixture's Get would record the absence as a failure.
  EXPECT_FALSE(server_->Get("v1", "ConfigMap", "default", "planned"));
  EXPECT_FALSE(server_->Get("v1", "Service", "default", "web"));
  json kept = Get("v1", "ConfigMap", "kept");
  EXPECT_FALSE(kept["metadata"].contains("labels")) << kept.dump();
  EXPECT_EQ(server_->store().CurrentRv(), rv) << "a dry run moved the resource version (a watch would see it)";

  // Refusals are the real call's.
  struct Case {
    std::string args, want;
  } cases[] = {
      {"create configmap kept --from-literal=k=v --dry-run=server",
       R"(configmaps "kept" already exists)"},
      {"create configmap planned --from-literal=k=v -n nowhere --dry-run=server", R"(namespaces "nowhere" not found)"},
      {"create configmap Bad_Name --from-literal=k=v --dry-run=server", "Invalid value"},
  };
  for (const auto& c : cases) {
    Output o = Kubectl(c.args);
    EXPECT_NE(o.code, 0) << c.args;
    EXPECT_NE(o.text.find(c.want), std::string::npos) << c.args << "\n" << o.text;
  }
  EXPECT_EQ(server_->store().CurrentRv(), rv);
  // A stale resourceVersion conflicts in a dry run as in a real update.
  json stale = kept;
  // The changed value below makes this a real update, and a version other than the stored one is
  // what should stop it.
  stale["metadata"]["resourceVersion"] = "1";
  stale["data"]["k"] = "w";
  Output conflict = Kubectl("replace --dry-run=server -f " + File("stale.json", stale.dump()));
  EXPECT_NE(conflict.text.find("Conflict"), std::string::npos) << conflict.text;
}

TEST_F(KubectlTest, TypedGeneratorsSpeakProtobuf) {
  Ok("create namespace team");
  Ok("create configmap gen --from-literal=k=v -n team");
  Ok("create secret generic pw --from-literal=password=s3cret -n team");
  Ok("create serviceaccount robot -n team");
  EXPECT_EQ(Get("v1", "ConfigMap", "gen", "team")["data"]["k"], "v");
  json secret = Get("v1", "Secret", "pw", "team");
  EXPECT_EQ(secret["type"], "Opaque");
  // Secret data is held in base64, so the literal s3cret from above reads back in this form.
  EXPECT_EQ(secret["data"]["password"], "czNjcmV0");
  EXPECT_FALSE(secret["metadata"].contains("generateName"));
  Get("v1", "ServiceAccount", "robot", "team");
  Ok("delete namespace team");
  // Deleting the namespace must take its contents along, and kubectl delete waits for the end by
  // default, so no polling is needed.
  EXPECT_FALSE(server_->Get("v1", "ConfigMap", "team", "gen"));
}

TEST_F(KubectlTest, ApplyMergesListsByKey) {
  std::string v1 = File("d1.yaml", R"(apiVersion: apps/v1
kind: Deployment
metadata: {name: web}
spec:
  replicas: 1
  selector: {matchLabels: {app: web}}
  template:
    metadata: {labels: {app: web}}
    spec:
      containers:
      - name: web
        image: nginx:1
        env: [{name: A, value: "1"}, {name: B, value: "2"}]
        ports: [{containerPort: 80}]
      - name: sidecar
        image: busybox:1
)");
  // Against the first manifest this drops the sidecar container and variable B. Apply compares
  // with what was last applied, so entries left out here are deleted from the live object.
  std::string v2 = File("d2.yaml", R"(apiVersion: apps/v1
kind: Deployment
metadata: {name: web}
spec:
  replicas: 2
  selector: {matchLabels: {app: web}}
  template:
    metadata: {labels: {app: web}}
    spec:
      containers:
      - name: web
        image: nginx:2
        env: [{name: A, value: "1"}]
        ports: [{containerPort: 80}, {containerPort: 443}]
)");
  Ok("apply -f " + v1);
  // A field set by someone else survives the next apply.
  Ok("patch deployment web --type=strategic -p "
     "'{\"spec\":{\"template\":{\"spec\":{\"containers\":[{\"name\":\"web\",\"resources\":{\"limits\":{\"cpu\":\"1\"}}}]}}}}'");
  Ok("apply -f " + v2);
  json d = Get("apps/v1", "Deployment", "web");
  EXPECT_EQ(d["spec"]["replicas"], 2);
  // Generation rises with each spec change: 1 on create, 2 after the patch, 3 after the second
  // apply.
  EXPECT_EQ(d["metadata"]["generation"], 3);
  const json& containers = d["spec"]["template"]["spec"]["containers"];
  // ASSERT, since the lines below index the first container. A single entry also shows that
  // sidecar was removed and not kept by the merge.
  ASSERT_EQ(containers.size(), 1u) << containers.dump();
  EXPECT_EQ(containers[0]["image"], "nginx:2");
  EXPECT_EQ(containers[0]["env"], json::parse(R"([{"name":"A","value":"1"}])"));
  EXPECT_EQ(containers[0]["ports"].size(), 2u);
  // The limit came from the patch and was in neither manifest, so apply leaves it. Containers are
  // matched by name, not replaced as a list.
  EXPECT_EQ(containers[0]["resources"]["limits"]["cpu"], "1");
}

TEST_F(KubectlTest, WaitAndWatch) {
  std::string pod = File("pod.yaml", R"(apiVersion: v1
kind: Pod
metadata: {name: p1, labels: {app: db}}
spec:
  containers: [{name: c, image: busybox}]
)");
  Ok("apply -f " + pod);
  // Each change is made once kubectl is watching, however slow it starts.
  auto watching = [&](const std::string& path) {
    // Polls the request log for up to 30 seconds, 600 rounds of 50 ms, and returns false if no
    // watch on the path was seen. Old requests count too, so the log must be cleared before
    // waiting on a path that was watched earlier.
    for (int i = 0; i < 600; ++i) {
      for (const auto& r : server_->Requests())
        if (r.path == path && r.query.find("watch=true") != std::string::npos) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
  };
  const std::string pods = "/api/v1/namespaces/default/pods";
  // Plays the kubelet while the main thread is blocked in kubectl wait. The ready status is put
  // only after the watch has begun. A failed ASSERT leaves just this lambda, and the wait then
  // runs into its own timeout.
  std::thread kubelet([&] {
    ASSERT_TRUE(watching(pods));
    json p = Get("v1", "Pod", "p1");
    p["status"] = {{"phase", "Running"}, {"conditions", {{{"type", "Ready"}, {"status", "True"}}}}};
    EXPECT_TRUE(server_->Put(p));
  });
  Output waited = Kubectl("wait --for=condition=Ready pod/p1 --timeout=60s");
  // Joined before any check on the result: the thread uses this function's locals by reference,
  // and destroying a joinable thread ends the program.
  kubelet.join();
  EXPECT_EQ(waited.code, 0) << waited.text;
  EXPECT_NE(waited.text.find("pod/p1 condition met"), std::string::npos) << waited.text;
  // Nothing here sets a condition called Missing, so this wait is expected to end by its timeout.
  Output timed_out = Kubectl("wait --for=condition=Missing pod/p1 --timeout=1s");
  EXPECT_NE(timed_out.code, 0);

  // get -w runs until interrupted: started in the background, and stopped
  // once the last event is out.
  server_->ClearRequests();
  // Started from an argument list, so the paths need no quoting. env replaces itself with kubectl,
  // so the SIGINT below reaches kubectl itself.
  BackgroundProcess watcher({"env", "HOME=" + home_.string(), "KUBECONFIG=" + kubeconfig_, "HELM_DRIVER=secret",
                             (tools_ / "kubectl").string(), "get", "configmaps", "-w", "--output-watch-events", "-o",
                             "json"},
                            "watch");
  ASSERT_TRUE(watching("/api/v1/namespaces/default/configmaps"));
  Ok("apply -f " + File("w.yaml", "apiVersion: v1\nkind: ConfigMap\nmetadata: {name: w1}\n"));
  Ok("label configmap w1 x=y");
  Ok("delete configmap w1");
  // The deletion is the last of the three changes, so once its event is printed the ADDED and
  // MODIFIED events should be out as well.
  watcher.WaitForOutput(R"("type":"DELETED")", std::chrono::seconds(30));
  std::string watched = watcher.Out();
  watcher.Signal(SIGINT);
  watcher.Wait();
  EXPECT_NE(watched.find(R"("type":"ADDED")"), std::string::npos) << watched;
  EXPECT_NE(watched.find(R"("type":"MODIFIED")"), std::string::npos) << watched;
  EXPECT_NE(watched.find(R"("type":"DELETED")"), std::string::npos) << watched;

  server_->ClearRequests();
  // Deletes the pod only once kubectl is watching, so wait --for=delete has to see it go rather
  // than find it absent from the start.
  std::thread deleter([&] {
    ASSERT_TRUE(watching(pods));
    EXPECT_TRUE(server_->Delete("v1", "Pod", "default", "p1"));
  });
  Output deleted = Kubectl("wait --for=delete pod/p1 --timeout=60s");
  deleter.join();
  EXPECT_EQ(deleted.code, 0) << deleted.text;
}

TEST_F(KubectlTest, CustomResourcesAndCredentials) {
  std::string crd = File("crd.yaml", R"(apiVersion: apiextensions.k8s.io/v1
kind: CustomResourceDefinition
metadata: {name: clusterconfigs.vantrel.com}
spec:
  group: vantrel.com
  scope: Namespaced
  names: {plural: clusterconfigs, singular: clusterconfig, kind: ClusterConfig, shortNames: [ccfg]}
  versions:
  - name: v1alpha1
    served: true
    storage: true
    subresources: {status: {}}
    schema: {openAPIV3Schema: {type: object, x-kubernetes-preserve-unknown-fields: true}}
)");
  Ok("apply -f " + crd);
  Ok("wait --for=condition=Established crd/clusterconfigs.vantrel.com --timeout=10s");
  std::string cr = File("cr.yaml", R"(apiVersion: vantrel.com/v1alpha1
kind: ClusterConfig
metadata: {name: cluster-migrate-config}
spec: {clusterName: Test Cluster}
)");
  Ok("apply -f " + cr);
  // ccfg is the short name from the CRD. kubectl learns it through discovery, so this also checks
  // that discovery lists the new kind.
  EXPECT_NE(Ok("get ccfg").find("cluster-migrate-config"), std::string::npos);
  Ok("patch clusterconfig cluster-migrate-config --type=merge -p '{\"spec\":{\"seeds\":[\"a\"]}}'");
  Ok("patch clusterconfig cluster-migrate-config --subresource=status --type=merge -p '{\"status\":{\"ok\":true}}'");
  json got = Get("vantrel.com/v1alpha1", "ClusterConfig", "cluster-migrate-config");
  EXPECT_EQ(got["spec"]["seeds"], json({"a"}));
  EXPECT_EQ(got["status"]["ok"], true);
  // 1 on create, 2 after the spec patch. The status patch goes through the status subresource and
  // must not count.
  EXPECT_EQ(got["metadata"]["generation"], 2);
  // Strategic merge needs merge rules built into a type, which a custom resource does not have, so
  // the patch must be refused.
  Output smp = Kubectl("patch clusterconfig cluster-migrate-config --type=strategic -p '{\"spec\":{}}'");
  EXPECT_NE(smp.code, 0);
  Output missing = Kubectl("get clusterconfig nope");
  EXPECT_NE(missing.text.find(R"(clusterconfigs.vantrel.com "nope" not found)"), std::string::npos) << missing.text;

  // The client-certificate context works; a wrong token does not.
  EXPECT_NE(Ok("--context kubesim-cert get namespaces").find("kube-system"), std::string::npos);
  // Right address, wrong token. Certificate checks are off so that the refusal comes from the
  // token and not from the TLS handshake.
  std::string anon = File("anon.yaml", "apiVersion: v1\nkind: Config\nclusters:\n- name: c\n  cluster:\n    server: " +
                                           server_->Url() + "\n    insecure-skip-tls-verify: true\n"
                                           "users:\n- name: u\n  user: {token: wrong}\ncontexts:\n- name: x\n  context: {cluster: c, user: u}\n"
                                           "current-context: x\n");
  Output denied = Kubectl("--kubeconfig " + anon + " get namespaces");
  EXPECT_NE(denied.code, 0);
  EXPECT_NE(denied.text.find("error: You must be logged in to the server (Unauthorized)"), std::string::npos) << denied.text;
}

TEST_F(KubectlTest, HelmInstallListUninstall) {
  File("chart/Chart.yaml", "apiVersion: v2\nname: tiny\nversion: 0.1.0\nappVersion: \"1.0\"\n");
  // With the release name demo these become demo-cfg and demo-svc. greeting is hello until the
  // upgrade below sets it to hi, and clusterIP None asks for a Service without an address.
  File("chart/templates/objects.yaml", R"(apiVersion: v1
kind: ConfigMap
metadata:
  name: {{ .Release.Name }}-cfg
data:
  greeting: {{ .Values.greeting | default "hello" | quote }}
---
apiVersion: v1
kind: Service
metadata:
  name: {{ .Release.Name }}-svc
spec:
  clusterIP: None
  ports: [{port: 9042}]
)");
  std::string chart = (home_ / "chart").string();
  Output install = Helm("install demo " + chart + " --namespace tools --create-namespace");
  ASSERT_EQ(install.code, 0) << install.text;
  EXPECT_NE(install.text.find("STATUS: deployed"), std::string::npos);
  json list = json::parse(Helm("list -n tools -o json").text);
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0]["name"], "demo");
  EXPECT_EQ(list[0]["status"], "deployed");
  EXPECT_EQ(list[0]["revision"], "1");
  EXPECT_EQ(Get("v1", "Service", "demo-svc", "tools")["spec"]["clusterIP"], "None");
  // Helm writes one Secret per revision and labels it with owner and release name. Only the
  // install has run, so exactly one is expected.
  auto releases = server_->List("v1", "Secret", "tools", "owner=helm,name=demo");
  ASSERT_TRUE(releases);
  ASSERT_EQ((*releases)["items"].size(), 1u);
  EXPECT_EQ((*releases)["items"][0]["type"], "helm.sh/release.v1");

  Output again = Helm("install demo " + chart + " --namespace tools");
  EXPECT_NE(again.text.find("cannot re-use a name that is still in use"), std::string::npos) << again.text;
  Output upgrade = Helm("upgrade demo " + chart + " --namespace tools --set greeting=hi");
  ASSERT_EQ(upgrade.code, 0) << upgrade.text;
  EXPECT_EQ(Get("v1", "ConfigMap", "demo-cfg", "tools")["data"]["greeting"], "hi");

  Output uninstall = Helm("uninstall demo --namespace tools");
  ASSERT_EQ(uninstall.code, 0) << uninstall.text;
  // Compared whole, trailing newline included, so a warning on standard error would fail this too.
  EXPECT_EQ(Helm("list -n tools -o json").text, "[]\n");
  EXPECT_FALSE(server_->Get("v1", "ConfigMap", "tools", "demo-cfg"));
  Output absent = Helm("uninstall demo --namespace tools");
  EXPECT_NE(absent.text.find("Error: uninstall: Release not loaded: demo: release: not found"), std::string::npos)
      << absent.text;
}

}  // namespace
}  // namespace lumadm::kubesim

namespace lumadm::kubesim {
namespace {

// Both helm majors: Helm 3 polls the new ReplicaSet, Helm 4 watches (with
// watch-list) and reads the Deployment's conditions.
TEST_F(KubectlTest, HelmWaitsForWorkloads) {
  // SetUp checks only for kubectl and helm, so this test looks for helm4 itself.
  ASSERT_TRUE(fs::exists(tools_ / "helm4")) << "tools/helm4 is missing: run scripts/setup";
  for (const std::string helm : {"helm", "helm4"}) {
    SCOPED_TRACE(helm);
    // Each round restarts the server before installing the same release name. workloads is on
    // because no thread here plays the controllers: ReplicaSets and ready counts must come from
    // the server.
    Options o;
    o.workloads = true;
    Restart(o);
    File("chart/Chart.yaml", "apiVersion: v2\nname: apps\nversion: 1.0.0\n");
    File("chart/templates/apps.yaml", R"(apiVersion: apps/v1
kind: Deployment
metadata: {name: {{ .Release.Name }}-web}
spec:
  replicas: {{ .Values.replicas | default 2 }}
  selector: {matchLabels: {app: web}}
  template:
    metadata: {labels: {app: web}}
    spec: {containers: [{name: web, image: "nginx:{{ .Values.tag | default "1" }}"}]}
---
apiVersion: apps/v1
kind: StatefulSet
metadata: {name: {{ .Release.Name }}-db}
spec:
  replicas: 3
  serviceName: db
  selector: {matchLabels: {app: db}}
  template:
    metadata: {labels: {app: db}}
    spec: {containers: [{name: db, image: cassandra}]}
)");
    std::string chart = (home_ / "chart").string();
    Output install = Sh(helm, "install rel " + chart + " --wait --timeout 60s");
    ASSERT_EQ(install.code, 0) << install.text;
    // --wait has already held the install until the workloads were ready, so the status can be
    // read once without polling.
    json sts = Get("apps/v1", "StatefulSet", "rel-db");
    EXPECT_EQ(sts["status"]["readyReplicas"], 3);
    // The chart sets no updateStrategy, so this value has to be filled in as a default.
    EXPECT_EQ(sts["spec"]["updateStrategy"]["type"], "RollingUpdate");
    Ok("rollout status deployment/rel-web --timeout=30s");

    // A new template gets a new ReplicaSet; the old one scales to zero.
    Output upgrade = Sh(helm, "upgrade rel " + chart + " --wait --timeout 60s --set tag=2 --set replicas=1");
    ASSERT_EQ(upgrade.code, 0) << upgrade.text;
    auto sets = server_->List("apps/v1", "ReplicaSet", "default");
    ASSERT_TRUE(sets);
    // One ReplicaSet for tag 1 and one for tag 2; the StatefulSet makes none. Only the new one may
    // still ask for replicas.
    ASSERT_EQ((*sets)["items"].size(), 2u);
    int active = 0;
    for (const auto& rs : (*sets)["items"])
      if (rs["spec"]["replicas"] != 0) ++active;
    EXPECT_EQ(active, 1);
    ASSERT_EQ(Sh(helm, "uninstall rel").code, 0);
    // The ReplicaSets are not in the chart, so they go only when the server cleans up after the
    // deleted Deployment, which may come after helm returns. Polls for about 30 seconds, 300
    // rounds of 100 ms; the check after the loop decides.
    for (int i = 0; i < 300 && !(*server_->List("apps/v1", "ReplicaSet", "default"))["items"].empty(); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_TRUE((*server_->List("apps/v1", "ReplicaSet", "default"))["items"].empty());
  }
}

}  // namespace
}  // namespace lumadm::kubesim
