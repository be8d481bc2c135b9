// The kubesim executable as the demo and the end-to-end tests start it.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>

namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;

struct Proc {
  pid_t pid = -1;
  int out = -1;  // standard output
  int err = -1;  // standard error
};

Proc Spawn(const std::vector<std::string>& args) {
  int o[2], e[2];
  if (pipe(o) != 0 || pipe(e) != 0) return {};
  pid_t pid = fork();
  if (pid == 0) {
    dup2(o[1], 1);
    dup2(e[1], 2);
    close(o[0]);
    close(e[0]);
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    execv(argv[0], argv.data());
    _exit(127);
  }
  close(o[1]);
  close(e[1]);
  return {pid, o[0], e[0]};
}

std::string ReadLine(int fd) {
  std::string line;
  char c;
  while (read(fd, &c, 1) == 1 && c != '\n') line += c;
  return line;
}

std::string ReadAll(int fd) {
  std::string s;
  std::array<char, 4096> buf;
  ssize_t n;
  while ((n = read(fd, buf.data(), buf.size())) > 0) s.append(buf.data(), static_cast<size_t>(n));
  return s;
}

std::string Shell(const std::string& cmd) {
  std::string out;
  FILE* p = popen((cmd + " 2>&1").c_str(), "r");
  std::array<char, 4096> buf;
  size_t n;
  while ((n = fread(buf.data(), 1, buf.size(), p)) > 0) out.append(buf.data(), n);
  pclose(p);
  return out;
}

class ExecutableTest : public ::testing::Test {
 protected:
  void SetUp() override {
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
  std::ofstream(dir_ / "seed.yaml") << "apiVersion: v1\nkind: ConfigMap\nmetadata: {name: seeded}\ndata: {a: b}\n";
  std::string kc = (dir_ / "kubeconfig").string(), log = (dir_ / "requests.log").string();
  Proc p = Spawn({binary_, "--kubeconfig-out", kc, "--load", (dir_ / "seed.yaml").string(), "--request-log", log,
                  "--fault", R"({"method":"GET","path":"/api/v1/namespaces/default/secrets","code":503,"reason":"ServiceUnavailable","message":"try later"})"});
  ASSERT_GT(p.pid, 0);
  std::string url = ReadLine(p.out);
  ASSERT_EQ(url.rfind("https://127.0.0.1:", 0), 0u) << url << ReadAll(p.err);

  std::string kubectl = "HOME=" + dir_.string() + " " + kubectl_ + " --kubeconfig " + kc + " ";
  EXPECT_NE(Shell(kubectl + "get configmap seeded -o name").find("configmap/seeded"), std::string::npos);
  EXPECT_NE(Shell(kubectl + "get secrets").find("try later"), std::string::npos);
  EXPECT_NE(Shell(kubectl + "--context kubesim-cert get configmap seeded -o name").find("configmap/seeded"),
            std::string::npos);

  kill(p.pid, SIGTERM);
  int status = 0;
  waitpid(p.pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  std::ifstream in(log);
  std::string line;
  bool saw_fault = false;
  while (std::getline(in, line)) {
    json j = json::parse(line);
    if (j["path"] == "/api/v1/namespaces/default/secrets") saw_fault = j["status"] == 503;
  }
  EXPECT_TRUE(saw_fault);
  close(p.out);
  close(p.err);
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
    Proc p = Spawn(args);
    std::string err = ReadAll(p.err);
    int status = 0;
    waitpid(p.pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) != 0) << c.message;
    EXPECT_NE(err.find(c.message), std::string::npos) << err;
    close(p.out);
    close(p.err);
  }
}

}  // namespace
