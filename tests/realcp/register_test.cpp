// `lumadm register` between two real control planes: the data plane's real
// token controller fills the account's token Secret, and what lumadm stores
// on the control plane reaches the data plane as that account.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "harness.h"

namespace lumadm::testing {
namespace {

using nlohmann::json;
using ::testing::HasSubstr;

class RealRegister : public ::testing::Test {
 protected:
  void TearDown() override {
    if (!HasFailure()) return;
    for (auto* w : {source_.get(), dest_.get()})
      if (w) std::cerr << w->RealLogs();
  }
  std::unique_ptr<World> source_, dest_;
};

TEST_F(RealRegister, StoresAKubeconfigThatReachesTheDataPlaneAsItsAccount) {
  source_ = World::StartReal();
  dest_ = World::StartReal();
  // Both hold the platform's "lumidor" namespace and the ClientConfig definition.
  const std::string home = source_->Dir() + "/home";
  std::filesystem::create_directories(home);
  std::vector<std::string> argv = {BinaryPath("lumadm"),  "register",       "--source-kubeconfig", source_->Kubeconfig(),
                                   "--source-context",    "realcp",         "--dest-kubeconfig",   dest_->Kubeconfig(),
                                   "--dest-context",      "realcp",         "--destination-name",  "prod-east"};
  ProcessResult first = RunProgram(argv, {"HOME=" + home, "PATH=/usr/bin:/bin"});
  ASSERT_EQ(first.status, 0) << first.out << first.err;
  EXPECT_THAT(first.err, HasSubstr("INFO Registration completed successfully"));

  json secret = source_->KubectlJson({"get", "secret", "lumidor-secret", "-n", "lumidor"});
  EXPECT_EQ(secret.value("type", ""), "kubernetes.io/service-account-token") << secret.dump();
  json stored = dest_->KubectlJson({"get", "secret", "prod-east", "-n", "lumidor"});
  ASSERT_TRUE(stored.contains("data")) << stored.dump();
  json client_config = dest_->KubectlJson({"get", "clientconfigs.config.k8ssandra.io", "prod-east", "-n", "lumidor"});
  EXPECT_EQ(client_config["spec"], json({{"contextName", "prod-east"}, {"kubeConfigSecret", {{"name", "prod-east"}}}}));

  // The stored kubeconfig: the data plane's server, verified against the CA
  // the token Secret carries, authenticated as the registered account.
  ProcessResult decoded =
      RunShell("printf '%s' '" + stored["data"].value("kubeconfig", "") + "' | base64 -d > " + home + "/stored.yaml");
  ASSERT_EQ(decoded.status, 0) << decoded.err;
  ProcessResult whoami = RunProcess({source_->RealControlPlane().Kubectl(), "--kubeconfig", home + "/stored.yaml",
                                     "auth", "whoami", "-o", "jsonpath={.status.userInfo.username}"},
                                    {"HOME=" + home});
  ASSERT_EQ(whoami.status, 0) << whoami.err;
  EXPECT_EQ(whoami.out, "system:serviceaccount:lumidor:lumidor");

  // Again: nothing to do, nothing rewritten.
  const std::string version = stored["metadata"]["resourceVersion"];
  ProcessResult second = RunProgram(argv, {"HOME=" + home, "PATH=/usr/bin:/bin"});
  ASSERT_EQ(second.status, 0) << second.err;
  EXPECT_THAT(second.err, ::testing::Not(HasSubstr("still in progress")));
  EXPECT_EQ(dest_->KubectlJson({"get", "secret", "prod-east", "-n", "lumidor"})["metadata"]["resourceVersion"], version);
}

}  // namespace
}  // namespace lumadm::testing
