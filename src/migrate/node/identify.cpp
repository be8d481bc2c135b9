/*
 * Matches this host to one recorded node, then gathers what Kubernetes holds for that node into a
 * single HostNode that the caller judges later. SurveyHost drives this in a fixed order, because
 * each step uses what the one before it stored: configuration, credentials, record, identity,
 * Kubernetes Node, storage manager, pod. Failures up to the identity end the survey, while a
 * failed read of the Node or the pod is kept in its own field for the caller to meet. The
 * functions that ask about the ring or client service run nodetool anew on each call and keep
 * nothing.
 */
#include "migrate/node/identify.h"

#include <algorithm>
#include <set>

#include <fmt/format.h>

#include "console/log.h"
#include "console/status.h"
#include "kube/kinds.h"
#include "migrate/exec/info.h"
#include "migrate/exec/host_addresses.h"
#include "migrate/exec/status.h"
#include "migrate/node/node_migrator.h"
#include "migrate/pods/labels.h"
#include "migrate/pods/names.h"
#include "migrate/storage/storage.h"
#include "util/json.h"
#include "util/names.h"
#include "util/strings.h"

namespace lumadm::migrate {

Result<ThisNode> IdentifyThisNode(const apis::ClusterConfigSpec& spec, const std::string& nodetool_path,
                                  const exec::ToolCredentials& creds) {
  auto output = exec::ExecNodetool(nodetool_path, "info", {}, creds);
  // Going on after some other failure would report database_answers as false for a database that
  // may be running, and MigrateNode would then skip the ring check and the drain.
  if (!output && !exec::IsNoDatabase(output.error())) return Fail(output.error());

  ThisNode out;
  const apis::NodeInfo* found = nullptr;
  if (output) {
    out.database_answers = true;
    std::string host_id = exec::ParseHostID(*output);
    console::diag::Debugf("Nodetool parsing done, found hostId: {}", host_id);
    // There is no fallback to addresses here: a database that answers with a host ID the record
    // lacks leaves found null, and the check below refuses it.
    for (const auto& n : spec.node_infos) {
      if (n.host_id == host_id) {
        found = &n;
        break;
      }
    }
  } else {
    console::diag::Debugf("No database answers nodetool on this host ({}); looking for this host's addresses in the "
                          "record",
                          output.error().message);
    // The set compares strings exactly, so each recorded address is put in canonical form before
    // the lookup.
    const std::set<std::string> own = TRY(exec::HostAddresses());
    std::vector<const apis::NodeInfo*> matches;
    for (const auto& n : spec.node_infos) {
      if (own.contains(exec::CanonicalAddress(n.address))) matches.push_back(&n);
    }
    // Picking the first of several matches could make the caller act on another node's pod and
    // volumes.
    if (matches.size() > 1) {
      return Failf("this host has the addresses of {} recorded nodes ({} and {}): cannot tell which one it is",
                   matches.size(), matches[0]->address, matches[1]->address);
    }
    if (matches.empty()) {
      return Failf("this node was not part of the init process: no database answers nodetool on this host and none "
                   "of its addresses is a recorded node's ({})",
                   output.error().message);
    }
    found = matches.front();
    console::diag::Debugf("This host has the recorded address {}", found->address);
  }
  console::diag::Debugf("This node matches ordinal {}", found ? found->ordinal : "");
  // Catches an unmatched host ID, and also a matched node without an ordinal, which its object
  // names need.
  if (!found || found->ordinal.empty()) return Fail("this node was not part of the init process");
  // Copied, because found points into spec and the result must not depend on how long that lives.
  out.node = *found;
  return out;
}

namespace {

// Reads the two letters separately: "DL" gives "Down, Leaving", "U" gives "Up, ?", and an empty
// state gives "?, ?".
std::string StateWords(const std::string& state) {
  std::string up = state.size() > 0 ? (state[0] == 'U' ? "Up" : state[0] == 'D' ? "Down" : "?") : "?";
  std::string how = "?";
  if (state.size() > 1) {
    switch (state[1]) {
      case 'N': how = "Normal"; break;
      case 'L': how = "Leaving"; break;
      case 'J': how = "Joining"; break;
      case 'M': how = "Moving"; break;
    }
  }
  return up + ", " + how;
}

}  // namespace

// Compares in both directions: first the ring's members by state, then the record against the
// ring, since a node that nodetool omits has no state to test.
Result<std::vector<std::string>> UnhealthyPeers(const apis::ClusterConfigSpec& spec, const apis::NodeInfo& node,
                                                const std::string& nodetool_path, const exec::ToolCredentials& creds) {
  std::string output = TRY(exec::ExecNodetool(nodetool_path, "status", {}, creds));
  std::vector<exec::RingMember> ring = TRY(exec::parseRing(output));
  std::string datacenter;
  // If this node is not in the ring its datacenter is unknown, so the datacenter filter below
  // stays off and members of all datacenters must be "UN".
  bool listed = false;
  for (const auto& m : ring) {
    if (m.host_id == node.host_id) {
      datacenter = m.datacenter;
      listed = true;
    }
  }
  std::vector<std::string> unhealthy;
  for (const auto& m : ring) {
    if (m.host_id == node.host_id || (listed && m.datacenter != datacenter)) continue;
    if (m.state != "UN") unhealthy.push_back(fmt::format("{} is {} ({})", m.address, m.state, StateWords(m.state)));
  }
  for (const auto& n : spec.node_infos) {
    if (n.host_id == node.host_id) continue;
    // Looks through the whole ring, so a recorded node listed under another datacenter counts as
    // seen, and its state was not judged above.
    bool seen = std::any_of(ring.begin(), ring.end(), [&](const auto& m) { return m.host_id == n.host_id; });
    if (!seen) unhealthy.push_back(fmt::format("{} is missing from nodetool status", n.address));
  }
  return unhealthy;
}

Result<void> RequireHealthyPeers(const std::vector<std::string>& unhealthy, std::string_view what) {
  if (unhealthy.empty()) return {};
  std::string list;
  for (const auto& u : unhealthy) list += (list.empty() ? "" : "; ") + u;
  console::Errorf("Unable to {}, other nodes are not Up and Normal: {}. Wait until they are before continuing.", what,
                  list);
  return Failf("the ring is not healthy: {}", list);
}

// A node absent from the ring gives false; only a failure to run nodetool or parse its output is
// an error.
Result<bool> ListedUpAndNormal(const apis::NodeInfo& node, const std::string& nodetool_path,
                               const exec::ToolCredentials& creds) {
  std::string output = TRY(exec::ExecNodetool(nodetool_path, "status", {}, creds));
  for (const auto& m : TRY(exec::parseRing(output)))
    if (m.host_id == node.host_id) return m.state == "UN";
  return false;
}

Result<bool> ServesClients(const std::string& nodetool_path, const exec::ToolCredentials& creds) {
  // The comparison below is exact, so "running\n" must lose its line end first; "not running"
  // still gives false.
  std::string output = TRY(exec::ExecNodetool(nodetool_path, "statusbinary", {}, creds));
  while (!output.empty() && (output.back() == '\n' || output.back() == '\r' || output.back() == ' ')) output.pop_back();
  return output == "running";
}

std::string HostnameLabelOf(const nlohmann::json& node) {
  const nlohmann::json* labels = lumadm::json::At(node, {"metadata", "labels"});
  return labels != nullptr ? lumadm::json::StringOr(*labels, "kubernetes.io/hostname") : std::string();
}

// Fields are compared in table order and only the first difference is reported. A missing label,
// node name or claim reads as empty, so it differs from any non-empty expected value.
std::string PodMismatch(const nlohmann::json& pod, const apis::ClusterConfigSpec& spec, const apis::NodeInfo& node,
                        const std::string& claim) {
  using nlohmann::json;
  const json* labels = lumadm::json::At(pod, {"metadata", "labels"});
  auto label = [&](const char* key) { return labels != nullptr ? lumadm::json::StringOr(*labels, key) : std::string(); };
  const json* node_name = lumadm::json::At(pod, {"spec", "nodeName"});
  std::string pod_claim;
  const json* volumes = lumadm::json::At(pod, {"spec", "volumes"});
  if (volumes != nullptr && volumes->is_array()) {
    for (const auto& v : *volumes) {
      if (lumadm::json::StringOr(v, "name") != storage::kDataVolumeName) continue;
      const json* c = lumadm::json::At(v, {"persistentVolumeClaim", "claimName"});
      pod_claim = c != nullptr && c->is_string() ? c->get<std::string>() : "";
    }
  }
  struct Field {
    std::string name, is, want;
  };
  // Labels hold the cleaned form of a name, so the record's values go through LabelSafeValue too;
  // the raw text could differ on the node's own pod.
  const Field fields[] = {
      {fmt::format("metadata.labels[{}]", pods::kClusterLabel), label(pods::kClusterLabel),
       LabelSafeValue(spec.cluster)},
      {fmt::format("metadata.labels[{}]", pods::kDatacenterLabel), label(pods::kDatacenterLabel),
       LabelSafeValue(spec.datacenter)},
      {fmt::format("metadata.labels[{}]", pods::kRackLabel), label(pods::kRackLabel), LabelSafeValue(node.rack)},
      {"spec.nodeName", node_name != nullptr && node_name->is_string() ? node_name->get<std::string>() : "",
       node.kube_node},
      {"server-data volume's claim", pod_claim, claim},
  };
  for (const Field& f : fields) {
    if (f.is == f.want) continue;
    return fmt::format("its {} is \"{}\", this node's would be \"{}\"", f.name, EscapeControls(f.is),
                       EscapeControls(f.want));
  }
  return "";
}

Result<void> SurveyHost(kube::Client& client, config::ConfigStore& store, record::ClusterRecord& records,
                        const HostNodeOptions& options,
                        const std::function<Result<exec::ToolCredentials>()>& creds, HostNode& host) {
  const config::ConfigDirectories dirs =
      TRY(config::FindConfigDirectories(options.cass_config_dir, options.kelva_config_dir, options.cassandra_home));
  host.configs = TRY(store.ParseConfigs(dirs));
  const exec::ToolCredentials login = TRY(creds());
  const apis::ClusterConfigSpec* spec = TRY(records.ClusterConfig());
  ThisNode found = TRY(IdentifyThisNode(*spec, options.nodetool_path, login));
  host.node = std::move(found.node);
  host.database_answers = found.database_answers;

  // A Node that is not found leaves kube_node unset, just as an unnamed one does; checkKubeNode
  // tells them apart by the recorded name.
  if (!host.node.kube_node.empty()) {
    auto got = client.Get(kube::kinds::Node, host.node.kube_node);
    if (got)
      host.kube_node = std::optional<nlohmann::json>(std::move(*got));
    else if (!IsNotFound(got.error()))
      host.kube_node = Fail(got.error());
  }
  // Needs host.configs and host.node filled in already, and must itself exist before the pod check
  // below, which asks it for the claim name.
  host.storage = std::make_unique<storage::StorageManager>(
      storage::NewStorageManager(client, client.Namespace(), host.configs, options.cassandra_home, host.node, records));
  host.storage->clock = options.clock;
  // The volumes were pinned by the Node's hostname label; a Node gone since
  // leaves its name to compare them by.
  if (host.kube_node && *host.kube_node) host.storage->nodeHostname = HostnameLabelOf(**host.kube_node);

  const std::string name = pods::GetPodName(*spec, host.node);
  auto pod = client.Get(kube::kinds::Pod, name);
  if (pod) {
    // Judged before the next statement moves the JSON out of the result.
    host.pod_mismatch =
        PodMismatch(*pod, *spec, host.node, host.storage->GetPVCName(std::string(storage::kDataVolumeName)));
    host.pod = std::optional<nlohmann::json>(std::move(*pod));
  } else if (!IsNotFound(pod.error())) {
    // pod_mismatch stays empty here, so NodePod hands this error on unchanged.
    host.pod = Fail(pod.error());
  }
  return {};
}

Result<std::optional<nlohmann::json>> NodePod(const HostNode& host, const apis::ClusterConfigSpec& spec) {
  // An empty mismatch covers three cases: the node's own pod, no pod, and a failed read.
  if (host.pod_mismatch.empty()) return host.pod;
  const std::string name = pods::GetPodName(spec, host.node);
  console::Errorf("A pod named {} exists and is not this node's", name);
  return Failf("pod {} exists and is not this node's: {}", name, host.pod_mismatch);
}

}  // namespace lumadm::migrate
