// `lumadm register` end to end: two kubesim clusters (a data plane and a
// control plane), the built binary, and real kubectl using what it stored.
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "kube/encoding.h"
#include "sim/kubesim/server.h"
#include "tests/support/kubesim.h"
#include "tests/support/process.h"

namespace lumadm {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using ::testing::HasSubstr;
using ::testing::Not;

const std::string kLumadm = std::string(LUMADM_BINARY_DIR) + "/lumadm";
// kubectl comes from the source tree, not from PATH, so the tests don't depend on what the machine
// has installed.
const std::string kKubectl = std::string(LUMADM_SOURCE_DIR) + "/tools/kubectl";

// The status starts at -1 so that an outcome nobody filled in can't pass for a successful run.
struct Outcome {
  int status = -1;
  std::string out, err;
};

// The temporary stream is closed at the end of the statement, so the text is on disk before a
// child process opens the file. An existing file is replaced, which the table tests use when they
// write the same name for each case.
void writeFile(const fs::path& p, const std::string& text) { std::ofstream(p) << text; }

// The search moves on by one character after each hit, so overlapping matches count too: "aa" is
// found twice in "aaa".
int count(const std::string& text, const std::string& what) {
  int n = 0;
  for (size_t pos = text.find(what); pos != std::string::npos; pos = text.find(what, pos + 1)) ++n;
  return n;
}

// Runs a program with exactly this environment, capturing its output.
Outcome runProgram(const fs::path&, const std::string& program, const std::vector<std::string>& args,
                   const std::map<std::string, std::string>& env) {
  // The program's own path goes first, as argv[0], followed by the arguments.
  std::vector<std::string> argv{program};
  argv.insert(argv.end(), args.begin(), args.end());
  std::vector<std::string> env_s;
  for (const auto& [k, v] : env) env_s.push_back(k + "=" + v);
  auto ran = lumadm::testing::RunProgram(argv, env_s);
  return {ran.status, std::move(ran.out), std::move(ran.err)};
}

// One simulated cluster, running from construction on. The two flags decide what it offers: the
// namespace that registration works in, and the ClientConfig resource type that a destination
// needs.
class Cluster {
 public:
  explicit Cluster(bool with_namespace, bool control_plane) {
    lumadm::testing::KubeSimOptions options{.server = {}};  // over TLS, with the administrator's token
    // With tokens held back for a moment, a first registration can't finish in one go and has to
    // take the path that waits and tries again.
    options.server.token_delay = std::chrono::milliseconds(300);
    // Without the namespace, requests for objects in it fail, which AttemptsUsedUp relies on for
    // both sides.
    if (with_namespace) options.namespaces = {"lumidor"};
    if (control_plane) options.crds = {"clientconfigs.config.k8ssandra.io"};
    // A constructor can't return a failure and GoogleTest's ASSERT macros don't work in one, so a
    // failed start is thrown and ends the test.
    if (auto started = server.Start(options); !started) throw std::runtime_error(started.message());
  }

  // A kubeconfig entry (cluster, user and context, all named `name`) that
  // reaches this cluster as its administrator.
  std::string Entries(const std::string& name) const {
    // kubeconfig() below cuts this text apart at its three headings, so they must stay in this
    // order, with "clusters:" at the very start. The CA is Base64 because the `-data` fields of a
    // kubeconfig hold encoded content.
    return fmt::format(
        "clusters:\n- name: {0}\n  cluster:\n    server: {1}\n    certificate-authority-data: {2}\n"
        "users:\n- name: {0}\n  user:\n    token: {3}\n"
        "contexts:\n- name: {0}\n  context:\n    cluster: {0}\n    user: {0}\n    namespace: default\n",
        name, server->Url(), Base64Encode(server->Certificates().ca_cert), server->Token());
  }

  // Looks in the namespace "lumidor" only. Any failed lookup, not just a missing object, comes
  // back as nullopt, so tests that need the object assert on the result before they dereference
  // it.
  std::optional<json> Get(const std::string& api_version, const std::string& kind, const std::string& name) const {
    auto r = server->Get(api_version, kind, "lumidor", name);
    if (!r) return std::nullopt;
    return *r;
  }

  // Public because the tests also reach through it to recorded requests, certificates, injected
  // faults and objects outside the namespace.
  lumadm::testing::KubeSim server;
};

// A kubeconfig file with one context per cluster.
std::string kubeconfig(const std::vector<std::pair<std::string, const Cluster*>>& contexts) {
  // Each section is gathered in a string of its own, because a kubeconfig has a single list of
  // clusters, of users and of contexts, however many entries it holds.
  std::string clusters = "clusters:\n", users = "users:\n", ctxs = "contexts:\n";
  for (const auto& [name, c] : contexts) {
    std::string e = c->Entries(name);
    size_t u = e.find("users:\n"), x = e.find("contexts:\n");
    // The offsets skip the headings: "clusters:\n" and "contexts:\n" are 10 characters long and
    // "users:\n" is 7. Only the list items are appended, so each heading appears once in the
    // result.
    clusters += e.substr(10, u - 10);
    users += e.substr(u + 7, x - u - 7);
    ctxs += e.substr(x + 10);
  }
  // The first entry becomes the current context, so the list must not be empty. The tests still
  // name both contexts by flag and don't lean on this default.
  return "apiVersion: v1\nkind: Config\n" + clusters + users + ctxs + "current-context: " + contexts.front().first + "\n";
}

// Members are public because the setup functions in KubeconfigLocationsAndNames reach the fixture
// from outside, through a reference to this class.
class RegisterTest : public ::testing::Test {
 public:
  void SetUp() override {
    // mkdtemp writes the final name over the X characters, so it needs a writable array and not a
    // pointer to a literal.
    char tmpl[] = "/tmp/register-e2e-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    // The home starts without a .kube directory, so lumadm finds no default kubeconfig unless a
    // test writes one.
    fs::create_directories(dir_ / "home");
  }
  void TearDown() override { fs::remove_all(dir_); }

  // lumadm with a clean environment: a home of its own, KUBECONFIG only when given.
  Outcome Lumadm(const std::vector<std::string>& args, const std::string& kubeconfig_env = "") {
    std::map<std::string, std::string> env{{"HOME", (dir_ / "home").string()}, {"PATH", "/usr/bin:/bin"}};
    // An empty argument leaves the variable out altogether, which differs from setting it to an
    // empty string.
    if (!kubeconfig_env.empty()) env["KUBECONFIG"] = kubeconfig_env;
    return runProgram(dir_, kLumadm, args, env);
  }

  // Returns the full path, ready to be used as a flag's value. The name may contain a
  // subdirectory, but that must exist already.
  std::string Write(const std::string& name, const std::string& text) {
    writeFile(dir_ / name, text);
    return (dir_ / name).string();
  }

  // Token, CA and the stored document must show nowhere in lumadm's output.
  void ExpectNoCredentials(const Outcome& r, const Cluster& source) {
    std::string all = r.out + r.err;
    // The values to look for are read from the source after the run. Where registration never got
    // as far as a token Secret, only the two fixed markers at the end are checked.
    auto secret = source.Get("v1", "Secret", "lumidor-secret");
    if (secret && secret->contains("data")) {
      for (const char* key : {"token", "ca.crt"}) {
        std::string b64 = (*secret)["data"].value(key, "");
        // An empty string is part of every text, so searching for it would fail the test without
        // any leak.
        if (b64.empty()) continue;
        EXPECT_THAT(all, Not(HasSubstr(b64))) << key;
        // The encoded and the plain form are both searched for, as either could slip into a
        // message. A value that can't be decoded turns into the empty string here and so fails the
        // check.
        EXPECT_THAT(all, Not(HasSubstr(Base64Decode(b64).value_or("")))) << key;
      }
    }
    // These markers catch a certificate or a kubeconfig in plain text whatever its values are,
    // even one that isn't in the source's Secret.
    EXPECT_THAT(all, Not(HasSubstr("BEGIN CERTIFICATE")));
    EXPECT_THAT(all, Not(HasSubstr("certificate-authority-data")));
  }

  fs::path dir_;
};

// Kubernetes changes this value whenever an object is written, so equal values before and after a
// run show that nothing was rewritten. A missing object gives "", which is why existence has to be
// asserted separately.
std::string resourceVersion(const std::optional<json>& o) {
  return o ? (*o)["metadata"].value("resourceVersion", "") : "";
}

TEST_F(RegisterTest, FirstRegistrationTakesSeveralAttemptsTheSecondChangesNothing) {
  Cluster source(true, false), dest(true, true);
  // The context name has upper case and an underscore, which Kubernetes object names don't allow.
  // It has to turn into "prod-east" at the destination, while the log keeps the name as the user
  // gave it.
  std::string src = Write("source.yaml", kubeconfig({{"Prod_East", &source}}));
  std::string dst = Write("dest.yaml", kubeconfig({{"control", &dest}}));
  std::vector<std::string> args{"register", "--source-kubeconfig", src, "--source-context", "Prod_East",
                                "--dest-kubeconfig", dst, "--dest-context", "control"};

  Outcome first = Lumadm(args);
  ASSERT_EQ(first.status, 0) << first.err;
  // Progress and results go to standard error; standard output stays empty even on success.
  EXPECT_EQ(first.out, "");
  EXPECT_THAT(first.err, HasSubstr(fmt::format("Registering cluster from {} Context: Prod_East to {} Context: control",
                                               src, dst)));
  // One attempt creates the account, one the token Secret, then the token is awaited.
  EXPECT_GE(count(first.err, "INFO Registration still in progress"), 2) << first.err;
  EXPECT_THAT(first.err, HasSubstr("msg=\"no secret found for service account lumidor\""));
  EXPECT_THAT(first.err, HasSubstr("INFO Registration completed successfully"));
  ExpectNoCredentials(first, source);

  // The source: the account and its token Secret.
  ASSERT_TRUE(source.Get("v1", "ServiceAccount", "lumidor"));
  auto token_secret = source.Get("v1", "Secret", "lumidor-secret");
  ASSERT_TRUE(token_secret);
  // The type and the annotation belong together: they are what makes Kubernetes fill the Secret
  // with a token for the named account.
  EXPECT_EQ((*token_secret)["type"], "kubernetes.io/service-account-token");
  EXPECT_EQ((*token_secret)["metadata"]["annotations"]["kubernetes.io/service-account.name"], "lumidor");

  // The destination: the kubeconfig Secret and the ClientConfig, named after the source context.
  auto stored = dest.Get("v1", "Secret", "prod-east");
  ASSERT_TRUE(stored);
  EXPECT_EQ((*stored)["type"], "Opaque");
  auto client_config = dest.Get("config.k8ssandra.io/v1beta1", "ClientConfig", "prod-east");
  ASSERT_TRUE(client_config);
  // The ClientConfig must agree with the stored kubeconfig: contextName is the cleaned name, which
  // is also the current-context checked below, and kubeConfigSecret points at the Secret of the
  // same name.
  EXPECT_EQ((*client_config)["spec"],
            json({{"contextName", "prod-east"}, {"kubeConfigSecret", {{"name", "prod-east"}}}}));

  // The stored kubeconfig reaches the source with the account's token, and
  // kubectl verifies the server against the CA it carries.
  std::string stored_kubeconfig = Base64Decode((*stored)["data"].value("kubeconfig", "")).value_or("");
  ASSERT_THAT(stored_kubeconfig, HasSubstr("current-context: prod-east"));
  std::string kc = Write("stored.yaml", stored_kubeconfig);
  // Registration talked to the source as administrator. Dropping those requests leaves just
  // kubectl's own for the identity checks below.
  source.server->ClearRequests();
  // HOME points into the test directory, so kubectl's cache lands there and the user's own
  // configuration isn't read.
  Outcome kubectl = runProgram(dir_, kKubectl, {"--kubeconfig", kc, "get", "serviceaccounts", "-n", "lumidor"},
                    {{"HOME", (dir_ / "home").string()}});
  ASSERT_EQ(kubectl.status, 0) << kubectl.err;
  EXPECT_THAT(kubectl.out, HasSubstr("lumidor"));
  auto requests = source.server->Requests();
  // With no recorded requests the loop below would pass without having checked anything.
  ASSERT_FALSE(requests.empty());
  for (const auto& req : requests) {
    EXPECT_EQ(req.auth, "Bearer") << req.path;
    // Kubernetes names a service account's user by namespace and then account, and both are
    // "lumidor" here. Had the administrator's token been stored instead, kubectl would still work
    // but this check would fail.
    EXPECT_EQ(req.user, "system:serviceaccount:lumidor:lumidor") << req.path;
  }
  // With a CA that did not sign the server's certificate, kubectl refuses.
  Cluster other(false, false);
  std::string wrong_ca = stored_kubeconfig;
  std::string good = Base64Encode(source.server->Certificates().ca_cert);
  size_t at = wrong_ca.find(good);
  ASSERT_NE(at, std::string::npos);
  // Only the CA is exchanged; the address and token stay valid, so a refusal can come from nothing
  // but the check of the server's certificate.
  wrong_ca.replace(at, good.size(), Base64Encode(other.server->Certificates().ca_cert));
  Outcome refused = runProgram(dir_, kKubectl, {"--kubeconfig", Write("wrong-ca.yaml", wrong_ca), "get", "serviceaccounts", "-n",
                                     "lumidor", "--request-timeout", "5s"},
                    {{"HOME", (dir_ / "home").string()}});
  EXPECT_NE(refused.status, 0);
  EXPECT_THAT(refused.err, HasSubstr("certificate"));

  // Again: done at the first attempt, nothing rewritten.
  std::vector<std::string> versions{resourceVersion(source.Get("v1", "ServiceAccount", "lumidor")),
                                    resourceVersion(source.Get("v1", "Secret", "lumidor-secret")),
                                    resourceVersion(stored), resourceVersion(client_config)};
  // The arguments are the same as before and everything exists by now, so this run shows that
  // registering is repeatable.
  Outcome second = Lumadm(args);
  ASSERT_EQ(second.status, 0) << second.err;
  // One such record is written per attempt, so a count of one means the first attempt found
  // everything in place.
  EXPECT_EQ(count(second.err, "Registering cluster from"), 1) << second.err;
  EXPECT_THAT(second.err, Not(HasSubstr("still in progress")));
  EXPECT_THAT(second.err, HasSubstr("INFO Registration completed successfully"));
  ExpectNoCredentials(second, source);
  // All four objects were asserted to exist before the first versions were taken, so this can't
  // pass by comparing empty strings.
  EXPECT_EQ(versions, (std::vector<std::string>{
                          resourceVersion(source.Get("v1", "ServiceAccount", "lumidor")),
                          resourceVersion(source.Get("v1", "Secret", "lumidor-secret")),
                          resourceVersion(dest.Get("v1", "Secret", "prod-east")),
                          resourceVersion(dest.Get("config.k8ssandra.io/v1beta1", "ClientConfig", "prod-east"))}));
}

// Ways of naming the two clusters that all lead to a registration.
TEST_F(RegisterTest, KubeconfigLocationsAndNames) {
  // Each case writes the kubeconfig files it needs, fills in the arguments and perhaps the
  // environment value, and returns the name under which the destination should hold the result.
  struct Case {
    const char* name;
    // Builds the arguments and the KUBECONFIG value; returns the expected destination name.
    std::function<std::string(RegisterTest&, const Cluster&, const Cluster&, std::vector<std::string>&,
                              std::string&)>
        setup;
  };
  const Case cases[] = {
      {"destination name given",
       [](RegisterTest& t, const Cluster& s, const Cluster& d, std::vector<std::string>& args, std::string&) {
         // The name given by flag wins over the one derived from the context, which would be
         // "east".
         args = {"--source-kubeconfig", t.Write("s.yaml", kubeconfig({{"east", &s}})), "--source-context", "east",
                 "--dest-kubeconfig", t.Write("d.yaml", kubeconfig({{"cp", &d}})), "--dest-context", "cp",
                 "--destination-name", "dp-one"};
         return std::string("dp-one");
       }},
      {"KUBECONFIG for both sides",
       [](RegisterTest& t, const Cluster& s, const Cluster& d, std::vector<std::string>& args, std::string& env) {
         // One file serves both sides. The destination is listed first and so is the current
         // context, which means the source has to be found by its name.
         env = t.Write("both.yaml", kubeconfig({{"cp", &d}, {"Data_Plane", &s}}));
         args = {"--source-context", "Data_Plane", "--dest-context", "cp"};
         return std::string("data-plane");
       }},
      {"equal contexts in different files",
       [](RegisterTest& t, const Cluster& s, const Cluster& d, std::vector<std::string>& args, std::string&) {
         // The same context name in two files stands for two clusters and must be accepted.
         // Refusals has the counterpart, where the file is the same as well.
         args = {"--source-kubeconfig", t.Write("s.yaml", kubeconfig({{"kind", &s}})), "--source-context", "kind",
                 "--dest-kubeconfig", t.Write("d.yaml", kubeconfig({{"kind", &d}})), "--dest-context", "kind"};
         return std::string("kind");
       }},
      {"~/.kube/config when nothing else is given",
       [](RegisterTest& t, const Cluster& s, const Cluster& d, std::vector<std::string>& args, std::string&) {
         // The directory has to be made first, because opening a file for writing doesn't create
         // its parents. This case comes last since its file stays in the shared home, where a
         // later case could pick it up.
         fs::create_directories(t.dir_ / "home/.kube");
         t.Write("home/.kube/config", kubeconfig({{"cp", &d}, {"dp", &s}}));
         args = {"--source-context", "dp", "--dest-context", "cp", "--destination-name", "dp"};
         return std::string("dp");
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // New clusters for each case, so objects left by one registration can't satisfy the checks of
    // the next.
    Cluster source(true, false), dest(true, true);
    std::vector<std::string> args;
    std::string env;
    std::string want = c.setup(*this, source, dest, args, env);
    args.insert(args.begin(), "register");
    Outcome r = Lumadm(args, env);
    ASSERT_EQ(r.status, 0) << r.err;
    // Only the KUBECONFIG case sets this value, so its context names can be written out here. The
    // path is expected on both sides of the message, as both clusters come from that file.
    if (!env.empty()) {
      EXPECT_THAT(r.err, HasSubstr(fmt::format("Registering cluster from {0} Context: Data_Plane to {0} Context: cp", env)));
    }
    EXPECT_TRUE(source.Get("v1", "Secret", "lumidor-secret"));
    EXPECT_TRUE(dest.Get("v1", "Secret", want));
    EXPECT_TRUE(dest.Get("config.k8ssandra.io/v1beta1", "ClientConfig", want));
    ExpectNoCredentials(r, source);
  }
}

TEST_F(RegisterTest, Refusals) {
  // All cases share these two clusters, because a refusal must leave nothing behind. The checks
  // after the loop therefore cover every case at once.
  Cluster source(true, false), dest(true, true);
  std::string src = Write("source.yaml", kubeconfig({{"dp", &source}}));
  std::string dst = Write("dest.yaml", kubeconfig({{"cp", &dest}}));
  std::string both = Write("both.yaml", kubeconfig({{"dp", &source}, {"cp", &dest}}));
  const std::string same =
      "source and destination context and kubeconfig are the same, you should not register the same cluster to "
      "itself. Reference it by leaving the k8sContext field blank instead";
  // An attempt count of 1 stands for a refusal after the work was announced, and 0 for one during
  // flag parsing, before any attempt. With an empty `error`, it is enough that some "Error: " line
  // appears.
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::string kubeconfig_env;
    std::string error;  // the "Error: " line's text
    int attempts;       // "Registering cluster" records
  };
  // The contexts "42" and the one of 64 letters aren't in the file, yet the expected errors
  // concern the name: it is worked out and checked before the context is looked up. A name given
  // by flag is taken literally, so "Prod_East" is refused there although a context of that name is
  // turned into "prod-east". The longest valid name has 63 characters, so 64 is the first length
  // to fail.
  const Case cases[] = {
      {"same context, no kubeconfig flags", {"--source-context", "dp", "--dest-context", "dp"}, both, same, 1},
      {"same context and file",
       {"--source-kubeconfig", src, "--dest-kubeconfig", src, "--source-context", "dp", "--dest-context", "dp"},
       "",
       same,
       1},
      {"source context missing",
       {"--source-kubeconfig", src, "--dest-kubeconfig", dst, "--source-context", "nope", "--dest-context", "cp"},
       "",
       "context not found in supplied kubeconfig contextName: nope configFileLocation: " + src,
       1},
      {"destination context missing",
       {"--source-context", "dp", "--dest-context", "gone"},
       both,
       "context not found in supplied kubeconfig contextName: gone configFileLocation: " + both,
       1},
      {"no usable destination name",
       {"--source-context", "42", "--dest-context", "cp"},
       both,
       "source context \"42\" gives no usable destination name, name it with --destination-name",
       1},
      {"destination name not UTF-8",
       {"--source-context", "dp", "--dest-context", "cp", "--destination-name", "\xff"},
       both,
       "invalid destination name \"\\xff\": a lowercase RFC 1123 label must consist of lower case alphanumeric "
       "characters or '-', and must start and end with an alphanumeric character (e.g. 'my-name',  or '123-abc', "
       "regex used for validation is '[a-z0-9]([-a-z0-9]*[a-z0-9])?')",
       1},
      {"destination name with upper case", {"--source-context", "dp", "--dest-context", "cp", "--destination-name",
       "Prod_East"}, both, "invalid destination name \"Prod_East\": a lowercase RFC 1123 label", 1},
      {"derived destination name too long",
       {"--source-context", std::string(64, 'd'), "--dest-context", "cp"},
       both,
       "invalid destination name \"" + std::string(64, 'd') + "\": must be no more than 63 characters",
       1},
      {"required flag missing", {"--source-context", "dp"}, both, "required flag(s) \"dest-context\" not set", 0},
      {"no connection flags", {"--source-context", "dp", "--dest-context", "cp", "-n", "x"}, both, "", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> args = c.args;
    args.insert(args.begin(), "register");
    Outcome r = Lumadm(args, c.kubeconfig_env);
    EXPECT_EQ(r.status, 1) << r.err;
    // No case may reach a second attempt: trying again can't mend a wrong name or a missing
    // context.
    EXPECT_EQ(count(r.err, "Registering cluster from"), c.attempts) << r.err;
    if (!c.error.empty()) {
      EXPECT_THAT(r.err, HasSubstr("Error: " + c.error));
      // Errors in the flags end the command before registration starts, so only the "Error: " line
      // is expected for them and no log record.
      if (c.attempts > 0) {
        EXPECT_THAT(r.err, HasSubstr("ERRO Registration failed: " + c.error));
      }
    } else {
      EXPECT_THAT(r.err, HasSubstr("Error: "));
    }
    EXPECT_THAT(r.err, Not(HasSubstr("still in progress")));
  }
  // Nothing was made anywhere.
  EXPECT_FALSE(source.Get("v1", "ServiceAccount", "lumidor"));
  EXPECT_FALSE(dest.Get("v1", "ServiceAccount", "lumidor"));
}

// Failures that another attempt might mend are tried 30 times, then the run fails.
TEST_F(RegisterTest, AttemptsUsedUp) {
  // The first three flags each take away one thing that registration needs when false; the fourth
  // makes the destination answer with an error of its own.
  struct Case {
    const char* name;
    bool source_namespace, dest_namespace, source_file;
    bool dest_quotes_credentials;  // the destination refuses the Secret and quotes the CA back
    std::string last_error;
  };
  // The last case expects two [redacted] marks because the injected message quotes the CA twice,
  // once as plain text and once in Base64. The words around them must survive, so the user can
  // still see what went wrong.
  const Case cases[] = {
      {"no lumidor namespace on the source", false, true, true, false, "namespaces \"lumidor\" not found"},
      {"no lumidor namespace on the destination", true, false, true, false,
       "error creating secret. err: namespaces \"lumidor\" not found sa lumidor"},
      {"unreadable source kubeconfig", true, true, false, false, "missing.yaml"},
      {"destination error quoting the credentials", true, true, true, true,
       "error creating secret. err: Secret \"dp\" is invalid: [redacted] [redacted] sa lumidor"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Cluster source(c.source_namespace, false), dest(c.dest_namespace, true);
    if (c.dest_quotes_credentials) {
      // It is the source's CA that matters, since the Secret written to the destination carries
      // the source's credentials.
      const std::string& ca = source.server->Certificates().ca_cert;
      // The fault has to meet the creation of the Secret in each attempt, as the case expects all
      // thirty to fail the same way.
      dest.server->AddFault({.method = "POST",
                             .path_regex = "/api/v1/namespaces/lumidor/secrets",
                             .times = 0,
                             .code = 422,
                             .reason = "Invalid",
                             .message = "Secret \"dp\" is invalid: " + ca + " " + Base64Encode(ca)});
    }
    // missing.yaml is never written. Unlike a context missing from a readable file, which Refusals
    // expects to fail at once, a file that can't be read is tried again, since it may still turn
    // up.
    std::string src = c.source_file ? Write("source.yaml", kubeconfig({{"dp", &source}})) : (dir_ / "missing.yaml").string();
    std::string dst = Write("dest.yaml", kubeconfig({{"cp", &dest}}));
    // No destination name is given, so it is derived from the context "dp", the name that the
    // injected error message quotes.
    Outcome r = Lumadm({"register", "--source-kubeconfig", src, "--source-context", "dp", "--dest-kubeconfig", dst,
                    "--dest-context", "cp"});
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_EQ(count(r.err, "Registering cluster from"), 30) << r.err;
    // The count equals the number of attempts, so the last one logs this record too before the run
    // gives up.
    EXPECT_EQ(count(r.err, "INFO Registration still in progress"), 30) << r.err;
    EXPECT_THAT(r.err, HasSubstr("ERRO Registration failed - retries exceeded\n"));
    EXPECT_THAT(r.err, HasSubstr("Error: registration did not complete in 30 attempts: "));
    EXPECT_THAT(r.err, HasSubstr(c.last_error));
    EXPECT_THAT(r.err, Not(HasSubstr("completed successfully")));
    ExpectNoCredentials(r, source);
    // The command never makes namespaces.
    EXPECT_EQ(source.server->Get("v1", "Namespace", "", "lumidor").has_value(), c.source_namespace);
    EXPECT_EQ(dest.server->Get("v1", "Namespace", "", "lumidor").has_value(), c.dest_namespace);
  }
}

}  // namespace
}  // namespace lumadm
