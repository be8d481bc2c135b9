// The kubesim executable as the demo and the end-to-end tests start it.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <nlohmann/json.hpp>

#include "tests/support/process.h"

namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;

using ::lumadm::testing::BackgroundProcess;
using ::lumadm::testing::ProcessResult;

// kubectl's answer, standard error included.
std::string Shell(const std::string& cmd) {
  // The exit status is dropped, so callers judge by the text alone: a failed command shows up as
  // the expected words not being found.
  ProcessResult r = ::lumadm::testing::RunShell(cmd + " 2>&1");
  return r.out;
}

class ExecutableTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test processes that run side by side apart, and remove_all clears what
    // an earlier process with the same id left.
    dir_ = fs::temp_directory_path() / ("kubesim-exe-" + std::to_string(getpid()));
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    binary_ = std::string(LUMADM_BINARY_DIR) + "/sim/kubesim/kubesim";
    kubectl_ = std::string(LUMADM_SOURCE_DIR) + "/tools/kubectl";
  }
  void TearDown() override { fs::remove_all(dir_); }
  fs::path dir_;
  std::string binary_, kubectl_;
};

TEST_F(ExecutableTest, ServesUntilTerminated) {
  // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
  // file before the process below loads it.
  std::ofstream(dir_ / "seed.yaml") << "apiVersion: v1\nkind: ConfigMap\nmetadata: {name: seeded}\ndata: {a: b}\n";
  std::string kc = (dir_ / "kubeconfig").string(), log = (dir_ / "requests.log").string();
  BackgroundProcess p({binary_, "--kubeconfig-out", kc, "--load", (dir_ / "seed.yaml").string(), "--request-log", log,
                       "--fault", R"({"method":"GET","path":"/api/v1/namespaces/default/secrets","code":503,"reason":"ServiceUnavailable","message":"try later"})"},
                      "kubesim");
  // The first line is the server's address, written once it serves.
  std::string url = p.FirstLine(std::chrono::seconds(120));
  // rfind from position 0 can match only at the very start, so 0 means the line begins with the
  // address. ASSERT stops here because the kubectl calls need the server.
  ASSERT_EQ(url.rfind("https://127.0.0.1:", 0), 0u) << url << p.Err();

  // HOME is the test's directory, so kubectl keeps its cache there and TearDown removes it.
  std::string kubectl = "HOME=" + dir_.string() + " " + kubectl_ + " --kubeconfig " + kc + " ";
  EXPECT_NE(Shell(kubectl + "get configmap seeded -o name").find("configmap/seeded"), std::string::npos);
  EXPECT_NE(Shell(kubectl + "get secrets").find("try later"), std::string::npos);
  EXPECT_NE(Shell(kubectl + "--context kubesim-cert get configmap seeded -o name").find("configmap/seeded"),
            std::string::npos);

  p.Signal(SIGTERM);
  int status = p.Wait();
  EXPECT_TRUE(status == 0) << status;
  // The log is read only after Wait, when the server can write no more.
  std::ifstream in(log);
  std::string line;
  bool saw_fault = false;
  while (std::getline(in, line)) {
    // Each line is one JSON object. Every request to the faulted path sets saw_fault anew, so the
    // last one decides.
    json j = json::parse(line);
    if (j["path"] == "/api/v1/namespaces/default/secrets") saw_fault = j["status"] == 503;
  }
  EXPECT_TRUE(saw_fault);
}

TEST_F(ExecutableTest, BadArgumentsAreNamed) {
  struct Case {
    std::vector<std::string> args;
    const char* message;
  } cases[] = {
      {{"--port", "http"}, "--port: not a port number: http"},
      {{"--frobnicate"}, "unknown argument: --frobnicate"},
      {{"--load", "/nonexistent/objects.yaml"}, "cannot read manifest /nonexistent/objects.yaml"},
      {{"--fault", "{\"code\":\"x\"}"}, "--fault: a fault rule field has the wrong type"},
      {{"--fault", "{\"cod\":500}"}, "unknown fault rule field \"cod\""},
      {{"--load"}, "--load needs a value"},
      {{"--accept-token", "no-user"}, "--accept-token: expected TOKEN=USER"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args = {binary_};
    args.insert(args.end(), c.args.begin(), c.args.end());
    ProcessResult p = ::lumadm::testing::RunProcess(args);
    const std::string& err = p.err;
    // A positive status is an exit with an error (-1: killed).
    EXPECT_TRUE(p.status > 0) << c.message;
    // Only standard error is searched, so a message printed to standard output would not do.
    EXPECT_NE(err.find(c.message), std::string::npos) << err;
  }
}

}  // namespace
