#include "harness.h"

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace lumadm::testing {

namespace fs = std::filesystem;
using nlohmann::json;

std::string BinaryPath(const std::string& relative) { return std::string(LUMADM_BINARY_DIR) + "/" + relative; }
std::string SourcePath(const std::string& relative) { return std::string(LUMADM_SOURCE_DIR) + "/" + relative; }

std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void WriteFile(const std::string& path, const std::string& text) {
  std::ofstream out(path);
  out << text;
  if (!out) throw std::runtime_error("cannot write " + path);
}

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::stringstream ss(text);
  for (std::string line; std::getline(ss, line);) lines.push_back(line);
  return lines;
}

json ThreeNodeCluster() { return json::parse(ReadFile(SourcePath("deploy/demo/cluster.json"))); }

std::unique_ptr<World> World::Start() {
  auto w = std::unique_ptr<World>(new World());
  std::string tmpl = (fs::temp_directory_path() / "lumadm-import-XXXXXX").string();
  if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
  w->dir_ = tmpl;
  kubesim::Options o;
  o.tls = true;
  for (const auto& entry : fs::directory_iterator(SourcePath("deploy/crds"))) o.manifests.push_back(entry.path());
  o.manifests.push_back(SourcePath("deploy/demo/kube.yaml"));
  auto s = kubesim::Server::Start(o);
  if (!s) throw std::runtime_error("kubesim: " + s.error().message);
  w->server_ = std::move(*s);
  w->kubeconfig_ = w->dir_ + "/kubeconfig";
  if (auto r = w->server_->WriteKubeconfig(w->kubeconfig_); !r) throw std::runtime_error(r.error().message);
  return w;
}

World::~World() {
  if (server_) server_->Stop();
  std::error_code ec;
  fs::remove_all(dir_, ec);
}

std::string World::CreateHost(const json& description, int node) {
  std::string root = dir_ + "/host" + std::to_string(++hosts_);
  std::string desc = root + ".json";
  WriteFile(desc, description.dump(2));
  ProcessResult r = RunProcess({BinaryPath("sim/host/simhost"), "create", "--description", desc, "--root", root,
                                "--node", std::to_string(node)});
  if (r.status != 0) throw std::runtime_error("simhost create: " + r.err);
  return root;
}

ProcessResult World::Lumadm(const std::string& host_root, std::vector<std::string> args) {
  args.insert(args.begin(), BinaryPath("lumadm"));
  args.push_back("--kubeconfig");
  args.push_back(kubeconfig_);
  const char* path = getenv("PATH");
  return RunProcess(args, {"KELVA_HOME=" + host_root + "/kelva",
                           "PATH=" + host_root + "/bin:" + (path ? path : "/usr/bin:/bin"), "HOME=" + dir_,
                           "KUBECACHEDIR=" + dir_ + "/cache", "NO_COLOR=1"});
}

ProcessResult World::Kubectl(std::vector<std::string> args) {
  args.insert(args.begin(), {SourcePath("tools/kubectl"), "--kubeconfig", kubeconfig_});
  return RunProcess(args, {"HOME=" + dir_, "KUBECACHEDIR=" + dir_ + "/kubectl-cache"});
}

json World::KubectlJson(std::vector<std::string> args) {
  args.push_back("-o");
  args.push_back("json");
  ProcessResult r = Kubectl(args);
  if (r.status != 0) return json{{"kubectl error", r.err}};
  return json::parse(r.out, nullptr, false);
}

std::vector<json> World::ToolCalls(const std::string& host_root) {
  std::vector<json> calls;
  for (const std::string& line : Lines(ReadFile(host_root + "/.simhost/calls.log"))) {
    if (!line.empty()) calls.push_back(json::parse(line, nullptr, false));
  }
  return calls;
}

}  // namespace lumadm::testing
