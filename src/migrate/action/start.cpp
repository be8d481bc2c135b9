#include "migrate/action/start.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "console/log.h"
#include "console/status.h"
#include "kube/kinds.h"
#include "migrate/action/rights.h"
#include "migrate/exec/host_addresses.h"
#include "migrate/pods/reads.h"
#include "migrate/pods/start.h"
#include "migrate/pods/template.h"
#include "migrate/record/record.h"
#include "util/json.h"

namespace lumadm::migrate::action {

PodFilter PodNameFilter(std::string pod_name) {
  return [pod_name = std::move(pod_name)](const nlohmann::json& pod) {
    return pod_name.empty() || ::lumadm::kube::NameOf(pod) == pod_name;
  };
}

namespace {

// The containerPort of the server container's port of that name; `fallback`
// without one.
int ServerPort(const nlohmann::json& pod, std::string_view name, int fallback) {
  const nlohmann::json* containers = json::At(pod, {"spec", "containers"});
  if (containers == nullptr || !containers->is_array()) return fallback;
  for (const auto& c : *containers) {
    const nlohmann::json* ports = json::At(c, {"ports"});
    if (ports == nullptr || !ports->is_array()) continue;
    for (const auto& p : *ports) {
      const nlohmann::json* port = json::At(p, {"containerPort"});
      if (json::StringOr(p, "name") == name && port != nullptr && port->is_number_integer()) return port->get<int>();
    }
  }
  return fallback;
}

// What already answers where the pod's database would listen: the host's own
// database, started by a service left enabled, would then share the node's
// data with the pod's. Empty when nothing answers (or it cannot be told:
// the address does not answer at all from here).
std::string AnswersAtNodeAddress(const nlohmann::json& pod, const apis::ClusterConfigSpec& spec) {
  std::string address;
  for (const auto& n : spec.node_infos) {
    if (pods::GetPodName(spec, n) == ::lumadm::kube::NameOf(pod)) address = n.address;
  }
  if (address.empty()) address = pods::PodIP(pod).value_or("");
  if (address.empty()) return "";
  for (const auto& [name, fallback] : {std::pair{"internode", 7000}, std::pair{"native", 9042}}) {
    const int port = ServerPort(pod, name, fallback);
    auto held = exec::Listening(address, port, std::chrono::seconds(2));
    if (!held) {
      console::diag::Debugf("Cannot tell whether {}:{} answers: {}", address, port, held.error().message);
      continue;
    }
    if (*held) return fmt::format("{}:{}", address, port);
  }
  return "";
}

}  // namespace

Result<void> StartDownNodes(::lumadm::kube::Client& client, pods::MgmtClient& mgmt, const std::string& namespace_,
                            const PodFilter& filter, console::Spinner& spinner, Clock& clock) {
  apis::ClusterConfig cluster = TRY(record::ReadClusterConfig(client));
  auto down = TRY(pods::NotReadyPods(client, mgmt, cluster.spec.datacenter));
  std::vector<std::string> refused;
  for (const auto& pod : down) {
    if (!filter(pod)) continue;
    const std::string name = ::lumadm::kube::NameOf(pod);
    // The pod's database would start on data another database already serves.
    if (std::string held = AnswersAtNodeAddress(pod, cluster.spec); !held.empty()) {
      console::Errorf("Not starting pod {}: something already answers on {}, where its database would listen; "
                      "most likely the host's own database, started by its service. Stop it and disable the "
                      "service on that host (sudo systemctl disable --now kelva), then run import start again",
                      name, held);
      refused.push_back(name);
      continue;
    }
    TRY(pods::StartPod(client, mgmt, namespace_, name, spinner, clock));
  }
  if (!refused.empty())
    return Failf("not started, as something already answers on their nodes' addresses: {}", fmt::join(refused, ", "));
  // A node marked moved whose pod is gone (deleted by hand, or by a policy)
  // has its host's database stopped and disabled: nothing runs it. There is
  // no pod to start, and that is no success.
  for (const auto& n : cluster.spec.node_infos) {
    if (!n.migrated) continue;
    const std::string name = pods::GetPodName(cluster.spec, n);
    if (!filter(nlohmann::json{{"metadata", {{"name", name}}}})) continue;
    auto pod = client.Get(::lumadm::kube::kinds::Pod, name);
    if (pod) continue;
    if (!IsNotFound(pod.error())) return Fail(pod.error());
    console::Errorf("The pod {} of the node {} is gone, and the node is marked moved: its database runs nowhere",
                    name, n.address);
    return Failf("the pod {} of the node {} is gone: import start cannot make it again; run \"lumadm import rollback "
                 "-n {}\" on host {} to bring the node back to its host (its data is untouched), then \"lumadm import "
                 "add -n {}\" there to move it again",
                 name, n.address, namespace_, n.address, namespace_);
  }
  return {};
}

Result<void> Start::Run() {
  TRY(RequireRights(cfg_.client, StartRights(), "import start"));
  // Nothing is reported until the lock is held; it is held until every
  // start is done, so no import add stops a database meanwhile.
  LockScope lock = TRY(LockScope::Enter(cfg_, nullptr));
  console::Spinner spinner = console::Spinner::Start("Starting down nodes...");
  return StartDownNodes(cfg_.client, *cfg_.mgmt, cfg_.client.Namespace(), PodNameFilter(options_.pod_name), spinner,
                        *cfg_.clock);
}

}  // namespace lumadm::migrate::action
