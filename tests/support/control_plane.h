// A real Kubernetes control plane for one test process: etcd, kube-apiserver
// (TLS with a CA of its own, client certificates, Node and RBAC
// authorization, the default admission plugins), kube-controller-manager
// (every default controller) and kube-scheduler, built by
// scripts/build-control-plane into tools/realcp/. Each is started on free
// loopback ports in a private folder and waited for by its health endpoint;
// all are killed at the end, without waiting for the API server's graceful
// shutdown. Only the tests labelled real-cp link this (lumadm_test_realcp).
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "tests/support/process.h"
#include "util/error.h"

namespace lumadm::testing {

struct ControlPlaneOptions {
  // The node lifecycle controller's grace before a silent node turns
  // NotReady; 0 keeps the default (50 s).
  std::chrono::seconds node_monitor_grace{0};
  // The not-ready and unreachable tolerations the API server gives pods that
  // have none of their own; 0 keeps the default (300 s).
  std::chrono::seconds default_toleration{0};
};

// Where the control plane's binaries are, and whether they were built.
std::string RealControlPlaneTools();
bool RealControlPlaneBuilt();

// Moves this process into a network namespace of its own, with loopback up
// and 192.0.2.0/24 (reserved for documentation and tests) on it, so that the
// simulated hosts have addresses the API server accepts in Endpoints. Call
// before any thread starts; the children started later inherit it.
Result<void> EnterTestNetwork();
// The address of simulated host i (192.0.2.<i+1>).
std::string TestNetworkAddress(size_t i);

class ControlPlane {
 public:
  // Starts everything under `dir` and waits until the "default"
  // ServiceAccount and the root CA ConfigMap exist in "default".
  static Result<std::unique_ptr<ControlPlane>> Start(const std::string& dir, ControlPlaneOptions options = {});
  ~ControlPlane();
  ControlPlane(const ControlPlane&) = delete;
  ControlPlane& operator=(const ControlPlane&) = delete;

  const std::string& Url() const { return url_; }
  // A kubeconfig of the cluster-admin (CN admin, O system:masters) whose
  // context has namespace `ns`.
  std::string AdminKubeconfig(const std::string& ns = "default");
  // A kubeconfig for a kubelet: CN system:node:<node>, O system:nodes.
  Result<std::string> NodeKubeconfig(const std::string& node);
  // A kubeconfig of a user with no rights of its own (CN `user`), for
  // RBAC tests.
  Result<std::string> UserKubeconfig(const std::string& user, const std::vector<std::string>& groups = {});
  // The real control plane's kubectl (the server's minor version).
  std::string Kubectl() const;
  // Waits for the namespace's "default" ServiceAccount, without which the
  // ServiceAccount admission plugin refuses pods.
  Result<void> WaitForDefaultAccount(const std::string& ns, std::chrono::seconds limit = std::chrono::seconds(60));
  // The last lines each component wrote to its standard error.
  std::string LogTails(size_t lines = 20) const;
  // The API server's audit log: one JSON event per request (metadata only),
  // written before the answer goes out.
  std::string AuditLog() const { return dir_ + "/audit.log"; }
  // Seconds from the first start to the first usable answer.
  double StartSeconds() const { return start_seconds_; }

 private:
  ControlPlane() = default;
  Result<void> MakePki();
  Result<std::string> IssueClient(const std::string& name, const std::string& cn,
                                  const std::vector<std::string>& groups);
  std::string WriteKubeconfig(const std::string& name, const std::string& cert, const std::string& key,
                              const std::string& ns);
  Result<void> WaitHealthy(const std::string& what, BackgroundProcess& process, const std::string& url, bool client_cert,
                           std::chrono::seconds limit);

  std::string dir_;
  std::string url_;
  int api_port_ = 0;
  std::vector<std::pair<std::string, std::unique_ptr<BackgroundProcess>>> processes_;
  double start_seconds_ = 0;
  int serial_ = 100;
};

}  // namespace lumadm::testing
