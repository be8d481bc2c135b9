/*
 * Checks version parsing, argument building and error recognition without needing an installed
 * helm. FindHelm mostly gets lambda runners that record the ProcessSpec and return a prepared
 * result; the one call with SystemRunner names a path expected not to exist. That test changes the
 * process-wide LUMADM_HELM variable, so each setenv is followed by an unsetenv to keep the value
 * out of later calls.
 */
#include "helm/cli.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <cstdlib>

namespace lumadm::helm {
namespace {

// Compares whole arguments, so "--wait" does not match "--wait=watcher"; the checks that one major
// lacks the other's flags rely on it.
bool Has(const std::vector<std::string>& v, const std::string& s) { return std::find(v.begin(), v.end(), s) != v.end(); }

TEST(HelmCli, VersionDecidesTheFlagsAndRefusesOldHelm) {
  auto h3 = ParseHelmVersion("helm", "v3.17.2\n");
  auto h4 = ParseHelmVersion("helm", "v4.1.4");
  ASSERT_TRUE(h3 && h4);
  EXPECT_EQ(h3->major, 3);
  EXPECT_EQ(h4->major, 4);
  // Positional: release, chart path, namespace, string values, timeout.
  InstallRequest req{"certs", "/tmp/x/cert-manager.tgz", "cert-manager", {"installCRDs=true"}, std::chrono::seconds(120)};
  auto a3 = InstallArgs(*h3, req);
  auto a4 = InstallArgs(*h4, req);
  for (const auto* a : {&a3, &a4}) {
    // The subcommand, release and chart path are checked by place, the flags after them by
    // presence alone.
    EXPECT_EQ(std::vector<std::string>(a->begin(), a->begin() + 3),
              (std::vector<std::string>{"install", "certs", "/tmp/x/cert-manager.tgz"}));
    for (const char* common : {"--namespace=cert-manager", "--create-namespace", "--timeout=120s",
                               "--set-string=installCRDs=true"})
      EXPECT_TRUE(Has(*a, common)) << common;
    // Helm installs a chart's CRDs unless told to skip them.
    EXPECT_FALSE(Has(*a, "--skip-crds"));
  }
  EXPECT_TRUE(Has(a3, "--atomic") && Has(a3, "--wait"));
  EXPECT_TRUE(Has(a4, "--rollback-on-failure") && Has(a4, "--wait=watcher"));
  EXPECT_FALSE(Has(a4, "--atomic") || Has(a4, "--wait"));

  // One for each half of the limit: 3.7 has too low a minor, while 2.16 is refused for its major
  // although 16 is above 8.
  for (const char* old : {"v3.7.2", "v2.16.1"}) {
    auto r = ParseHelmVersion("helm", old);
    ASSERT_FALSE(r) << old;
    EXPECT_NE(r.error().message.find("is too old: install Helm 3.8 or later"), std::string::npos) << r.error().message;
  }
  // There is no leading "v", so the scan reads no number and the text is refused as not being a
  // version.
  EXPECT_FALSE(ParseHelmVersion("helm", "<no value>"));
}

TEST(HelmCli, FindHelmSaysWhatToInstall) {
  setenv(kHelmEnv, "/nonexistent/helm", 1);
  auto missing = FindHelm(SystemRunner());
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message,
            "helm was not found (LUMADM_HELM=/nonexistent/helm): install Helm 3.8 or later "
            "(https://helm.sh/docs/intro/install/) or set LUMADM_HELM to the helm executable");
  unsetenv(kHelmEnv);
  util::ProcessSpec seen;
  // Copies the spec before answering, so the argument vector can be checked afterwards; the
  // untouched fields of the result count as success.
  auto found = FindHelm([&](const util::ProcessSpec& s) -> Result<util::ProcessResult> {
    seen = s;
    util::ProcessResult r;
    r.out = "v3.17.2";
    return r;
  });
  ASSERT_TRUE(found) << found.error().message;
  EXPECT_EQ(seen.argv, (std::vector<std::string>{"helm", "version", "--template", "{{.Version}}"}));
  EXPECT_GT(seen.timeout.count(), 0);
  setenv(kHelmEnv, "/opt/helm4/helm", 1);
  auto set = FindHelm([&](const util::ProcessSpec& s) -> Result<util::ProcessResult> {
    seen = s;
    util::ProcessResult r;
    r.out = "v4.1.4";
    return r;
  });
  unsetenv(kHelmEnv);
  ASSERT_TRUE(set);
  // The configured path is both what gets executed and what the returned HelmBinary carries.
  EXPECT_EQ(set->program, "/opt/helm4/helm");
  EXPECT_EQ(seen.argv[0], "/opt/helm4/helm");

  // A helm that hangs is killed with everything it started, and the
  // command gets an error saying so.
  auto hung = FindHelm([&](const util::ProcessSpec& s) -> Result<util::ProcessResult> {
    seen = s;
    util::ProcessResult r;
    r.timed_out = true;
    r.signal = SIGKILL;
    r.time_limit = s.timeout;
    return r;
  });
  ASSERT_FALSE(hung);
  EXPECT_TRUE(seen.own_group);
  // The runner did return a result, so the reason in brackets comes from ExitText; r.err is empty,
  // so nothing follows it. The 30s is the limit FindHelm put in the spec.
  EXPECT_EQ(hung.error().message, "helm version failed (timed out after 30s: signal: Killed)");
}

TEST(HelmCli, ConnectionFlagsReachHelmAndTheTokenStaysOffTheCommandLine) {
  kube::ConnectionFlags f;
  f.kubeconfig = "/home/a/kc";
  f.context = "prod";
  f.server = "https://10.0.0.1:6443";
  f.token = "s3cret-token";
  f.as = "alice";
  f.as_group = {"ops", "dba"};
  f.certificate_authority = "/etc/ca.pem";
  f.tls_server_name = "api.internal";
  f.insecure_skip_tls_verify = true;
  auto inv = ConnectionArgs(f);
  ASSERT_TRUE(inv) << inv.error().message;
  // Compared as a list, so the order in which ConnectionArgs adds the flags counts, and each group
  // gets a flag of its own.
  EXPECT_EQ(inv->args, (std::vector<std::string>{
                           "--kubeconfig=/home/a/kc", "--kube-context=prod", "--kube-apiserver=https://10.0.0.1:6443",
                           "--kube-as-user=alice", "--kube-as-group=ops", "--kube-as-group=dba",
                           "--kube-ca-file=/etc/ca.pem", "--kube-tls-server-name=api.internal",
                           "--kube-insecure-skip-tls-verify=true"}));
  // Looks for a fragment, so the token would be found even inside a longer argument.
  for (const auto& a : inv->args) EXPECT_EQ(a.find("s3cret"), std::string::npos) << a;
  EXPECT_EQ(inv->env, (std::vector<std::string>{"HELM_KUBETOKEN=s3cret-token"}));

  EXPECT_TRUE(ConnectionArgs({})->args.empty());
  struct Case {
    // A pointer to member lets the loop set one refused field at a time on otherwise empty flags.
    std::string kube::ConnectionFlags::*field;
    const char* flag;
  } refused[] = {{&kube::ConnectionFlags::client_certificate, "--client-certificate"},
                 {&kube::ConnectionFlags::client_key, "--client-key"},
                 {&kube::ConnectionFlags::cluster, "--cluster"},
                 {&kube::ConnectionFlags::user, "--user"},
                 {&kube::ConnectionFlags::as_uid, "--as-uid"}};
  for (const auto& c : refused) {
    kube::ConnectionFlags g;
    g.*c.field = "x";
    auto r = ConnectionArgs(g);
    ASSERT_FALSE(r) << c.flag;
    EXPECT_NE(r.error().message.find(c.flag), std::string::npos) << r.error().message;
  }
}

TEST(HelmCli, HelmErrorsAreRecognisedWhateverTheirPrefix) {
  // The warning line goes, but the prefix before the reason stays, which is why IsNameInUse
  // searches within the text.
  EXPECT_EQ(ErrorText("WARNING: Kubernetes configuration file is group-readable. This is insecure.\n"
                      "Error: INSTALLATION FAILED: cannot re-use a name that is still in use\n"),
            "INSTALLATION FAILED: cannot re-use a name that is still in use");
  EXPECT_EQ(ErrorText("boom\n"), "boom");
  for (const char* in_use : {"cannot re-use a name that is still in use",
                             "INSTALLATION FAILED: cannot re-use a name that is still in use",
                             "INSTALLATION FAILED: release name check failed: cannot reuse a name that is still in use"})
    EXPECT_TRUE(IsNameInUse(in_use)) << in_use;
  EXPECT_FALSE(IsNameInUse("INSTALLATION FAILED: context deadline exceeded"));
  EXPECT_TRUE(IsReleaseNotFound("uninstall: Release not loaded: lmd: release: not found"));
  EXPECT_TRUE(IsReleaseNotFound("release: not found\n"));
  // The words are there but do not end the text: an unreachable cluster must not pass for a
  // release that is already gone.
  EXPECT_FALSE(IsReleaseNotFound("release: not found, but the cluster is unreachable"));
}

TEST(HelmCli, OnlyKnownStorageDriversPass) {
  for (const char* ok : {"", "secret", "secrets", "configmap", "configmaps", "memory", "sql"})
    EXPECT_TRUE(ValidateDriver(ok)) << ok;
  // Near misses: wrong case, a trailing blank and a known name with more behind it show that the
  // whole value is compared.
  for (const char* bad : {"bogus", "Secret", "secret ", "configmap;rm"}) {
    auto r = ValidateDriver(bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_NE(r.error().message.find(std::string("HELM_DRIVER \"") + bad + "\""), std::string::npos);
  }
}

}  // namespace
}  // namespace lumadm::helm
