// `lumadm install`, `list` and `uninstall` end to end: the built binary
// drives real helm 3.17 and helm 4 against kubesim; the charts are our own
// small stand-ins, packaged with that helm and served from loopback.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>

#include "helm/repo.h"
#include "repo_builder.h"
#include "sim/kubesim/server.h"
#include "tests/support/kubesim.h"
#include "util/base64.h"
#include "util/process.h"
#include "util/strings.h"

namespace lumadm {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using ::testing::HasSubstr;
using ::testing::Not;

// The tests here run the built lumadm as a child process and judge it by its exit status, its
// output and the objects it leaves in a simulated API server. HelmEnv holds what one test needs:
// that server, a loopback HTTP server with chart repositories, and a home folder. Its Start() has
// to succeed before Lumadm(), Helm() or RepoUrl() are used, because the port, the kubeconfig and
// the child's environment are set there. HelmTools takes one installation through its whole life
// for each pair of helm binary and storage driver, while HelmRefusals covers early failures and
// damaged records, mostly with a script in helm's place.
const fs::path kSource = LUMADM_SOURCE_DIR;
const std::string kLumadm = std::string(LUMADM_BINARY_DIR) + "/lumadm";

// The temporary stream is closed at the end of its statement, so the text is on disk when the
// function returns; Script() needs that, as its file is executed soon after. An existing file is
// replaced.
void WriteFile(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

// Unpacks a gzip stream of unknown size in pieces of 64 KiB: 150000 bytes of output take three
// rounds of 65536, 65536 and 18928. The loop runs while zlib reports Z_OK, so it ends at the end
// of the stream and also on damaged or cut input, and then returns what was unpacked up to there.
std::string Gunzip(const std::string& in) {
  z_stream z{};
  // Adding 16 to the window bits makes zlib expect a gzip header and trailer; with plain MAX_WBITS
  // it would expect the zlib format and reject Helm's data.
  inflateInit2(&z, 16 + MAX_WBITS);
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  z.avail_in = static_cast<uInt>(in.size());
  std::string out;
  char buf[65536];
  int rc = Z_OK;
  while (rc == Z_OK) {
    z.next_out = reinterpret_cast<Bytef*>(buf);
    z.avail_out = sizeof buf;
    rc = inflate(&z, Z_NO_FLUSH);
    // avail_out is what inflate left unused, so the difference is what this round wrote; the last
    // round seldom fills the buffer.
    out.append(buf, sizeof buf - z.avail_out);
  }
  inflateEnd(&z);
  return out;
}

// A release record as Helm's Secret driver stores it, in the uncompressed
// form Helm reads too (a Secret's data is base64 once more on the API).
json SecretRecord(const std::string& ns, const std::string& release, const std::string& release_json) {
  // Name and labels are fixed to revision 1, so release_json has to say "version":1 too, and a
  // release can have one such record per namespace. The inner Base64Encode is Helm's own, the
  // outer one is the Secret's.
  return {{"apiVersion", "v1"},
          {"kind", "Secret"},
          {"type", "helm.sh/release.v1"},
          {"metadata",
           {{"name", fmt::format("sh.helm.release.v1.{}.v1", release)},
            {"namespace", ns},
            {"labels", {{"owner", "helm"}, {"name", release}, {"status", "deployed"}, {"version", "1"}}}}},
          {"data", {{"release", Base64Encode(Base64Encode(release_json))}}}};
}

// How a child process ended. The -1 stays when the process could not be run at all, so such a run
// matches neither an expected 0 nor an expected 1.
struct Outcome {
  int status = -1;
  std::string out, err;
};

// The surroundings of one test, torn down with it. The members are public because the tests look
// into server_ and home_ directly, for instance to inject faults or to find leftover files.
class HelmEnv {
 public:
  explicit HelmEnv(std::string helm) : helm_(std::move(helm)) {
    // Must be constructed while a test runs, since current_test_info() is null otherwise. A
    // parameterised test has a slash in its name, as in
    // "InstallListUninstallAndAgain/helm_secret", which would make a nested folder. Process id and
    // test name together keep tests that run side by side apart.
    std::string name = ::testing::UnitTest::GetInstance()->current_test_info()->name();
    for (char& c : name)
      if (c == '/') c = '_';
    home_ = fs::temp_directory_path() / fmt::format("lumadm-helm-{}-{}", getpid(), name);
    // A folder of the same name can remain from an earlier process that was killed and had the
    // same id; its files would spoil the checks for leftovers.
    fs::remove_all(home_);
    fs::create_directories(home_);
  }
  ~HelmEnv() {
    // stop() makes listen_after_bind() return, so it has to come before the join, which would
    // otherwise wait forever. The null check covers a Start() that gave up before the HTTP server
    // was made. The folder goes last, after both servers that may use it.
    if (repo_server_) repo_server_->stop();
    if (repo_thread_.joinable()) repo_thread_.join();
    server_.Stop();
    fs::remove_all(home_);
  }

  // Returns void because the ASSERT macros need that; a caller wraps it in
  // ASSERT_NO_FATAL_FAILURE, or its test would go on with half an environment. The order matters:
  // the API server yields the kubeconfig, the repositories are written before they are served, and
  // env_ comes last because it contains the port.
  void Start() {
    kubesim::Options o;
    o.workloads = true;
    o.token_delay = std::chrono::milliseconds(50);
    ASSERT_TRUE(server_.Start({.server = o}));
    kubeconfig_ = server_.Kubeconfig("default");

    std::string helm = (kSource / "tools" / helm_).string();
    RepoBuilder jetstack{home_ / "repo/jetstack", helm, {}};
    jetstack.Add("cert-manager", "v1.15.0");
    jetstack.Add("cert-manager", "v1.16.0-beta.1");  // newer, but a pre-release
    jetstack.WriteIndex("cert-manager");
    // The wanted version, 1.20.0, is neither the lowest nor the highest of the three, so choosing
    // simply the oldest or the newest entry would show up in the tests.
    RepoBuilder k8ssandra{home_ / "repo/k8ssandra", helm, {}};
    k8ssandra.Add("k8ssandra-operator", "1.19.0");
    k8ssandra.Add("k8ssandra-operator", "1.20.0");
    k8ssandra.Add("k8ssandra-operator", "1.21.0-rc.1");
    k8ssandra.WriteIndex("k8ssandra-operator");
    // The same chart, but the archive changed after the index was written.
    RepoBuilder tampered{home_ / "repo/tampered", helm, {}};
    fs::path archive = tampered.Add("k8ssandra-operator", "1.20.0");
    tampered.WriteIndex("k8ssandra-operator");
    // Appending five bytes leaves the index with the sha256 of the shorter file. This has to
    // follow WriteIndex(), or index and archive would agree and nothing would be refused.
    std::ofstream(archive, std::ios::app | std::ios::binary) << "extra";

    repo_server_ = std::make_unique<httplib::Server>();
    ASSERT_TRUE(repo_server_->set_mount_point("/", (home_ / "repo").string()));
    // Binding here and not in the thread makes the port known before the URLs in env_ are built.
    // Letting the system choose it keeps parallel tests from colliding.
    repo_port_ = repo_server_->bind_to_any_port("127.0.0.1");
    ASSERT_GT(repo_port_, 0);
    repo_thread_ = std::thread([this] { repo_server_->listen_after_bind(); });
    // Waits up to about five seconds for the thread to reach its accept loop, so the first
    // download does not race with the server's start.
    for (int i = 0; i < 5000 && !repo_server_->is_running(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    // The whole environment of a lumadm run, as Lumadm() replaces the inherited one. A KUBECONFIG,
    // HELM_DRIVER or proxy setting of the developer's shell therefore has no effect, and TZ keeps
    // printed times independent of the machine.
    env_ = {{"HOME", home_.string()},
            {"PATH", "/usr/bin:/bin"},
            {"KUBECONFIG", kubeconfig_},
            {"LUMADM_HELM", (kSource / "tools" / helm_).string()},
            {"LUMADM_JETSTACK_REPO", RepoUrl("jetstack")},
            {"LUMADM_K8SSANDRA_REPO", RepoUrl("k8ssandra")},
            {"TZ", "UTC"},
            // A private temporary folder, so the check for left-behind
            // downloads does not see those of tests running beside this one.
            {"TMPDIR", (home_ / "tmp").string()}};
    // The folder has to exist even if a run leaves it empty: the check for leftover downloads
    // iterates over it, and directory_iterator throws on a missing folder.
    fs::create_directories(home_ / "tmp");
  }

  std::string RepoUrl(const std::string& name) const { return fmt::format("http://127.0.0.1:{}/{}", repo_port_, name); }

  // Runs lumadm with env_ as the base; an entry of extra_env replaces the one of the same name for
  // this run only, since the map is copied first. Standard error is captured apart from standard
  // output because the tests expect status lines in the one and the final "Error: ..." in the
  // other.
  Outcome Lumadm(const std::vector<std::string>& args, std::map<std::string, std::string> extra_env = {}) {
    util::ProcessSpec spec{.argv = {kLumadm}};
    spec.argv.insert(spec.argv.end(), args.begin(), args.end());
    auto env = env_;
    for (auto& [k, v] : extra_env) env[k] = v;
    for (const auto& [k, v] : env) spec.env.push_back(k + "=" + v);
    spec.env_mode = util::EnvMode::Replace;
    spec.err = util::Stream::Capture;
    spec.timeout = std::chrono::minutes(5);
    auto r = util::RunProcess(spec);
    EXPECT_TRUE(r) << r.error().message;
    if (!r) return {};
    EXPECT_FALSE(r->timed_out) << fmt::format("lumadm {} did not end", fmt::join(args, " "));
    // A death by signal becomes a negative status, SIGSEGV for example -11, so a crash cannot pass
    // for the exit status 1 that a clean refusal gives.
    return {r->ok() ? 0 : (r->signal ? -r->signal : r->exit_code), r->out, r->err};
  }

  // Runs the real helm directly, to create releases that lumadm did not make. The driver has to be
  // the one lumadm is given in the same test, or the records land in the other kind of object and
  // lumadm does not find them. Any failure is reported as 1, whatever helm's own exit code was.
  Outcome Helm(const std::vector<std::string>& args, const std::string& driver = "secret") {
    util::ProcessSpec spec{.argv = {(kSource / "tools" / helm_).string()}};
    spec.argv.insert(spec.argv.end(), args.begin(), args.end());
    spec.env = {"HOME=" + home_.string(), "KUBECONFIG=" + kubeconfig_, "HELM_DRIVER=" + driver};
    spec.env_mode = util::EnvMode::Replace;
    spec.err = util::Stream::Capture;
    spec.timeout = std::chrono::minutes(3);
    auto r = util::RunProcess(spec);
    EXPECT_TRUE(r) << r.error().message;
    if (!r) return {};
    return {r->ok() ? 0 : 1, r->out, r->err};
  }

  // Puts the newest record of a release into `state`, as an install stopped
  // part way (pending-install) or a broken one (failed) leaves it.
  void SetReleaseState(const std::string& driver, const std::string& ns, const std::string& release,
                       const std::string& state) {
    // Any driver name but "configmap" counts as the Secret driver here.
    bool secret = driver != "configmap";
    auto records = server_->List("v1", secret ? "Secret" : "ConfigMap", ns, "owner=helm,name=" + release);
    ASSERT_TRUE(records) << records.error().message;
    ASSERT_FALSE((*records)["items"].empty()) << release;
    json newest;
    // Revisions are compared as numbers, since the labels are strings and "10" would sort before
    // "9". Older revisions stay untouched.
    for (const auto& item : (*records)["items"])
      if (newest.is_null() || std::stoi(item["metadata"]["labels"]["version"].get<std::string>()) >
                                  std::stoi(newest["metadata"]["labels"]["version"].get<std::string>()))
        newest = item;
    std::string data = newest["data"]["release"];
    // A Secret's data carries one more base64 layer than a ConfigMap's, so it is removed here and
    // put back before the Put below.
    if (secret) data = *Base64Decode(data);
    std::string packed = *Base64Decode(data);
    // Helm writes its records gzipped, recognisable by the first two bytes 1f 8b, but this method
    // writes them back uncompressed. A second call on the same record, as in the loop over
    // "failed" and "pending-install", therefore meets plain JSON.
    json rel = json::parse(packed.rfind("\x1f\x8b", 0) == 0 ? Gunzip(packed) : packed);
    rel["info"]["status"] = state;
    data = Base64Encode(rel.dump());  // uncompressed, which Helm reads too
    newest["data"]["release"] = secret ? Base64Encode(data) : data;
    // The state stands both in the release JSON and in this label; both are changed so that a
    // reader gets the same answer from either.
    newest["metadata"]["labels"]["status"] = state;
    // Items of a Kubernetes list usually come without apiVersion and kind, while a single object
    // that is put back needs them.
    newest["apiVersion"] = "v1";
    newest["kind"] = secret ? "Secret" : "ConfigMap";
    auto put = server_->Put(newest);
    ASSERT_TRUE(put) << put.error().message;
  }

  fs::path home_;
  // Name of the helm binary below the source tree's tools folder, "helm" or "helm4" in these
  // tests.
  std::string helm_;
  std::string kubeconfig_;
  ::lumadm::testing::KubeSim server_;
  std::unique_ptr<httplib::Server> repo_server_;
  std::thread repo_thread_;
  int repo_port_ = 0;
  std::map<std::string, std::string> env_;
};

// Keeps the lines that begin with one of the three status labels, padding included, and drops
// other output. The match is anchored at the start of the line, so a label quoted inside a message
// does not count.
std::vector<std::string> StatusLines(const std::string& out) {
  std::vector<std::string> lines;
  for (const auto& l : SplitLines(out))
    if (l.rfind(" SUCCESS ", 0) == 0 || l.rfind(" INFO ", 0) == 0 || l.rfind("  ERROR ", 0) == 0) lines.push_back(l);
  return lines;
}

// The nine status lines of an installation into an empty cluster, in order. The test of a repeated
// install uses positions in this list, so a line added or moved here shifts those as well.
const std::vector<std::string> kInstalled = {
    " SUCCESS  Connected to Kubernetes node",
    " SUCCESS  Downloaded cert-manager chart",
    " SUCCESS  Installed cert-manager chart",
    " SUCCESS  cert-manager has been installed",
    " SUCCESS  Downloaded k8ssandra-operator chart",
    " SUCCESS  Installed k8ssandra-operator chart",
    " SUCCESS  k8ssandra-operator has been installed",
    " SUCCESS  k8ssandra-operator has started",
    " INFO  Management tools have been successfully installed",
};

// One combination to test: which helm binary, and where Helm keeps its release records.
struct Flavour {
  std::string helm;
  std::string driver;
};
// GoogleTest finds this through the namespace of Flavour and uses it in failure messages; without
// it the parameter would be shown as raw bytes.
void PrintTo(const Flavour& f, std::ostream* os) { *os << f.helm << " with HELM_DRIVER=" << f.driver; }

class HelmTools : public ::testing::TestWithParam<Flavour> {};

// One long test on purpose of order: each stage starts from the cluster the stage before left, so
// moving or removing one changes what the later ones should find.
TEST_P(HelmTools, InstallListUninstallAndAgain) {
  const Flavour f = GetParam();
  HelmEnv env(f.helm);
  ASSERT_NO_FATAL_FAILURE(env.Start());
  std::map<std::string, std::string> driver = {{"HELM_DRIVER", f.driver}};
  std::string kind = f.driver == "configmap" ? "ConfigMap" : "Secret";

  // The -n flag places the k8ssandra-operator release, "lmd"; cert-manager goes as "certs" into a
  // namespace of its own, which is why the checks below look in two places.
  Outcome first = env.Lumadm({"install", "-n", "tools"}, driver);
  ASSERT_EQ(first.status, 0) << first.out << first.err;
  EXPECT_EQ(StatusLines(first.out), kInstalled) << first.out;
  // The charts got string values, and the newest release, not the pre-release.
  auto values = env.server_->Get("v1", "ConfigMap", "cert-manager", "certs-cert-manager-values");
  ASSERT_TRUE(values);
  EXPECT_EQ((*values)["data"]["installCRDs"], "string:true");
  values = env.server_->Get("v1", "ConfigMap", "tools", "lmd-k8ssandra-operator-values");
  ASSERT_TRUE(values);
  EXPECT_EQ((*values)["data"]["clusterScoped"], "string:true");
  EXPECT_TRUE(env.server_->Get("apiextensions.k8s.io/v1", "CustomResourceDefinition", "", "certificates.cert-manager.io"));
  // One record means one revision: the install did not go on to upgrade its own release.
  auto records = env.server_->List("v1", kind, "tools", "owner=helm,name=lmd");
  ASSERT_TRUE(records);
  EXPECT_EQ((*records)["items"].size(), 1u);
  // The downloaded archives went with their temporary folders.
  for (const auto& e : fs::directory_iterator(env.home_ / "tmp"))
    EXPECT_THAT(e.path().filename().string(), Not(HasSubstr("lumadm-chart-"))) << "left behind: " << e.path();

  Outcome second = env.Lumadm({"install", "-n", "tools"}, driver);
  ASSERT_EQ(second.status, 0) << second.out << second.err;
  auto lines = StatusLines(second.out);
  // Helm's refusal adds one ERROR line per chart and removes none, so 9 lines become 11: the first
  // error is at index 2 and pushes "Installed cert-manager chart" to 3, the second is at index 6.
  // The exit status stays 0, because both releases are in fact deployed.
  ASSERT_EQ(lines.size(), kInstalled.size() + 2) << second.out;
  EXPECT_THAT(lines[2], HasSubstr("  ERROR   Failed to install cert-manager: "));
  // Helm's versions spell this message differently, so either form will do.
  EXPECT_TRUE(lines[2].find("cannot re-use a name that is still in use") != std::string::npos ||
              lines[2].find("cannot reuse a name that is still in use") != std::string::npos)
      << lines[2];
  EXPECT_EQ(lines[3], " SUCCESS  Installed cert-manager chart");
  EXPECT_THAT(lines[6], HasSubstr("  ERROR   Failed to install k8ssandra-operator: "));
  EXPECT_EQ(lines[7], " SUCCESS  Installed k8ssandra-operator chart");

  // A release of the name that is not deployed is no installation: an
  // install stopped part way (pending-install) or a broken one (failed).
  for (const char* state : {"failed", "pending-install"}) {
    // The second round changes the same record from "failed" to "pending-install", which works
    // because the refused install left it in place. Unlike the deployed release above, both states
    // have to end the run with status 1.
    ASSERT_NO_FATAL_FAILURE(env.SetReleaseState(f.driver, "cert-manager", "certs", state));
    Outcome half = env.Lumadm({"install", "-n", "tools"}, driver);
    EXPECT_EQ(half.status, 1) << state << half.out << half.err;
    EXPECT_THAT(half.err, HasSubstr(fmt::format("Error: release \"certs\" in namespace \"cert-manager\" is in state "
                                                "\"{}\", not \"deployed\" (left by an install that stopped or failed "
                                                "part way): remove it with \"lumadm uninstall -n tools\", then run "
                                                "\"lumadm install -n tools\" again",
                                                state)))
        << state;
    EXPECT_THAT(half.out, Not(HasSubstr("Installed cert-manager chart"))) << state;
    EXPECT_THAT(half.out, Not(HasSubstr("has been installed"))) << state;
  }
  // The way out the refusal names: uninstall takes a half-installed release
  // too, and the next install is whole.
  Outcome cleared = env.Lumadm({"uninstall", "-n", "tools"}, driver);
  ASSERT_EQ(cleared.status, 0) << cleared.out << cleared.err;
  EXPECT_TRUE((*env.server_->List("v1", kind, "cert-manager", "owner=helm,name=certs"))["items"].empty());
  Outcome again_installed = env.Lumadm({"install", "-n", "tools"}, driver);
  ASSERT_EQ(again_installed.status, 0) << again_installed.out << again_installed.err;
  EXPECT_EQ(StatusLines(again_installed.out), kInstalled) << again_installed.out;

  // Releases that list must show or hide: one failed, one upgraded (its
  // superseded revision hidden), one uninstalled with its history kept.
  WriteFile(env.home_ / "extra/Chart.yaml", "apiVersion: v2\nname: extra\nversion: 0.3.0\n");
  // With broken=true the chart also renders a Pod with an empty container list, which the API
  // server refuses; that makes helm record the release as failed.
  WriteFile(env.home_ / "extra/templates/cm.yaml",
            "apiVersion: v1\nkind: ConfigMap\nmetadata: {name: '{{ .Release.Name }}-cm'}\ndata: {a: '{{ .Values.a }}'}\n"
            "{{- if .Values.broken }}\n---\napiVersion: v1\nkind: Pod\nmetadata: {name: '{{ .Release.Name }}-pod'}\n"
            "spec: {containers: []}\n{{- end }}\n");
  std::string chart = (env.home_ / "extra").string();
  EXPECT_EQ(env.Helm({"install", "upgraded", chart, "-n", "tools"}, f.driver).status, 0);
  // Makes revision 2 and leaves revision 1 as superseded, so list has to show one row for two
  // records.
  EXPECT_EQ(env.Helm({"upgrade", "upgraded", chart, "-n", "tools", "--set", "a=2"}, f.driver).status, 0);
  EXPECT_NE(env.Helm({"install", "broken", chart, "-n", "other", "--create-namespace", "--set", "broken=true"}, f.driver)
                .status,
            0);
  EXPECT_EQ(env.Helm({"install", "gone", chart, "-n", "tools"}, f.driver).status, 0);
  EXPECT_EQ(env.Helm({"uninstall", "gone", "-n", "tools", "--keep-history"}, f.driver).status, 0);

  Outcome all = env.Lumadm({"list"}, driver);
  ASSERT_EQ(all.status, 0) << all.out << all.err;
  auto rows = SplitLines(all.out);
  // Header, rule, five releases or dependencies, and an empty last element: 2 + 5 + 1.
  ASSERT_EQ(rows.size(), 8u) << all.out;
  EXPECT_THAT(rows[0], ::testing::MatchesRegex("Application +\\| Namespace +\\| Status +\\| Version +\\| Updated"));
  EXPECT_THAT(rows[1], ::testing::MatchesRegex("-+"));
  // Sorted by release name: broken, certs, lmd, upgraded; dependencies after their chart.
  const char* expected[][4] = {{"extra", "other", "failed", "0.3.0"},
                               {"cert-manager", "cert-manager", "deployed", "v1.15.0"},
                               {"k8ssandra-operator", "tools", "deployed", "1.20.0"},
                               {"cass-operator", "tools", "deployed", "0.52.0"},
                               {"extra", "tools", "deployed", "0.3.0"}};
  for (size_t i = 0; i < 5; ++i) {
    // The first four cells are fixed and compared exactly, after trimming the column padding. The
    // fifth is the time of this very run, so just its form is checked.
    auto cells = Split(rows[2 + i], " | ");
    ASSERT_EQ(cells.size(), 5u) << rows[2 + i];
    for (size_t c = 0; c < 4; ++c) EXPECT_EQ(TrimSpace(cells[c]), expected[i][c]) << rows[2 + i];
    EXPECT_THAT(std::string(cells[4]), ::testing::MatchesRegex("20[0-9-]+ [0-9:.]+ \\+0000 UTC")) << rows[2 + i];
  }
  EXPECT_EQ(rows[7], "");

  // Refused the raw records, list asks helm instead and shows the same rows
  // (helm gives the time to the second only).
  kubesim::FaultRule forbidden;
  forbidden.method = "GET";
  forbidden.path_regex = f.driver == "configmap" ? "/api/v1/configmaps" : "/api/v1/secrets";
  forbidden.code = 403;
  forbidden.reason = "Forbidden";
  forbidden.message = "secrets is forbidden: User cannot list resource at the cluster scope";
  env.server_->AddFault(forbidden);
  // The fault hits the list over all namespaces, which a user with rights in single namespaces
  // typically may not make. It is cleared right after this run so that the later commands meet a
  // healthy server.
  Outcome through_helm = env.Lumadm({"list"}, driver);
  env.server_->ClearFaults();
  ASSERT_EQ(through_helm.status, 0) << through_helm.out << through_helm.err;
  auto helm_rows = SplitLines(through_helm.out);
  ASSERT_EQ(helm_rows.size(), rows.size()) << through_helm.out;
  for (size_t i = 2; i < 7; ++i) {
    auto a = Split(rows[i], " | "), b = Split(helm_rows[i], " | ");
    ASSERT_EQ(b.size(), 5u) << helm_rows[i];
    for (size_t c = 0; c < 4; ++c) EXPECT_EQ(TrimSpace(a[c]), TrimSpace(b[c])) << helm_rows[i];
    // The first 19 characters are the date and the time to the second, as in "2026-01-02
    // 03:04:05"; the fraction after them is what helm does not give.
    EXPECT_EQ(a[4].substr(0, 19), b[4].substr(0, 19)) << helm_rows[i];
  }

  Outcome scoped = env.Lumadm({"list", "-n", "tools"}, driver);
  ASSERT_EQ(scoped.status, 0) << scoped.err;
  rows = SplitLines(scoped.out);
  // Three rows remain besides header, rule and the empty end: "broken" lives in the namespace
  // "other" and "certs" in "cert-manager", so both drop out.
  ASSERT_EQ(rows.size(), 6u) << scoped.out;
  EXPECT_THAT(rows[2], HasSubstr("k8ssandra-operator | tools"));
  EXPECT_THAT(rows[3], HasSubstr("cass-operator      | tools"));
  EXPECT_THAT(rows[4], HasSubstr("extra              | tools"));

  Outcome removed = env.Lumadm({"uninstall", "-n", "tools"}, driver);
  ASSERT_EQ(removed.status, 0) << removed.out << removed.err;
  // The order is the reverse of the install: the operator goes before the cert-manager it was
  // installed after.
  EXPECT_EQ(StatusLines(removed.out), (std::vector<std::string>{" SUCCESS  k8ssandra-operator has been uninstalled",
                                                                " SUCCESS  cert-manager has been uninstalled",
                                                                " INFO  Management tools have been uninstalled"}));
  EXPECT_TRUE((*env.server_->List("v1", kind, "tools", "owner=helm,name=lmd"))["items"].empty());
  EXPECT_FALSE(env.server_->Get("apps/v1", "Deployment", "tools", "lmd-k8ssandra-operator"));
  // Namespaces stay.
  EXPECT_TRUE(env.server_->Get("v1", "Namespace", "", "cert-manager"));
  EXPECT_TRUE(env.server_->Get("v1", "Namespace", "", "tools"));

  Outcome again = env.Lumadm({"uninstall", "-n", "tools"}, driver);
  ASSERT_EQ(again.status, 0) << again.out << again.err;
  // Removing what is already gone is reported but does not fail the run: each chart gets an ERROR
  // line ahead of its usual SUCCESS line, and the status stays 0.
  EXPECT_EQ(StatusLines(again.out), (std::vector<std::string>{"  ERROR   Failed to uninstall k8ssandra-operator",
                                                              " SUCCESS  k8ssandra-operator has been uninstalled",
                                                              "  ERROR   Failed to uninstall cert-manager",
                                                              " SUCCESS  cert-manager has been uninstalled",
                                                              " INFO  Management tools have been uninstalled"}));
}

TEST_P(HelmTools, ATamperedArchiveIsRefusedBeforeHelmSeesIt) {
  const Flavour f = GetParam();
  HelmEnv env(f.helm);
  ASSERT_NO_FATAL_FAILURE(env.Start());
  // Just the second repository is swapped, so cert-manager installs normally and the run stops at
  // the operator. That gives six lines: four of success, then the failed download and the failed
  // install with the same reason.
  Outcome r = env.Lumadm({"install", "-n", "tools"},
                     {{"HELM_DRIVER", f.driver}, {"LUMADM_K8SSANDRA_REPO", env.RepoUrl("tampered")}});
  EXPECT_EQ(r.status, 1);
  auto lines = StatusLines(r.out);
  ASSERT_EQ(lines.size(), 6u) << r.out;
  EXPECT_EQ(lines[3], " SUCCESS  cert-manager has been installed");
  EXPECT_THAT(lines[4], ::testing::MatchesRegex("  ERROR   Failed to download k8ssandra-operator: the archive of "
                                                "k8ssandra-operator 1.20.0 does not match the repository index: its "
                                                "sha256 is [0-9a-f]{64}, the index says [0-9a-f]{64}"));
  EXPECT_THAT(lines[5], HasSubstr("  ERROR   Failed to install k8ssandra-operator: the archive of"));
  EXPECT_THAT(r.err, HasSubstr("Error: the archive of k8ssandra-operator 1.20.0 does not match"));
  EXPECT_FALSE(env.server_->Get("apps/v1", "Deployment", "tools", "lmd-k8ssandra-operator"));
}

// Two binaries times two drivers. The suffix joins them with an underscore, as GoogleTest allows
// just letters, digits and underscores there; the result, such as "helm4_configmap", also ends up
// in the name of HelmEnv's folder.
INSTANTIATE_TEST_SUITE_P(Helm, HelmTools,
                         ::testing::Values(Flavour{"helm", "secret"}, Flavour{"helm", "configmap"},
                                           Flavour{"helm4", "secret"}, Flavour{"helm4", "configmap"}),
                         [](const auto& info) { return info.param.helm + "_" + info.param.driver; });

// Failures before any chart is installed; helm is a stand-in script here.
class HelmRefusals : public ::testing::Test {
 protected:
  // A fatal failure in SetUp() keeps GoogleTest from running the test body, so no test works with
  // a half-started environment.
  void SetUp() override { ASSERT_NO_FATAL_FAILURE(env_.Start()); }
  // Writes an executable script for LUMADM_HELM and returns its path. Each call first appends its
  // arguments to helm-calls and then runs the body, so a missing helm-calls file proves that the
  // script was not run. The path of that file stands unquoted in the script, so home_ must hold no
  // spaces or other shell characters.
  std::string Script(const std::string& name, const std::string& body) {
    fs::path p = env_.home_ / name;
    WriteFile(p, "#!/bin/sh\necho \"$@\" >> " + (env_.home_ / "helm-calls").string() + "\n" + body);
    fs::permissions(p, fs::perms::owner_all);
    return p.string();
  }
  // The real helm still packages the charts in Start(), and it is what lumadm uses in a test that
  // does not set LUMADM_HELM.
  HelmEnv env_{"helm"};
};

TEST_F(HelmRefusals, HelmMissingTooOldOrGivenAnUnknownDriver) {
  struct Case {
    std::map<std::string, std::string> env;
    std::vector<std::string> commands;
    std::string want;
  } cases[] = {
      // list reads Helm's records itself and needs no helm.
      {{{"LUMADM_HELM", (env_.home_ / "no-such-helm").string()}}, {"install", "uninstall"}, "install Helm 3.8 or later"},
      {{{"LUMADM_HELM", Script("old-helm", "echo v3.7.2\n")}},
       {"install", "uninstall"},
       "helm v3.7.2 is too old: install Helm 3.8 or later"},
      {{{"LUMADM_HELM", Script("any-helm", "echo v3.17.2\n")}, {"HELM_DRIVER", "bogus"}},
       {"install", "uninstall", "list"},
       "HELM_DRIVER \"bogus\" is not a Helm storage driver"},
  };
  for (const auto& c : cases) {
    // Clearing the log for each case means that the check after the loop speaks for the last case
    // alone. The unknown driver has to stay last for that check to mean what it says.
    fs::remove(env_.home_ / "helm-calls");
    for (const auto& cmd : c.commands) {
      Outcome r = env_.Lumadm({cmd, "-n", "tools"}, c.env);
      EXPECT_EQ(r.status, 1) << cmd;
      EXPECT_THAT(r.err, HasSubstr(c.want)) << cmd;
      EXPECT_THAT(r.out, Not(HasSubstr("Installed"))) << cmd;
    }
  }
  // The unknown driver stopped lumadm before helm was run at all.
  EXPECT_FALSE(fs::exists(env_.home_ / "helm-calls"));
  Outcome listed = env_.Lumadm({"list"}, {{"LUMADM_HELM", (env_.home_ / "no-such-helm").string()}});
  EXPECT_EQ(listed.status, 0) << listed.err;
}

TEST_F(HelmRefusals, ConnectionFlagsHelmCannotTakeAreRefusedBeforeAnythingIsWritten) {
  std::map<std::string, std::string> helm = {{"LUMADM_HELM", Script("any-helm", "echo v3.17.2\n")}};
  for (const char* command : {"install", "uninstall"}) {
    // The certificate file is not created here: the expected error concerns the flag itself, not
    // the reading of the file.
    Outcome r = env_.Lumadm({command, "-n", "tools", "--client-certificate", "/tmp/c.crt"}, helm);
    EXPECT_EQ(r.status, 1) << command;
    EXPECT_THAT(r.err, HasSubstr("Error: --client-certificate cannot be passed on to helm: select it through a "
                                 "kubeconfig context (--context) instead"))
        << command;
    EXPECT_THAT(r.out, Not(HasSubstr("Connected to Kubernetes node"))) << command;
  }
  // The refusal has to come before the first write and before helm is asked even for its version;
  // a namespace or a helm-calls file would show that it came too late.
  EXPECT_FALSE(env_.server_->Get("v1", "Namespace", "", "cert-manager"));
  EXPECT_FALSE(fs::exists(env_.home_ / "helm-calls"));
}

// One damaged record, of any kind, is skipped with a warning naming it; the
// other releases are listed.
TEST_F(HelmRefusals, ListSkipsUntimedAndCostlyRecords) {
  // Builds the smallest release the test needs. The doubled braces are literal ones for fmt, and
  // `extra` is pasted in as a complete member, so it has to bring its own trailing comma.
  auto release = [](const std::string& name, const std::string& when, const std::string& extra = "") {
    return fmt::format(R"({{"name":"{}","namespace":"tools","version":1,{}"info":{{"status":"deployed",)"
                       R"("last_deployed":"{}"}},"chart":{{"metadata":{{"name":"extra","version":"0.3.0"}}}}}})",
                       name, extra, when);
  };
  // Balanced brackets, so the JSON is well formed and only its depth is at issue: 100000 levels
  // against the limit of 500 that the warning names.
  std::string deep = "\"config\":" + std::string(100000, '[') + std::string(100000, ']') + ",";
  // The records below go into this namespace, which no install has created in this test.
  ASSERT_TRUE(env_.server_->Create({{"apiVersion", "v1"}, {"kind", "Namespace"}, {"metadata", {{"name", "tools"}}}}));
  for (const auto& record : {SecretRecord("tools", "good", release("good", "2026-01-02T03:04:05Z")),
                             SecretRecord("tools", "untimed", release("untimed", "yesterday")),
                             SecretRecord("tools", "deep", release("deep", "2026-01-02T03:04:05Z", deep))}) {
    auto made = env_.server_->Create(record);
    ASSERT_TRUE(made) << made.error().message;
  }
  // With no helm to be found, the rows can come only from lumadm's own reading of the records, not
  // from its fallback to helm.
  Outcome r = env_.Lumadm({"list"}, {{"LUMADM_HELM", (env_.home_ / "no-such-helm").string()}});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  auto rows = SplitLines(r.out);
  // Header, rule, the one good release and the empty end: the two damaged records take no row, and
  // the status stays 0.
  ASSERT_EQ(rows.size(), 4u) << r.out;
  EXPECT_THAT(rows[2],
              ::testing::StartsWith("extra       | tools     | deployed | 0.3.0   | 2026-01-02 03:04:05 +0000 UTC"));
  EXPECT_THAT(r.err, HasSubstr("release record tools/sh.helm.release.v1.untimed.v1: info.last_deployed \"yesterday\" "
                               "is not a time"));
  EXPECT_THAT(r.err, HasSubstr("release record tools/sh.helm.release.v1.deep.v1: the release data is nested more than "
                               "500 levels deep"));
}

TEST_F(HelmRefusals, AnUnreachableRepositoryIsAClearError) {
  // A port nobody listens on: bound for a moment to learn a free one.
  int closed = 0;
  {
    // The zeroed address has port 0, so bind picks a free port and getsockname tells which. The
    // socket does not listen and is closed again, so a connection to that port is refused at once
    // and the test does not wait for a timeout.
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ASSERT_EQ(getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len), 0);
    closed = ntohs(a.sin_port);
    close(fd);
  }
  // Just the first chart's repository is unreachable, so the run has to fail before either chart
  // is installed; the missing cert-manager Deployment below confirms it for that chart.
  Outcome r = env_.Lumadm({"install", "-n", "tools"},
                      {{"LUMADM_JETSTACK_REPO", fmt::format("http://127.0.0.1:{}/charts", closed)}});
  EXPECT_EQ(r.status, 1);
  EXPECT_THAT(r.out, HasSubstr(fmt::format("  ERROR   Failed to download cert-manager: looks like "
                                           "\"http://127.0.0.1:{}/charts\" is not a valid chart repository or cannot "
                                           "be reached",
                                           closed)));
  EXPECT_FALSE(env_.server_->Get("apps/v1", "Deployment", "cert-manager", "certs-cert-manager"));
}

}  // namespace
}  // namespace lumadm
