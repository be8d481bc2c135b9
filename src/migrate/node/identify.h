// Which recorded node this host runs, and how the rest of its datacenter is
// doing, as this host's own tools see it. Shared by the commands run on a
// database host (import add, import rollback).
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "apis/cluster_config.h"
#include "kube/client.h"
#include "migrate/config/config_store.h"
#include "migrate/exec/runner.h"
#include "migrate/node/options.h"
#include "migrate/record/record.h"
#include "migrate/storage/storage.h"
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

// What a host command learns of its host and of its node in Kubernetes
// before it checks anything: the stored and local configuration, this
// host's node in the record, whether a database answers, the recorded
// Kubernetes Node, the node's storage and its pod. Only reads; what was read
// is judged by each command at its own point (see NodePod), so the order of
// its checks, and which fault a run reports first, stay the command's.
// Filled in place: the storage manager points at the configuration and the
// node held here.
struct HostNode {
  HostNode() = default;
  HostNode(const HostNode&) = delete;
  HostNode& operator=(const HostNode&) = delete;

  config::Configs configs;
  apis::NodeInfo node;
  // A database answered nodetool on this host: the host's own, or the one in
  // this node's pod (it listens on the host's addresses).
  bool database_answers = false;
  // The Kubernetes node the record names for this node; unset when it does
  // not exist (or none is named), an error when it could not be read.
  Result<std::optional<nlohmann::json>> kube_node = std::optional<nlohmann::json>();
  // This node's volumes and claims, pinned by the Kubernetes node's hostname
  // label when it has one.
  std::unique_ptr<storage::StorageManager> storage;
  // The pod of this node's name: unset when there is none, an error when it
  // could not be read. Set while `pod_mismatch` says why it is not this
  // node's (see PodMismatch).
  Result<std::optional<nlohmann::json>> pod = std::optional<nlohmann::json>();
  std::string pod_mismatch;
};

// Surveys this host into `host`: the configuration (read through `store`,
// in the folders `options` names), the record (read once through
// `records`), this host's node found with the credentials `creds` gives once
// the configuration is read, then its Kubernetes node, storage and pod
// through `client`.
Result<void> SurveyHost(kube::Client& client, config::ConfigStore& store, record::ClusterRecord& records,
                        const HostNodeOptions& options,
                        const std::function<Result<exec::ToolCredentials>()>& creds, HostNode& host);

// The pod the survey found of this node's name: unset when there is none;
// when it is not this node's, the error, with a status line.
Result<std::optional<nlohmann::json>> NodePod(const HostNode& host, const apis::ClusterConfigSpec& spec);

// The value of a Node's "kubernetes.io/hostname" label; empty without one.
std::string HostnameLabelOf(const nlohmann::json& node);

// Empty when `pod` is this node's (the record's cluster, datacenter and rack
// labels, the recorded Kubernetes node, the data claim `claim`); else which
// field differs: "its spec.nodeName is "kn-2", this node's would be "kn-1"".
std::string PodMismatch(const nlohmann::json& pod, const apis::ClusterConfigSpec& spec, const apis::NodeInfo& node,
                        const std::string& claim);

}  // namespace lumadm::migrate
