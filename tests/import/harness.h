// The world an `import init` end-to-end test runs in: kubesim serving the
// API over TLS, real kubectl to look at what was stored, and simulated KELVA
// hosts whose tools lumadm finds the way it would on a real host.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "sim/kubesim/mgmt_api.h"
#include "sim/kubesim/server.h"
#include "tests/support/control_plane.h"
#include "tests/support/kubesim.h"
#include "tests/support/process.h"
#include "tests/support/temp_dir.h"  // ReadFile

namespace lumadm::testing {

std::string SourcePath(const std::string& relative);  // below the source folder
void WriteFile(const std::string& path, const std::string& text);
std::vector<std::string> Lines(const std::string& text);
// lumadm's status and spinner lines, without the management-API client's
// log records.
std::vector<std::string> StatusLines(const std::string& out);
// True when `want` appears in `lines` in this order (other lines between).
bool InOrder(const std::vector<std::string>& lines, const std::vector<std::string>& want);
std::string Joined(const std::vector<std::string>& lines);

// A three-node KELVA cluster as the simulated hosts describe it.
nlohmann::json ThreeNodeCluster();

// Loopback addresses "127.a.b." of this process's own (a and b from the pid,
// b also from a counter), so management APIs listening on a node's address
// and port 8080 do not meet another test's.
std::string LoopbackPrefix();

// A KELVA cluster of `nodes` hosts at prefix + "1", prefix + "2", ... in
// datacenter "dc1", racks "rack1".."rack<racks>" taken in turn; the first
// host of each rack is a seed. No credentials.
nlohmann::json LoopbackCluster(const std::string& prefix, int nodes, int racks);

// The Kubernetes Node "kn-<i+1>" of host i, reachable at `address`.
std::string KubeNodeName(size_t i);
nlohmann::json KubeNode(size_t i, const std::string& address);

// The address of the node a simulated host runs (from its description).
std::string HostAddress(const std::string& host_root);

// The writes lumadm sent that the server accepted, as RBAC names them
// ("update nodes"), the migrator lock's left out; server-side dry runs count.
// Whether a request only reads: a GET, or a review of the user's own rights
// (a POST that stores nothing).
bool OnlyReads(const kubesim::RequestRecord& request);
// Whether a write was a server-side dry run: its query says dryRun=All (and
// no other dryRun), whatever else it carries.
bool DryRunWrite(const kubesim::RequestRecord& request);
std::set<std::string> LumadmWrites(const std::vector<kubesim::RequestRecord>& requests);
// The rights a dry-run plan says the real run needs ("needs the rights to
// create pods, update nodes").
std::set<std::string> PlannedRights(const std::string& plan);

class World {
 public:
  // Starts kubesim with the CRDs, the operator's image configuration in
  // "lumidor" and the demo's three Kubernetes nodes, plus what `options`
  // switches on (nodes, StatefulSet controller, operators).
  static std::unique_ptr<World> Start(kubesim::Options options = {});
  // The same on a real control plane (tests labelled real-cp): the CRDs and
  // the image configuration are applied; the hosts' Nodes, their pods and
  // the operators' stand-in come from the node agent when the hosts are
  // created. Hosts need addresses of the test network (RealCluster).
  static std::unique_ptr<World> StartReal(ControlPlaneOptions options = {});
  ~World();

  bool Real() const { return cp_ != nullptr; }
  // kubesim itself; only when !Real().
  kubesim::Server& Server() { return sim_.server(); }
  ControlPlane& RealControlPlane() { return *cp_; }
  // Another client of the API server, in `ns`.
  Result<kube::Client> Client(const std::string& ns) const;
  const std::string& Dir() const { return dir_; }
  const std::string& Kubeconfig() const { return kubeconfig_; }
  // The kubectl that Kubectl runs.
  std::string KubectlPath() const;

  // Lays out host `node` of this cluster description under a new folder and
  // returns that folder.
  std::string CreateHost(const nlohmann::json& description, int node);
  // Lays out every host of the description (with the faults given per host)
  // and creates each one's Kubernetes node. Every host keeps its data where
  // the first one does, as real hosts share one layout: the paths must match
  // the configuration `import init` stored from the first host.
  std::vector<std::string> CreateHosts(const nlohmann::json& description,
                                       const std::map<size_t, nlohmann::json>& faults = {});

  // Runs lumadm on a host with the given arguments.
  ProcessResult Lumadm(const std::string& host_root, std::vector<std::string> args,
                       std::chrono::seconds timeout = std::chrono::seconds(120));
  // The same with more environment ("KEY=value") and, when `input` is not
  // empty, that line on standard input.
  ProcessResult Lumadm(const std::string& host_root, std::vector<std::string> args,
                       const std::vector<std::string>& env, const std::string& input,
                       std::chrono::seconds timeout = std::chrono::seconds(120));
  // Runs every lumadm of that host under `prefix` (a command that gives the
  // host its own view of the files).
  void SetHostWrap(const std::string& host_root, std::vector<std::string> prefix) {
    wraps_[host_root] = std::move(prefix);
  }
  // The command line that Lumadm runs (through /usr/bin/env, with the
  // host's environment), for a run kept in the background.
  std::vector<std::string> LumadmArgv(const std::string& host_root, std::vector<std::string> args) const;
  // Runs real kubectl against kubesim; `-o json` output is parsed.
  ProcessResult Kubectl(std::vector<std::string> args);
  nlohmann::json KubectlJson(std::vector<std::string> args);

  // The tool runs a host recorded: {"tool", "args", "cmdline"} per line.
  std::vector<nlohmann::json> ToolCalls(const std::string& host_root);

  // The requests the API server answered since the last ClearRequests: on
  // kubesim its request log, on the real control plane its audit log (method,
  // path, query, user, user agent and status only).
  std::vector<kubesim::RequestRecord> Requests();
  void ClearRequests();
  // Every request the management API stand-in of that pod received.
  std::vector<kubesim::MgmtCall> MgmtCalls(const std::string& ns, const std::string& pod) const;

  // What the control plane's components and the node agent last wrote to
  // their standard error (empty on kubesim), for a failing test's output.
  std::string RealLogs() const;

  // Real control plane only: starts the node agent for the Nodes of the
  // description's hosts (each under its own node identity) and the
  // operators' stand-in, and waits for the Nodes to be Ready. CreateHosts
  // calls it; a test without hosts may call it alone.
  void StartNodeAgent(const nlohmann::json& description);
  // More labels for host i's Node, as its kubelet would register them
  // (before CreateHosts or StartNodeAgent).
  void SetNodeLabels(size_t host, std::map<std::string, std::string> labels) { node_labels_[host] = std::move(labels); }

 private:

  std::string dir_;
  std::string kubeconfig_;
  KubeSim sim_;
  std::unique_ptr<ControlPlane> cp_;
  std::unique_ptr<BackgroundProcess> agent_;
  std::map<size_t, std::map<std::string, std::string>> node_labels_;
  std::map<std::string, std::vector<std::string>> wraps_;
  std::vector<std::string> Wrapped(const std::string& host_root, std::vector<std::string> argv) const;
  size_t audit_from_ = 0;  // where ClearRequests left the audit log
  int markers_ = 0;
  int hosts_ = 0;
};

// A cluster as LoopbackCluster makes it, on the test network's addresses
// (192.0.2.1, ...), for a real control plane.
nlohmann::json RealCluster(int nodes, int racks);

}  // namespace lumadm::testing
