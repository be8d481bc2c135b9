// One simulated host in a kubesim world of its own, its node recorded by
// import init: what the fault tables and the kill campaign run import add,
// import rollback and import commit against.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "../import/harness.h"
#include "faults.h"

namespace lumadm::testing {

using nlohmann::json;

inline const std::string kNs = "import1";

// A world with one host whose node `import init` has recorded. A world of its
// own per run, as a moved node keeps its host's addresses and Kubernetes node.
struct Site {
  std::unique_ptr<World> world;
  std::string prefix;  // the host's loopback address prefix
  std::string host;

  static Site Prepare() {
    kubesim::Options o;
    o.nodes = true;
    Site s{World::Start(o), LoopbackPrefix(), ""};
    json d = LoopbackCluster(s.prefix, 1, 1);
    // A group other than root's, so the group is stored before the drain
    // whoever runs the test (only root can give files another group).
    if (geteuid() == 0) d["data"] = {{"group", 4242}};
    s.host = s.world->CreateHosts(d).at(0);
    ProcessResult init = s.world->Lumadm(s.host, {"import", "init", "-n", kNs});
    if (init.status != 0) throw std::runtime_error("import init: " + init.out + init.err);
    return s;
  }

  ProcessResult Add(const std::vector<std::string>& flags = {}) {
    std::vector<std::string> args = {"import", "add", "-n", kNs};
    args.insert(args.end(), flags.begin(), flags.end());
    return world->Lumadm(host, args);
  }

  // The host's tools fail as `faults` says (empty: they work again).
  void SetHostFaults(const json& faults) {
    const std::string path = host + ".json";
    json d = json::parse(ReadFile(path));
    d["faults"] = faults;
    WriteFile(path, d.dump(2));
  }

  // The management API of the pods on the host's Kubernetes node behaves as
  // `behaviour` says (empty: as it normally does).
  void SetMgmtApi(const std::string& behaviour) {
    ProcessResult r = behaviour.empty()
                          ? world->Kubectl({"annotate", "node", KubeNodeName(0), "kubesim/mgmt-api-"})
                          : world->Kubectl({"annotate", "--overwrite", "node", KubeNodeName(0),
                                            "kubesim/mgmt-api=" + behaviour});
    if (r.status != 0) throw std::runtime_error("annotate: " + r.err);
  }

  ProcessResult Rollback() { return world->Lumadm(host, {"import", "rollback", "-n", kNs}); }

  // Whether the host's own database runs (not the pod's).
  bool HostDatabaseRuns() {
    ProcessResult r = RunProcess({BinaryPath("sim/host/simhost"), "state", "--root", host}, {});
    return r.out.find(prefix + "1 running=1") != std::string::npos;
  }

  // What an add leaves in Kubernetes, with this world's folder and addresses
  // written as placeholders so two worlds compare.
  std::string Stored() {
    json out = json::object();
    for (const char* kind : {"pods", "persistentvolumeclaims"}) {
      json items = json::array();
      for (const auto& item : world->KubectlJson({"get", kind, "-n", kNs}).value("items", json::array()))
        items.push_back(Strip(item));
      out[kind] = items;
    }
    json volumes = json::array();
    for (json item : world->KubectlJson({"get", "persistentvolumes"}).value("items", json::array())) {
      // The claim's bookkeeping, which differs between any two servers.
      if (item["spec"].contains("claimRef")) {
        item["spec"]["claimRef"].erase("resourceVersion");
        item["spec"]["claimRef"].erase("uid");
      }
      volumes.push_back(Strip(item));
    }
    out["persistentvolumes"] = volumes;
    out["record"] = world->KubectlJson({"get", "clusterconfigs.vantrel.com", "cluster-migrate-config", "-n", kNs})
                        .value("spec", json::object());
    out["zone"] = world->KubectlJson({"get", "node", KubeNodeName(0)})["metadata"]["labels"].value(
        "topology.kubernetes.io/zone", "");
    std::string text = out.dump(2);
    for (const std::string& from : {world->Dir(), prefix})
      for (auto at = text.find(from); at != std::string::npos; at = text.find(from)) text.replace(at, from.size(), "<>");
    return text;
  }
};

}  // namespace lumadm::testing
