// The world an `import init` end-to-end test runs in: kubesim serving the
// API over TLS, real kubectl to look at what was stored, and simulated KELVA
// hosts whose tools lumadm finds the way it would on a real host.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "process.h"
#include "sim/kubesim/server.h"

namespace lumadm::testing {

std::string BinaryPath(const std::string& relative);  // below the build folder
std::string SourcePath(const std::string& relative);  // below the source folder
std::string ReadFile(const std::string& path);
void WriteFile(const std::string& path, const std::string& text);
std::vector<std::string> Lines(const std::string& text);

// A three-node KELVA cluster as the simulated hosts describe it.
nlohmann::json ThreeNodeCluster();

class World {
 public:
  // Starts kubesim with the CRDs, the operator's image configuration in
  // "lumidor" and one Kubernetes node per cluster node.
  static std::unique_ptr<World> Start();
  ~World();

  kubesim::Server& Server() { return *server_; }
  const std::string& Dir() const { return dir_; }
  const std::string& Kubeconfig() const { return kubeconfig_; }

  // Lays out host `node` of this cluster description under a new folder and
  // returns that folder.
  std::string CreateHost(const nlohmann::json& description, int node);

  // Runs lumadm on a host with the given arguments.
  ProcessResult Lumadm(const std::string& host_root, std::vector<std::string> args);
  // Runs real kubectl against kubesim; `-o json` output is parsed.
  ProcessResult Kubectl(std::vector<std::string> args);
  nlohmann::json KubectlJson(std::vector<std::string> args);

  // The tool runs a host recorded: {"tool", "args", "cmdline"} per line.
  std::vector<nlohmann::json> ToolCalls(const std::string& host_root);

 private:
  std::string dir_;
  std::string kubeconfig_;
  std::unique_ptr<kubesim::Server> server_;
  int hosts_ = 0;
};

}  // namespace lumadm::testing
