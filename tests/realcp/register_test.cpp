// `lumadm register` between two real control planes: the data plane's real
// token controller fills the account's token Secret, and what lumadm stores
// on the control plane reaches the data plane as that account.
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "harness.h"
#include "rbac_support.h"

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

// As a user bound on each side to exactly the rules of deploy/rbac/: it
// registers, asking for nothing else; without any one right it fails,
// naming it. What a failed run made is removed before the next.
TEST_F(RealRegister, WithExactlyItsRulesOnEachSide) {
  source_ = World::StartReal();
  dest_ = World::StartReal();
  const std::string home = source_->Dir() + "/home";
  std::filesystem::create_directories(home);
  struct Side {
    World* world;
    const char* file;
  } sides[] = {{source_.get(), "register-source.yaml"}, {dest_.get(), "register-destination.yaml"}};
  auto kubeconfig = [](World* w, const std::string& user) {
    auto path = w->RealControlPlane().UserKubeconfig(user);
    EXPECT_TRUE(path) << path.error().message;
    return path ? *path : std::string();
  };
  auto run = [&](const std::string& source_user, const std::string& dest_user) {
    return RunProgram({BinaryPath("lumadm"), "register", "--source-kubeconfig", kubeconfig(source_.get(), source_user),
                       "--source-context", "realcp", "--dest-kubeconfig", kubeconfig(dest_.get(), dest_user),
                       "--dest-context", "realcp", "--destination-name", "prod-east"},
                      {"HOME=" + home, "PATH=/usr/bin:/bin"});
  };
  auto clean = [&] {
    source_->Kubectl({"delete", "serviceaccount,secret", "--all", "-n", "lumidor", "--wait=false"});
    dest_->Kubectl({"delete", "secret,clientconfigs.config.k8ssandra.io", "--all", "-n", "lumidor", "--wait=false"});
  };
  for (const Side& side : sides) BindUser(*side.world, "registrar", {side.file}, "lumidor");
  for (const Side& side : sides) {
    const std::vector<kube::Access> rights = Rights({side.file});
    for (size_t i = 0; i < rights.size(); ++i) {
      const kube::Access& r = rights[i];
      SCOPED_TRACE(Show(r));
      const std::string user = fmt::format("without-{}", i);
      BindUser(*side.world, user, {side.file}, "lumidor", &r);
      const std::string says = fmt::format("cannot {} resource \\\"{}\\\"", r.verb, r.resource);
      ProcessResult got;
      // Until the authorizer has seen the new bindings, other rights are refused too.
      for (int attempt = 0; attempt < 100; ++attempt) {
        got = side.world == source_.get() ? run(user, "registrar") : run("registrar", user);
        clean();
        if (got.status == 0 || got.err.find(says) != std::string::npos) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
      }
      EXPECT_NE(got.status, 0) << got.err;
      EXPECT_THAT(got.err, HasSubstr(says));
    }
  }
  const size_t source_from = AuditSize(*source_), dest_from = AuditSize(*dest_);
  ProcessResult ok = run("registrar", "registrar");
  ASSERT_EQ(ok.status, 0) << ok.err;
  for (const Side& side : sides) {
    const std::vector<kube::Access> rights = Rights({side.file});
    for (const Seen& s : SeenOf(*side.world, "registrar", side.world == source_.get() ? source_from : dest_from, ""))
      EXPECT_TRUE(Holds(rights, s.access)) << side.file << ": register asked for " << Show(s.access);
  }
}

}  // namespace
}  // namespace lumadm::testing
