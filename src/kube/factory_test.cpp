/*
 * Checks that a Factory stays with its first reading of the configuration, whether that succeeded,
 * failed or was supplied by the caller. The tests change or leave out the file on disk and then
 * ask the factory again, so an answer taken from a second reading would show.
 */
#include "kube/factory.h"

#include <filesystem>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "kube/incluster.h"
#include "kube/testing.h"
#include "tests/support/temp_dir.h"

namespace lumadm::kube {
namespace {
using ::testing::HasSubstr;
using ::lumadm::testing::TempDir;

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
  // This folder does not exist, so InClusterPossible is false even when the tests themselves run
  // in a pod.
  SetServiceAccountDirForTesting(dir.path() + "/none");
  ConnectionFlags flags;
  flags.kubeconfig = dir.Write("config", kConfig);
  Factory factory(flags);
  // This call does the one reading, so it has to come before the file is removed.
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
  // The client is already open here; this one is derived from it for another namespace.
  EXPECT_EQ(factory.ClientIn("other")->Namespace(), "other");

  // The lock's client has its own user agent and call limit; the command's
  // settings stay as they were.
  auto lock = factory.LockClient();
  ASSERT_TRUE(lock) << lock.error().message;
  EXPECT_EQ(lock->ConnectionSettings().user_agent, DefaultUserAgent() + "/leader-election");
  EXPECT_EQ(lock->ConnectionSettings().deadline, std::chrono::seconds(5));
  EXPECT_EQ(lock->ConnectionSettings().token, "admin-token");
  // LockSettings must work on a copy: these two checks would see the "/leader-election" suffix if
  // it changed the stored settings.
  EXPECT_EQ(factory.ToSettings()->user_agent, DefaultUserAgent());
  EXPECT_EQ(client->ConnectionSettings().user_agent, DefaultUserAgent());
  // The folder is shared by the whole process, so the default is put back for later tests.
  SetServiceAccountDirForTesting("/var/run/secrets/kubernetes.io/serviceaccount");
}

TEST(Factory, WorksFromAKubeconfigTheCallerRead) {
  TempDir dir;
  SetServiceAccountDirForTesting(dir.path() + "/none");
  auto loaded = ParseKubeConfig(kConfig, "config", dir.path());
  ASSERT_TRUE(loaded) << loaded.error().message;
  ConnectionFlags flags;
  flags.kubeconfig = dir.path() + "/config";  // never written: the reading above is what counts
  Factory factory(flags, *loaded);
  EXPECT_EQ(factory.Namespace().value_or(""), "team-a");
  auto settings = factory.ToSettings();
  ASSERT_TRUE(settings) << settings.error().message;
  EXPECT_EQ(settings->server, "https://prod.example:6443");
  EXPECT_EQ(settings->token, "admin-token");

  // The first factory holds its own copy of the flags, so this change reaches only the new one
  // below.
  flags.context = "other";
  auto missing = Factory(flags, *loaded).ToSettings();
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message, "context \"other\" does not exist");
  SetServiceAccountDirForTesting("/var/run/secrets/kubernetes.io/serviceaccount");
}

// A given namespace is returned before any selection, so the missing file is first noticed by
// ToSettings.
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
  // The namespace comes from the flag again; the error is the one ToSettings stored, although the
  // file would now parse.
  auto again = factory.NamespacedClient();
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message, first.error().message);
}

}  // namespace
}  // namespace lumadm::kube
