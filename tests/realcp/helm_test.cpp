// `lumadm install`, `list` and `uninstall` with real helm 3 and helm 4 on a
// real control plane: the Deployments of our stand-in charts are placed by
// the real scheduler, run by the node agent, and made Available by the real
// Deployment and ReplicaSet controllers; helm 4's waits use watch-list
// requests, which need etcd 3.6.
#include <chrono>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>

#include "harness.h"
#include "repo_builder.h"
#include "util/strings.h"

namespace lumadm::testing {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using ::testing::HasSubstr;

// Reduces a command's output to its result lines, in their order, so a test can compare them
// exactly and ignore the rest. rfind(prefix, 0) == 0 looks at position 0 only, so it is a prefix
// test. An ERROR line, which starts with two spaces, is kept too, so an unexpected one breaks the
// comparison.
std::vector<std::string> Outcomes(const std::string& out) {
  std::vector<std::string> lines;
  for (const auto& l : Lines(out))
    if (l.rfind(" SUCCESS ", 0) == 0 || l.rfind(" INFO ", 0) == 0 || l.rfind("  ERROR ", 0) == 0) lines.push_back(l);
  return lines;
}

// The parameter is the file name of a helm binary under tools/, so the same test body runs once
// per helm. The members stay empty until the body fills them.
class RealHelm : public ::testing::TestWithParam<std::string> {
 protected:
  // Runs after a failed ASSERT as well, when the server or its thread may not exist yet, hence the
  // checks. stop() has to come before join(): the thread sits in listen_after_bind() until the
  // server is stopped. Without the join, destroying a joinable std::thread would terminate the
  // whole test program.
  void TearDown() override {
    if (repo_) repo_->stop();
    if (repo_thread_.joinable()) repo_thread_.join();
    if (HasFailure() && world_) std::cerr << world_->RealLogs();
  }

  // Passes env_ as it is at the time of the call, so the test fills env_ first.
  ProcessResult Lumadm(const std::vector<std::string>& args) {
    std::vector<std::string> argv = {BinaryPath("lumadm")};
    argv.insert(argv.end(), args.begin(), args.end());
    return RunProgram(argv, env_, std::chrono::seconds(300));
  }

  std::unique_ptr<World> world_;
  std::unique_ptr<httplib::Server> repo_;
  std::thread repo_thread_;
  std::vector<std::string> env_;
};

TEST_P(RealHelm, InstallListUninstall) {
  // One binary serves twice: it is handed to the chart builders here and to lumadm through
  // LUMADM_HELM below.
  const std::string helm = SourcePath("tools/" + GetParam());
  world_ = World::StartReal();
  world_->StartNodeAgent(RealCluster(2, 1));
  const fs::path home = fs::path(world_->Dir()) / "helm-home";
  fs::create_directories(home / "tmp");
  RepoBuilder jetstack{home / "repo/jetstack", helm, {}};
  jetstack.Add("cert-manager", "v1.15.0");
  jetstack.WriteIndex("cert-manager");
  RepoBuilder k8ssandra{home / "repo/k8ssandra", helm, {}};
  k8ssandra.Add("k8ssandra-operator", "1.20.0");
  k8ssandra.WriteIndex("k8ssandra-operator");
  repo_ = std::make_unique<httplib::Server>();
  ASSERT_TRUE(repo_->set_mount_point("/", (home / "repo").string()));
  // Binding is separate from listening so that the port is known here, before the thread starts,
  // and can go into the repository URLs.
  const int port = repo_->bind_to_any_port("127.0.0.1");
  ASSERT_GT(port, 0);
  repo_thread_ = std::thread([this] { repo_->listen_after_bind(); });
  while (!repo_->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  const std::string repo = "http://127.0.0.1:" + std::to_string(port);
  // The server's root is home/repo, so the URL path /jetstack is the directory repo/jetstack that
  // its RepoBuilder was given.
  env_ = {"HOME=" + home.string(),        "PATH=/usr/bin:/bin",
          "KUBECONFIG=" + world_->Kubeconfig(), "LUMADM_HELM=" + helm,
          "LUMADM_JETSTACK_REPO=" + repo + "/jetstack", "LUMADM_K8SSANDRA_REPO=" + repo + "/k8ssandra",
          "TZ=UTC",                       "TMPDIR=" + (home / "tmp").string()};

  ProcessResult installed = Lumadm({"install", "-n", "tools"});
  ASSERT_EQ(installed.status, 0) << installed.out << installed.err;
  EXPECT_EQ(Outcomes(installed.out),
            (std::vector<std::string>{" SUCCESS  Connected to Kubernetes node", " SUCCESS  Downloaded cert-manager chart",
                                      " SUCCESS  Installed cert-manager chart", " SUCCESS  cert-manager has been installed",
                                      " SUCCESS  Downloaded k8ssandra-operator chart",
                                      " SUCCESS  Installed k8ssandra-operator chart",
                                      " SUCCESS  k8ssandra-operator has been installed",
                                      " SUCCESS  k8ssandra-operator has started",
                                      " INFO  Management tools have been successfully installed"}))
      << installed.out;
  // "has started" came from the real controllers: the Deployment is
  // Available, its pod placed by the scheduler and running on a Node.
  json deploy = world_->KubectlJson({"get", "deployment", "lmd-k8ssandra-operator", "-n", "tools"});
  // The API leaves availableReplicas out while it is zero; the default turns that into a plain
  // mismatch.
  EXPECT_EQ(deploy["status"].value("availableReplicas", 0), 1) << deploy.dump();
  json pods = world_->KubectlJson({"get", "pods", "-n", "tools", "-l", "app=k8ssandra-operator"});
  // Must be an ASSERT, as the next checks index the first item.
  ASSERT_EQ(pods["items"].size(), 1u) << pods.dump();
  EXPECT_EQ(pods["items"][0]["status"]["phase"], "Running");
  EXPECT_THAT(pods["items"][0]["spec"].value("nodeName", ""), ::testing::StartsWith("kn-"));

  ProcessResult list = Lumadm({"list", "-n", "tools"});
  ASSERT_EQ(list.status, 0) << list.err;
  EXPECT_THAT(list.out, HasSubstr("k8ssandra-operator | tools"));
  EXPECT_THAT(list.out, ::testing::ContainsRegex("k8ssandra-operator +\\| tools +\\| deployed +\\| 1.20.0"));

  ProcessResult removed = Lumadm({"uninstall", "-n", "tools"});
  ASSERT_EQ(removed.status, 0) << removed.out << removed.err;
  // Removal runs in the reverse order of the install: the operator first, then cert-manager.
  EXPECT_EQ(Outcomes(removed.out), (std::vector<std::string>{" SUCCESS  k8ssandra-operator has been uninstalled",
                                                              " SUCCESS  cert-manager has been uninstalled",
                                                              " INFO  Management tools have been uninstalled"}));
  // The garbage collector and the kubelet's final delete take the pods.
  ProcessResult gone = world_->Kubectl(
      {"wait", "--for=delete", "pod", "-l", "app=k8ssandra-operator", "-n", "tools", "--timeout=90s"});
  EXPECT_EQ(gone.status, 0) << gone.out << gone.err;
}

// The generator names the instances, giving Helm/RealHelm.InstallListUninstall/helm3 and the same
// with /helm4.
INSTANTIATE_TEST_SUITE_P(Helm, RealHelm, ::testing::Values("helm", "helm4"),
                         [](const auto& info) { return info.param == "helm" ? std::string("helm3") : info.param; });

}  // namespace
}  // namespace lumadm::testing
