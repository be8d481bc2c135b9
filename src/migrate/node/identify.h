// Which recorded node this host runs, and how the rest of its datacenter is
// doing, as this host's own tools see it. Shared by the commands run on a
// database host (import add, import rollback).
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "apis/cluster_config.h"
#include "kube/client.h"
#include "migrate/config/config_store.h"
#include "migrate/exec/runner.h"
#include "migrate/record/record.h"
#include "util/error.h"

namespace lumadm::migrate {

struct ThisNode {
  apis::NodeInfo node;
  // A database answered nodetool on this host: the host's own, or the one in
  // this node's pod (it listens on the host's addresses).
  bool database_answers = false;
};

// This host's node in the record: by the host ID `nodetool info` reports
// when a database answers, else by this host's own addresses (import init
// matched every node's address with its Kubernetes node's internal IP). Only
// a refused connection means that no database answers; a refused login or
// any other nodetool failure is an error.
Result<ThisNode> IdentifyThisNode(const apis::ClusterConfigSpec& spec, const std::string& nodetool_path,
                                  const exec::ToolCredentials& creds);

// The other nodes of `node`'s datacenter that this host's `nodetool status`
// shows other than Up and Normal ("ADDRESS is DN (Down, Normal)"), and the
// recorded nodes it does not list at all. Empty when all are healthy.
Result<std::vector<std::string>> UnhealthyPeers(const apis::ClusterConfigSpec& spec, const apis::NodeInfo& node,
                                                const std::string& nodetool_path, const exec::ToolCredentials& creds);

// Refuses, naming them, when `unhealthy` (as UnhealthyPeers gives) is not
// empty: "Unable to <what>, other nodes are not Up and Normal: ...".
Result<void> RequireHealthyPeers(const std::vector<std::string>& unhealthy, std::string_view what);

// Whether this host's `nodetool status` lists `node` Up and Normal under its
// own host ID.
Result<bool> ListedUpAndNormal(const apis::NodeInfo& node, const std::string& nodetool_path,
                               const exec::ToolCredentials& creds);

// Whether this host's database serves clients (`nodetool statusbinary` says
// "running"): a starting node lists itself Up and Normal as soon as gossip
// starts, seconds before it takes a client.
Result<bool> ServesClients(const std::string& nodetool_path, const exec::ToolCredentials& creds);

// What a host command learns of its host before it checks anything: the
// stored and local configuration (read through `store`), the record (read
// once through `records`) and this host's node in it, found with the
// credentials `creds` gives once the configuration is read.
struct HostSurvey {
  config::Configs configs;
  ThisNode found;
};
Result<HostSurvey> SurveyHost(config::ConfigStore& store, record::ClusterRecord& records,
                              const config::ConfigDirectories& dirs, const std::string& nodetool_path,
                              const std::function<Result<exec::ToolCredentials>()>& creds);

// This node's pod, when a pod of its name exists: it must be the node's
// (see PodMismatch, with the data claim `claim`), or the error says it is
// not, with a status line. Unset when there is none.
Result<std::optional<nlohmann::json>> FindNodePod(kube::Client& client, const apis::ClusterConfigSpec& spec,
                                                  const apis::NodeInfo& node, const std::string& claim);

// The value of a Node's "kubernetes.io/hostname" label; empty without one.
std::string HostnameLabelOf(const nlohmann::json& node);

// Empty when `pod` is this node's (the record's cluster, datacenter and rack
// labels, the recorded Kubernetes node, the data claim `claim`); else which
// field differs: "its spec.nodeName is "kn-2", this node's would be "kn-1"".
std::string PodMismatch(const nlohmann::json& pod, const apis::ClusterConfigSpec& spec, const apis::NodeInfo& node,
                        const std::string& claim);

}  // namespace lumadm::migrate
