/*
 * Exercises the public resolution functions from the caller's side: kubeconfig text, flags and
 * environment go in, and the resulting settings, namespace or exact error text is checked. Most
 * tests write real files into a temporary folder and point either the kubeconfig flag or HOME at
 * it. The table tests give each case fresh flags, let the case change them, resolve, and then
 * compare. The tests that depend on the service-account folder redirect it before resolving,
 * because that override and the environment are shared by the whole process.
 */
#include "kube/settings.h"

#include <filesystem>

#include <gtest/gtest.h>

#include "kube/connect.h"
#include "kube/incluster.h"
#include "kube/testing.h"
#include "tests/support/scoped_env.h"
#include "tests/support/temp_dir.h"

namespace lumadm::kube {
namespace {
using ::lumadm::testing::ScopedEnv;
using ::lumadm::testing::TempDir;

// One kubeconfig serves several tests, and it holds broken entries on purpose. Context "ghost"
// names a cluster that is not defined, and cluster "noserver" has no server. The default context
// "main" must still resolve, so a fault in an entry may only surface when that entry is selected.
// Adding a stricter check over the whole file would break the first table.
constexpr const char* kConfig = R"(
current-context: main
clusters:
- name: prod
  cluster:
    server: https://prod.example:6443/
    tls-server-name: api.internal
    certificate-authority-data: Q0EK
- name: lab
  cluster: {server: "https://lab:6443", insecure-skip-tls-verify: true}
- name: bare
  cluster: {server: "10.0.0.1:6443"}
- name: noserver
  cluster: {tls-server-name: x}
users:
- name: admin
  user: {token: admin-token}
- name: filer
  user: {token: static-token, tokenFile: token.txt}
- name: gke
  user: {auth-provider: {name: gcp, config: {}}}
- name: execv1
  user: {exec: {command: plug, apiVersion: client.authentication.k8s.io/v1}}
- name: certonly
  user: {client-certificate: c.crt}
- name: foldertoken
  user: {tokenFile: tokens}
contexts:
- name: main
  context: {cluster: prod, user: admin, namespace: team-a}
- name: lab
  context: {cluster: lab, user: filer}
- name: bare
  context: {cluster: bare, user: admin}
- name: gke
  context: {cluster: prod, user: gke}
- name: execv1
  context: {cluster: prod, user: execv1}
- name: certonly
  context: {cluster: prod, user: certonly}
- name: ghost
  context: {cluster: missing, user: admin}
- name: noserver
  context: {cluster: noserver}
- name: foldertoken
  context: {cluster: prod, user: foldertoken}
- name: nouser
  context: {cluster: prod, user: nobody}
)";

// One table for how the kubeconfig and the flags combine.
TEST(ResolveSettings, KubeconfigAndFlagOverrides) {
  TempDir dir;
  std::string path = dir.Write("config", kConfig);
  std::string ca = dir.Write("ca.crt", "PEM");
  dir.Write("token.txt", "file-token\n");
  // HOME points at the temporary folder and KUBECACHEDIR is removed, so the expected cache
  // directory can be computed as the folder plus "/.kube/cache" on whatever machine runs the test.
  ScopedEnv env({{"KUBECONFIG", std::nullopt}, {"HOME", dir.path()}, {"KUBECACHEDIR", std::nullopt}});
  struct Case {
    const char* name;
    std::function<void(ConnectionFlags&)> flags;
    std::function<void(const Settings&)> check;
  };
  const Case cases[] = {
      {"current context",
       [](ConnectionFlags&) {},
       [](const Settings& s) {
         // The trailing slash from the kubeconfig is kept; resolution does not normalise the URL.
         EXPECT_EQ(s.server, "https://prod.example:6443/");
         EXPECT_EQ(s.tls_server_name, "api.internal");
         // The kubeconfig holds this value in base64, while the settings carry the decoded bytes,
         // newline included.
         EXPECT_EQ(s.ca_data, "CA\n");
         EXPECT_EQ(s.token, "admin-token");
         EXPECT_EQ(s.timeout.count(), 0);
         EXPECT_EQ(s.cache_dir, "");  // filled below per case
       }},
      {"--server clears tls-server-name",
       [](ConnectionFlags& f) { f.server = "https://other:6443"; },
       [](const Settings& s) {
         // The server name belongs to the address it was configured with, so replacing the address
         // drops it. The CA of the same cluster entry stays in force.
         EXPECT_EQ(s.server, "https://other:6443");
         EXPECT_EQ(s.tls_server_name, "");
         EXPECT_EQ(s.ca_data, "CA\n");
       }},
      {"--insecure-skip-tls-verify clears the CA",
       [](ConnectionFlags& f) { f.insecure_skip_tls_verify = true; },
       [](const Settings& s) {
         EXPECT_TRUE(s.insecure_skip_tls_verify);
         EXPECT_EQ(s.ca_data, "");
         EXPECT_EQ(s.ca_file, "");
       }},
      {"--certificate-authority clears insecure",
       [&](ConnectionFlags& f) {
         // Cluster "lab" sets insecure-skip-tls-verify in the file, so this case starts from true
         // and shows that naming a CA turns verification back on.
         f.context = "lab";
         f.certificate_authority = ca;
       },
       [&](const Settings& s) {
         EXPECT_FALSE(s.insecure_skip_tls_verify);
         EXPECT_EQ(s.ca_file, ca);
       }},
      {"tokenFile wins over token and --token",
       [](ConnectionFlags& f) {
         f.context = "lab";
         f.token = "flag-token";
       },
       [&](const Settings& s) {
         // Both values are kept side by side: the flag replaces the "static-token" of the file,
         // but does not remove the token file. The relative name "token.txt" becomes a path in the
         // kubeconfig's own folder.
         EXPECT_EQ(s.token, "flag-token");
         EXPECT_EQ(s.token_file, dir.path() + "/token.txt");  // re-read by the transport, wins when readable
       }},
      {"no scheme without TLS material is http",
       [](ConnectionFlags& f) { f.context = "bare"; },
       [](const Settings& s) { EXPECT_EQ(s.server, "http://10.0.0.1:6443"); }},
      {"impersonation, user and cluster flags",
       [](ConnectionFlags& f) {
         f.as = "bob";
         f.as_uid = "42";
         f.as_group = {"a", "b,c"};
         f.user = "filer";
         f.cluster = "lab";
         f.request_timeout = "1m30s";
         f.disable_compression = true;
       },
       [](const Settings& s) {
         // The current context is still "main", whose cluster is "prod"; the cluster flag swaps
         // only that part of it.
         EXPECT_EQ(s.server, "https://lab:6443");
         EXPECT_EQ(s.impersonate_user, "bob");
         EXPECT_EQ(s.impersonate_uid, "42");
         // Each group flag is one group, so "b,c" must not be split at the comma.
         EXPECT_EQ(s.impersonate_groups, (std::vector<std::string>{"a", "b,c"}));
         // 1m30s is 60 + 30 = 90 seconds.
         EXPECT_EQ(s.timeout, std::chrono::seconds(90));
         EXPECT_TRUE(s.disable_compression);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ConnectionFlags f;
    f.kubeconfig = path;
    c.flags(f);
    auto s = ResolveSettings(f);
    // The streamed message is evaluated only when the assertion fails, so error() is not called on
    // a successful result.
    ASSERT_TRUE(s) << s.error().message;
    Settings got = *s;
    // The cache directory is the same for each case, so it is checked here once and then cleared.
    // That is why the first case can expect it to be empty.
    EXPECT_EQ(got.cache_dir, dir.path() + "/.kube/cache");
    got.cache_dir.clear();
    c.check(got);
  }
}

TEST(ResolveSettings, ConfigurationErrorsNameTheProblem) {
  TempDir dir;
  std::string path = dir.Write("config", kConfig);
  // The user "foldertoken" names this path as its token file. It has to exist as a directory, or
  // the error would be about a missing file instead.
  std::filesystem::create_directory(dir.path() + "/tokens");
  struct Case {
    const char* name;
    std::function<void(ConnectionFlags&)> flags;
    std::string want;
  };
  // The wording differs by where the bad name came from. A missing context, cluster or user given
  // by flag is reported plainly, while a missing name inside the file gets the "invalid
  // configuration:" prefix and also tells which context refers to it.
  const Case cases[] = {
      {"unknown context", [](ConnectionFlags& f) { f.context = "nope"; }, "context \"nope\" does not exist"},
      {"unknown cluster", [](ConnectionFlags& f) { f.cluster = "nope"; }, "cluster \"nope\" does not exist"},
      {"unknown user", [](ConnectionFlags& f) { f.user = "nope"; }, "auth info \"nope\" does not exist"},
      {"context names a missing cluster", [](ConnectionFlags& f) { f.context = "ghost"; },
       "invalid configuration: cluster \"missing\" of context \"ghost\" does not exist"},
      {"cluster without server", [](ConnectionFlags& f) { f.context = "noserver"; },
       "invalid configuration: no server found for cluster \"noserver\""},
      {"removed gcp provider", [](ConnectionFlags& f) { f.context = "gke"; },
       "invalid configuration: The gcp auth plugin has been removed.\nPlease use the \"gke-gcloud-auth-plugin\""},
      {"exec v1 needs interactiveMode", [](ConnectionFlags& f) { f.context = "execv1"; },
       "invalid configuration: interactiveMode must be specified for execv1 to use exec authentication plugin"},
      {"cert without key", [](ConnectionFlags& f) { f.context = "certonly"; },
       "invalid configuration: client-key-data or client-key must be specified for certonly to use the clientCert "
       "authentication method."},
      {"group without user", [](ConnectionFlags& f) { f.as_group = {"g"}; },
       "invalid configuration: requesting uid, groups or user-extra for admin without impersonating a user"},
      {"bad timeout", [](ConnectionFlags& f) { f.request_timeout = "soon"; }, "Invalid timeout value."},
      {"unreadable CA", [](ConnectionFlags& f) { f.certificate_authority = "/nonexistent/ca.crt"; },
       "invalid configuration: unable to read certificate-authority /nonexistent/ca.crt for prod due to open "
       "/nonexistent/ca.crt: no such file or directory"},
      {"token file is a folder", [](ConnectionFlags& f) { f.context = "foldertoken"; },
       "read " + dir.path() + "/tokens: is a directory"},
      {"context names a missing user", [](ConnectionFlags& f) { f.context = "nouser"; },
       "invalid configuration: user \"nobody\" of context \"nouser\" does not exist"},
  };
  for (const auto& c : cases) {
    ConnectionFlags f;
    f.kubeconfig = path;
    c.flags(f);
    auto s = ResolveSettings(f);
    ASSERT_FALSE(s) << c.name;
    // Only the start of the message is compared, so an expected text may stop early, as the gcp
    // and timeout ones do.
    EXPECT_TRUE(s.error().message.starts_with(c.want)) << c.name << ": " << s.error().message;
  }
}

TEST(ResolveSettings, NoConfigurationAtAll) {
  TempDir home;
  // This folder is never created, and the service host variable is removed below. Together they
  // keep the in-cluster fallback from applying even when the tests run inside a pod.
  SetServiceAccountDirForTesting(home.path() + "/sa");
  ScopedEnv env({{"KUBECONFIG", std::nullopt}, {"HOME", home.path()}, {"KUBERNETES_SERVICE_HOST", std::nullopt}});
  const std::string want =
      "invalid configuration: no configuration has been provided, try setting KUBERNETES_MASTER environment variable";
  ConnectionFlags f;
  auto s = ResolveSettings(f);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message, want);
  auto ns = ResolveNamespace(f);
  ASSERT_FALSE(ns);
  EXPECT_EQ(ns.error().message, want);
  f.namespace_ = "given";
  EXPECT_EQ(ResolveNamespace(f).value_or(""), "given");  // the flag needs no configuration
  // A given namespace is enough for ResolveNamespace but not for Connect, which still needs a
  // server.
  EXPECT_FALSE(Connect(f, "given"));
  // The server flag alone is a configuration.
  f.server = "https://127.0.0.1:1";
  EXPECT_TRUE(ResolveSettings(f));
}

TEST(ResolveSettings, InClusterFallbackAndNamespace) {
  TempDir home;
  TempDir sa;
  SetServiceAccountDirForTesting(sa.path());
  // The files end in a newline, but the expected token and namespace do not: surrounding line ends
  // must be trimmed before use.
  sa.Write("token", "sa-token\n");
  sa.Write("ca.crt", "PEM");
  sa.Write("namespace", "pod-ns\n");
  ScopedEnv env({{"KUBECONFIG", std::nullopt},
                 {"HOME", home.path()},
                 {"KUBERNETES_SERVICE_HOST", "fd00::1"},
                 {"KUBERNETES_SERVICE_PORT", "443"},
                 {"POD_NAMESPACE", std::nullopt}});
  ConnectionFlags f;
  auto s = ResolveSettings(f);
  ASSERT_TRUE(s) << s.error().message;
  EXPECT_EQ(s->server, "https://[fd00::1]:443");
  EXPECT_EQ(s->token, "sa-token");
  EXPECT_EQ(s->token_file, sa.path() + "/token");
  EXPECT_EQ(s->ca_file, sa.path() + "/ca.crt");
  EXPECT_EQ(ResolveNamespace(f).value_or(""), "pod-ns");
  {
    // The environment variable beats the namespace file. The inner block limits it, since the
    // later checks expect "pod-ns" again.
    ScopedEnv pod({{"POD_NAMESPACE", "env-ns"}});
    EXPECT_EQ(ResolveNamespace(f).value_or(""), "env-ns");
  }
  f.token = "override";
  EXPECT_EQ(ResolveSettings(f)->token, "override");

  // A kubeconfig, when present, is used instead; its explicit namespace wins,
  // a context without one falls to the pod's.
  home.Write(".kube/config", "current-context: a\nclusters: [{name: c, cluster: {server: 'https://k'}}]\n"
                             "contexts: [{name: a, context: {cluster: c}}, {name: b, context: {cluster: c, namespace: default}}]\n");
  // Fresh flags, so the token override set on f above does not carry over.
  ConnectionFlags g;
  EXPECT_EQ(ResolveSettings(g)->server, "https://k");
  EXPECT_EQ(ResolveNamespace(g).value_or(""), "pod-ns");
  g.context = "b";
  // A namespace written as "default" counts as explicit, so it is not replaced by the pod's the
  // way a missing one is for context "a".
  EXPECT_EQ(ResolveNamespace(g).value_or(""), "default");
  // The folder override is not bound to a scope, so it is set back to the standard pod mount path
  // before sa is deleted.
  SetServiceAccountDirForTesting("/var/run/secrets/kubernetes.io/serviceaccount");
}

TEST(ResolveNamespace, KubeconfigRules) {
  TempDir dir;
  std::string path = dir.Write("config", kConfig);
  dir.Write("token.txt", "file-token\n");  // the "lab" user's token file is read with the configuration
  // Without a pod namespace to fall back on, context "lab", which names none, must end at
  // "default".
  SetServiceAccountDirForTesting(dir.path() + "/none");
  ConnectionFlags f;
  f.kubeconfig = path;
  EXPECT_EQ(ResolveNamespace(f).value_or(""), "team-a");
  f.context = "lab";
  EXPECT_EQ(ResolveNamespace(f).value_or(""), "default");
  f.namespace_ = "flag";
  EXPECT_EQ(ResolveNamespace(f).value_or(""), "flag");
  // The flag would answer before the context is looked up, so it is cleared first. The unknown
  // context must then be an error and not fall back to "default".
  f.namespace_.clear();
  f.context = "nope";
  EXPECT_FALSE(ResolveNamespace(f));
}

TEST(Timeouts, ParseAndQueryForm) {
  struct Case {
    const char* in;
    long long ms;  // -1: error
    const char* query;
  };
  // The query form is normalised and need not equal the input: "30" becomes "30s", and "2m"
  // becomes "2m0s" because the smaller units are written out once a larger one is present.
  const Case cases[] = {
      {"0", 0, "0s"},       {"30", 30000, "30s"},  {"1s", 1000, "1s"},        {"2m", 120000, "2m0s"},
      {"3h", 10800000, "3h0m0s"}, {"1m30s", 90000, "1m30s"}, {"500ms", 500, "500ms"}, {"1.5s", 1500, "1.5s"},
      {"-1", -1, ""},       {"5x", -1, ""},        {"", -1, ""},              {"1 s", -1, ""},
  };
  for (const auto& c : cases) {
    auto t = ParseTimeout(c.in);
    if (c.ms < 0) {
      ASSERT_FALSE(t) << c.in;
      EXPECT_TRUE(t.error().message.starts_with("Invalid timeout value. Timeout must be a single integer in seconds"));
      // A failed result holds no value, so the checks below must be skipped.
      continue;
    }
    ASSERT_TRUE(t) << c.in;
    EXPECT_EQ(t->count(), c.ms) << c.in;
    EXPECT_EQ(GoDuration(*t), c.query) << c.in;
  }
}

}  // namespace
}  // namespace lumadm::kube
