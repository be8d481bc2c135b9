#include "kube/factory.h"

#include <filesystem>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "kube/incluster.h"
#include "kube/testing.h"

namespace lumadm::kube {
namespace {
using ::testing::HasSubstr;
using testing::TempDir;

constexpr const char* kConfig = R"(
current-context: main
clusters:
- name: prod
  cluster: {server: "https://prod.example:6443", insecure-skip-tls-verify: true}
users:
- name: admin
  user: {token: admin-token}
contexts:
- name: main
  context: {cluster: prod, user: admin, namespace: team-a}
)";

TEST(Factory, ReadsTheKubeconfigOnce) {
  TempDir dir;
  SetServiceAccountDirForTesting(dir.path() + "/none");
  ConnectionFlags flags;
  flags.kubeconfig = dir.Write("config", kConfig);
  Factory factory(flags);
  ASSERT_EQ(factory.Namespace().value_or(""), "team-a");
  // Everything after the first reading comes from it, not from the file.
  std::filesystem::remove(flags.kubeconfig);
  auto settings = factory.ToSettings();
  ASSERT_TRUE(settings) << settings.error().message;
  EXPECT_EQ(settings->server, "https://prod.example:6443");
  EXPECT_EQ(settings->token, "admin-token");
  auto client = factory.NamespacedClient();
  ASSERT_TRUE(client) << client.error().message;
  EXPECT_EQ(client->Namespace(), "team-a");
  EXPECT_EQ(factory.ClientIn("other")->Namespace(), "other");

  // The lock's client has its own user agent and call limit; the command's
  // settings stay as they were.
  auto lock = factory.LockClient();
  ASSERT_TRUE(lock) << lock.error().message;
  EXPECT_EQ(lock->ConnectionSettings().user_agent, DefaultUserAgent() + "/leader-election");
  EXPECT_EQ(lock->ConnectionSettings().deadline, std::chrono::seconds(5));
  EXPECT_EQ(lock->ConnectionSettings().token, "admin-token");
  EXPECT_EQ(factory.ToSettings()->user_agent, DefaultUserAgent());
  EXPECT_EQ(client->ConnectionSettings().user_agent, DefaultUserAgent());
  SetServiceAccountDirForTesting("/var/run/secrets/kubernetes.io/serviceaccount");
}

TEST(Factory, NamespaceFlagNeedsNoKubeconfigAndErrorsRepeat) {
  TempDir dir;
  ConnectionFlags flags;
  flags.kubeconfig = dir.path() + "/missing";
  flags.namespace_ = "given";
  Factory factory(flags);
  EXPECT_EQ(factory.Namespace().value_or(""), "given");
  auto first = factory.ToSettings();
  ASSERT_FALSE(first);
  EXPECT_THAT(first.error().message, HasSubstr(flags.kubeconfig));
  // Written now, but the failed reading stands for the whole command.
  dir.Write("missing", kConfig);
  auto again = factory.NamespacedClient();
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message, first.error().message);
}

TEST(Factory, HelmEnvironment) {
  struct Case {
    std::string name;
    ConnectionFlags flags;
    std::vector<std::string> want;
    std::string error;
  } cases[] = {
      {"namespace_only", {.namespace_ = "ns"}, {"HELM_NAMESPACE=ns"}, ""},
      {"everything_helm_knows",
       {.kubeconfig = "/k", .token = "tok", .as = "bob", .as_group = {"a", "b"}, .namespace_ = "ns", .context = "ctx",
        .server = "https://s", .tls_server_name = "api", .insecure_skip_tls_verify = true,
        .certificate_authority = "/ca"},
       {"KUBECONFIG=/k", "HELM_KUBECONTEXT=ctx", "HELM_KUBEAPISERVER=https://s", "HELM_KUBETOKEN=tok",
        "HELM_KUBEASUSER=bob", "HELM_KUBEASGROUPS=a,b", "HELM_KUBECAFILE=/ca", "HELM_KUBETLS_SERVER_NAME=api",
        "HELM_KUBEINSECURE_SKIP_TLS_VERIFY=true", "HELM_NAMESPACE=ns"},
       ""},
      {"client_certificate", {.client_certificate = "/c.crt", .namespace_ = "ns"}, {}, "--client-certificate cannot"},
      {"kubeconfig_user", {.user = "u", .namespace_ = "ns"}, {}, "--user cannot"},
  };
  for (const auto& c : cases) {
    auto env = Factory(c.flags).HelmEnv();
    if (!c.error.empty()) {
      ASSERT_FALSE(env) << c.name;
      EXPECT_THAT(env.error().message, HasSubstr(c.error)) << c.name;
      continue;
    }
    ASSERT_TRUE(env) << c.name << ": " << env.error().message;
    EXPECT_EQ(*env, c.want) << c.name;
  }
}

}  // namespace
}  // namespace lumadm::kube
