#include "migrate/node/node_migrator.h"

#include <fmt/format.h>

#include "console/log.h"
#include "console/status.h"
#include "kube/kinds.h"
#include "kube/nodes.h"
#include "kube/retry.h"
#include "migrate/node/identify.h"
#include "migrate/node/ports.h"
#include "migrate/node/steps.h"
#include "migrate/pods/judge.h"
#include "migrate/pods/reads.h"
#include "migrate/pods/start.h"
#include "migrate/pods/taints.h"
#include "migrate/exec/host_addresses.h"
#include "migrate/exec/status.h"
#include "util/json.h"
#include "util/names.h"
#include "util/poll.h"
#include "util/strings.h"

#include <algorithm>
#include <set>

#include <re2/re2.h>

namespace lumadm::migrate {

using nlohmann::json;
namespace k8s = ::lumadm::kube;

NodeMigrator::NodeMigrator(k8s::Client client, NodeMigratorOptions options)
    : client_(std::move(client)), namespace_(client_.Namespace()), options_(std::move(options)), records_(client_) {}

Result<void> NodeMigrator::MigrateNode(console::Spinner& spinner) {
  spinner.UpdateText("Getting Cassandra node information");
  store_.emplace(client_);
  console::diag::Debug("Getting node info");
  TRY(SurveyHost(client_, *store_, records_, options_, [this] { return nodetoolAuth(); }, host_));
  console::Success("Gathered information from local Cassandra node");

  if (host_.node.migrated) {
    finishDisable();
    console::Error("This node has been marked as migrated already");
    return Fail("node already migrated");
  }

  // Everything that can refuse the run is checked here, while the host's
  // database still serves.
  TRY(checkNames());
  TRY(checkKubeNode());
  {
    std::vector<std::string> nodes;
    for (const auto& n : cluster().node_infos) nodes.push_back(n.kube_node);
    if (auto r = pods::RefuseUntoleratedTaints(client_, nodes, "import add"); !r) {
      console::Errorf("A Kubernetes node of the datacenter has a taint the imported pods do not tolerate: {}",
                      r.error().message);
      return r;
    }
  }
  TRY(findExistingPod());
  if (auto r = host_.storage->CheckExisting(); !r) {
    console::Errorf("This node's storage in Kubernetes is not its own: {}", r.error().message);
    return Fail(r.error());
  }
  host_.storage->ownPod = pods::GetPodName(cluster(), host_.node);
  if (auto r = host_.storage->CheckNoOtherHolder(); !r) {
    console::Errorf("This node's data folders are held by another object: {}", r.error().message);
    return Fail(r.error());
  }

  // Taking this node away must leave the rest of the ring serving: no
  // earlier imported pod down, every other node Up and Normal. Checked
  // before anything is stored.
  TRY(checkPodsDown());
  const bool drain = !pod_ && host_.database_answers;
  if (drain) TRY(checkRing());

  // Once the pod exists its database owns the data files: they are checked
  // and their group recorded only before that.
  if (!pod_) {
    spinner.UpdateText("Validating storage");
    if (auto r = host_.storage->ValidateMountTargets(); !r) {
      console::Error("Failed to validate storage access");
      return r;
    }
  }

  // The API server checks what this run will create (admission and
  // validation, nothing stored): an object it would refuse stops the run
  // while the database still serves, not after it was stopped.
  if (!pod_) {
    spinner.UpdateText("Checking the volumes, claims and pod with the API server");
    if (auto r = host_.storage->DryRunCreate(); !r) {
      console::Errorf("The API server refuses this node's volumes or claims: {}", r.error().message);
      return r;
    }
    k8s::Client dry = client_.IsDryRun() ? client_ : client_.WithDryRun();
    const json asked = TRY(buildNodePod());
    auto stored = dry.Create(asked);
    if (!stored) {
      console::Errorf("The API server refuses this node's pod: {}", stored.error().message);
      return std::unexpected(stored.error());
    }
    // The answer is the pod as it would be stored: a LimitRange's defaults
    // show there, and the database is not to run under limits nobody chose.
    if (std::string added = pods::AddedResources(asked, *stored); !added.empty()) {
      console::Errorf("The API server would give this node's pod resources it did not ask for: {}", added);
      return Failf("the API server would give the pod's containers resources lumadm did not ask for ({}), as a "
                   "LimitRange of the namespace {} does: the database could be killed under load; remove those "
                   "defaults from the namespace's LimitRange, then run import add again",
                   added, namespace_);
    }
  }
  // So are the updates it will make: the Node's zone label, the pod's
  // "Started" label (a pod that exists already) and the record's mark. A
  // user who may create the pod but not update the Node is refused here,
  // not after the database was stopped.
  if (auto r = dryRunUpdates(); !r) {
    console::Errorf("The API server refuses an update this run would make: {}", r.error().message);
    return r;
  }
  const std::vector<HostStep> steps = TRY(hostSteps(spinner, drain));
  TRY(RunHostSteps(steps, options_, planned_));
  if (options_.dry_run) planned_.push_back("needs the rights to " + DescribeWrites(WritesOf(steps)));
  return {};
}

// After the checks, in order: take the database down (or go on from where
// an earlier run stopped), label the Kubernetes node, map the folders,
// create the pod, start it, disable the host's service, mark the node.
Result<std::vector<HostStep>> NodeMigrator::hostSteps(console::Spinner& spinner, bool drain) {
  const std::string pod_name = pods::GetPodName(cluster(), host_.node);
  std::vector<HostStep> steps;

  HostStep down;
  if (pod_) {
    down.plan = {fmt::format("leave the database alone: the pod {} of this node exists already", pod_name)};
    down.run = [pod_name]() -> Result<void> {
      console::Infof("The pod {} of this node exists: the node already runs in Kubernetes, so its database is "
                     "neither drained nor stopped; going on with the pod",
                     pod_name);
      return {};
    };
  } else if (!drain) {
    down.plan = {"nothing to stop: no database answers on this host"};
    down.run = []() -> Result<void> {
      console::Info("No database answers on this host: an earlier run stopped it; going on from there");
      return {};
    };
  } else {
    down.plan = {"drain and stop this host's database (nodetool drain, then nodetool stopdaemon)"};
    down.fence = "the drain of this host's database";
    down.run = [this, &spinner]() -> Result<void> {
      spinner.UpdateText("Draining and shutting down the current node");
      TRY(drainAndShutdownNode(spinner));
      console::Success("Local Cassandra node drained and shutdown");
      return {};
    };
  }
  steps.push_back(std::move(down));

  steps.push_back({.plan = {fmt::format("label the Kubernetes node {} with {}={}", host_.node.kube_node,
                                        pods::kZoneLabel,
                                        LabelSafeValue(host_.node.rack))},
                   .writes = {kube::ClusterWide("update", "nodes")},
                   .run = [this] { return labelKubeNodeWithRack(client_); }});

  if (!pod_) {
    HostStep volumes{.writes = {kube::ClusterWide("create", "persistentvolumes"),
                                kube::InNamespace("create", "persistentvolumeclaims")},
                     .run = [this, &spinner]() -> Result<void> {
                       spinner.UpdateText("Mounting directories to Kubernetes");
                       TRY(host_.storage->CreateVolumeMounts());
                       console::Success("Mounted local directories to Kubernetes");
                       return {};
                     }};
    // The count is a walk of the data folders: made for a plan only.
    if (options_.dry_run) {
      size_t lacking = TRY(host_.storage->CountGroupRightsToFix());
      volumes.plan = {fmt::format("give the group {} read and write on {} files and directories of the data folders "
                                  "that lack them, and each folder's root the group and its setgid bit (so the "
                                  "kubelet does not walk the files on mount)",
                                  host_.node.fs_group_id, lacking)};
    }
    steps.push_back(std::move(volumes));
    steps.push_back(
        {.plan = {fmt::format("create the pod {} and its volumes and claims (checked by the API server below)",
                              pod_name)},
         .writes = {kube::InNamespace("create", "pods")},
         .fence = fmt::format("the creation of pod {}", pod_name),
         .run = [this, &spinner]() -> Result<void> {
           spinner.UpdateText("Creating pod that runs Cassandra in Kubernetes");
           TRY(createPod(client_));
           console::Success("Created Cassandra pod to the Kubernetes");
           return {};
         }});
  }

  steps.push_back({.plan = {fmt::format("start the database of the pod {}", pod_name)},
                   .writes = {kube::InNamespace("update", "pods")},  // its "Started" label
                   .run = [this, &spinner]() -> Result<void> {
                     spinner.UpdateText("Starting Cassandra node on the Kubernetes cluster");
                     // A pod an earlier run made may wait for its start, be
                     // starting or run already: StartPod takes a ready pod as
                     // started.
                     if (auto r = startPod(spinner); !r) {
                       spinner.UpdateText("Start pod failed err: " + r.error().message);
                       return r;
                     }
                     console::Success("Cassandra pod has successfully started");
                     return {};
                   }});

  // Before the mark: a run stopped between the two is resumed (the node is
  // not marked yet), so the host's service is never left enabled for good.
  steps.push_back({.plan = {fmt::format("disable the host's service {} (sudo systemctl disable {})",
                                        options_.host_service, options_.host_service)},
                   .run = [this]() -> Result<void> {
                     disableHostService();
                     return {};
                   }});

  // Only this node's flag is written, so a run on another host that stores
  // at the same time keeps its own change.
  steps.push_back({.plan = {"mark the node migrated in the record"},
                   .writes = {kube::InNamespace("update", "clusterconfigs", "vantrel.com")},
                   .run = [this]() -> Result<void> {
                     host_.node.migrated = true;
                     return records_.StoreNodeInfo(host_.node.host_id, [](apis::NodeInfo& n) { n.migrated = true; });
                   }});
  return steps;
}

void NodeMigrator::disableHostService() {
  if (exec::DisableService(options_.host_service)) return;
  console::Info(fmt::format("Remember to disable the existing KELVA startup process. For systemd, the command is: "
                            "sudo systemctl disable {}",
                            options_.host_service));
}

// A node marked migrated whose pod exists runs in Kubernetes; if its host's
// service is still enabled (a run stopped after the mark by an older
// version, or a disable that failed), the host's database would start on the
// pod's data at the next boot. Anything short of that pod leaves the host
// alone: a mark set by hand proves nothing.
void NodeMigrator::finishDisable() {
  if (options_.dry_run || checkNames().has_value() == false) return;
  if (!findExistingPod() || !pod_) return;
  auto enabled = exec::ServiceEnabled(options_.host_service);
  if (!enabled) {
    console::diag::Debugf("Could not tell whether the host's service is enabled: {}", enabled.error().message);
    return;
  }
  if (!*enabled) return;
  console::Infof("The pod {} runs this node, but the host's service {} is still enabled: disabling it",
                 k8s::NameOf(*pod_), options_.host_service);
  disableHostService();
}

Result<exec::ToolCredentials> NodeMigrator::nodetoolAuth() {
  if (creds_) return *creds_;
  if (!store_) store_.emplace(client_);
  exec::ToolCredentials creds;
  auto superuser = store_->Superuser();
  if (!superuser && !IsNotFound(superuser.error())) return Fail(superuser.error());
  // The database login is kept in its own positions; it never reaches
  // nodetool's command line.
  if (superuser && !superuser->first.empty()) creds = {superuser->first, superuser->second, "", ""};
  creds.jmx_username = options_.jmx_username;
  creds.jmx_password = options_.jmx_password;
  creds_ = creds;
  return creds;
}

namespace {

// A name the API server accepts for a claim or volume: a DNS-1123 subdomain.
Result<void> checkSubdomain(std::string_view what, const std::string& name) {
  static const RE2* subdomain = new RE2(R"([a-z0-9]([-a-z0-9]*[a-z0-9])?(\.[a-z0-9]([-a-z0-9]*[a-z0-9])?)*)");
  if (name.size() > 253) return Failf("invalid {} \"{}\": must be no more than 253 characters", what, name);
  if (!RE2::FullMatch(name, *subdomain)) return Failf("invalid {} \"{}\"", what, name);
  return {};
}

}  // namespace

// The record's fields that make this node's object names, checked before
// anything changes: a hand-edited record with an empty rack would otherwise
// give names such as "testcluster-dc1--sts-0".
Result<void> NodeMigrator::checkNames() {
  const apis::ClusterConfigSpec& spec = cluster();
  auto fail = [&](const std::string& why) -> Result<void> {
    console::Errorf("The record {} cannot name this node's objects: {}", apis::kClusterConfigName, why);
    return Failf("the record cannot name this node's objects: {}", why);
  };
  struct Part {
    const char* field;
    const std::string& value;
  };
  for (const Part& p : {Part{"spec.cluster", spec.cluster}, Part{"spec.datacenter", spec.datacenter},
                        Part{"the node's rack", host_.node.rack}}) {
    if (p.value.empty()) return fail(fmt::format("{} is empty", p.field));
    if (DNSSafeName(p.value).empty() || LabelSafeValue(p.value).empty())
      return fail(
          fmt::format("{} \"{}\" has no letters or digits to make a name of", p.field, EscapeControls(p.value)));
    if (LabelSafeValue(p.value).size() > 63)
      return fail(fmt::format("{} \"{}\" makes a label value longer than 63 characters", p.field,
                              EscapeControls(p.value)));
  }
  const std::string& ordinal = host_.node.ordinal;
  if (ordinal.empty() || ordinal.size() > 9 || ordinal.find_first_not_of("0123456789") != std::string::npos)
    return fail(fmt::format("the node's ordinal \"{}\" is not a number", EscapeControls(ordinal)));
  const std::string pod = pods::GetPodName(spec, host_.node);
  // The pod's name is also its host name.
  if (auto r = CheckDNS1123Label("pod name", pod); !r) return fail(r.error().message);
  const std::string claim = pods::ClaimName(storage::kDataVolumeName, spec, host_.node);
  if (auto r = checkSubdomain("claim name", claim); !r) return fail(r.error().message);
  if (auto r = checkSubdomain("volume name", pods::VolumeName(claim)); !r) return fail(r.error().message);
  return {};
}

// The Kubernetes node that import init matched with this node's address must
// still be there, with that address: the pod and its volumes are pinned to it.
Result<void> NodeMigrator::checkKubeNode() {
  if (host_.node.kube_node.empty()) {
    console::Error("This node has no Kubernetes node in the record");
    return Failf("the record names no Kubernetes node for {}: run import init again", host_.node.address);
  }
  const std::optional<json> node = TRY(host_.kube_node);
  if (!node) {
    console::Errorf("The Kubernetes node {} of this node does not exist", host_.node.kube_node);
    return Failf("the Kubernetes node {} recorded for {} does not exist (deleted or renamed since import init)",
                 host_.node.kube_node, host_.node.address);
  }
  // The kubelet sets it; the volumes are pinned by it, matched against the
  // Node's labels. Without it the pod could never mount them.
  if (HostnameLabelOf(*node).empty()) {
    console::Errorf("The Kubernetes node {} has no kubernetes.io/hostname label", host_.node.kube_node);
    return Failf("the Kubernetes node {} has no \"kubernetes.io/hostname\" label, by which this node's local volumes "
                 "are pinned (its kubelet sets it): label the node, or find out why its kubelet did not, then run "
                 "import add again",
                 host_.node.kube_node);
  }
  std::vector<std::string> internal;
  const json* addresses = lumadm::json::At(*node, {"status", "addresses"});
  if (addresses != nullptr && addresses->is_array()) {
    for (const auto& a : *addresses) {
      if (lumadm::json::StringOr(a, "type") == "InternalIP") internal.push_back(lumadm::json::StringOr(a, "address"));
    }
  }
  for (const auto& ip : internal) {
    if (exec::CanonicalAddress(ip) == exec::CanonicalAddress(host_.node.address)) return {};
  }
  std::string shown;
  for (const auto& ip : internal) shown += (shown.empty() ? "" : ", ") + ip;
  console::Errorf("The Kubernetes node {} no longer has this node's address {}", host_.node.kube_node,
                  host_.node.address);
  return Failf("the Kubernetes node {} has the internal IP {}, not this node's address {}", host_.node.kube_node,
               shown.empty() ? "none" : shown, host_.node.address);
}

// A pod of this node's name is either this node's (an earlier run made it)
// or in the way.
Result<void> NodeMigrator::findExistingPod() {
  const std::string name = pods::GetPodName(cluster(), host_.node);
  auto found = TRY(NodePod(host_, cluster()));
  if (!found) return {};
  const json& pod = *found;
  const json* phase = lumadm::json::At(pod, {"status", "phase"});
  if (phase != nullptr && phase->is_string() && (*phase == "Failed" || *phase == "Succeeded")) {
    console::Errorf("The pod {} of this node has ended", name);
    return Failf("pod {} of this node is {}: delete it (kubectl delete pod -n {} {}) and run import add again", name,
                 phase->get<std::string>(), namespace_, name);
  }
  pod_ = pod;
  return {};
}

// An earlier imported pod whose database waits for a start is a node down:
// stopping this one too could cost the ring its quorum. This node's own pod
// is the one this run goes on with.
Result<void> NodeMigrator::checkPodsDown() {
  auto down = pods::NotReadyPods(client_, *options_.mgmt, cluster().datacenter);
  if (!down) {
    console::Errorf("NotReadyPods call failed with error {}. Namespace was {}, DC {}", down.error().message, namespace_,
                    cluster().datacenter);
    return Fail(down.error());
  }
  const std::string own = pods::GetPodName(cluster(), host_.node);
  std::erase_if(*down, [&](const json& p) { return k8s::NameOf(p) == own; });
  if (!down->empty()) {
    console::Errorf("Unable to continue migration, there are {} KELVA nodes down. Start them before continuing.\n",
                    down->size());
    return Fail("some nodes are down");
  }
  return {};
}

// Draining this node takes one replica away: every other node of its
// datacenter must be Up and Normal, as this host's nodetool sees the ring.
Result<void> NodeMigrator::checkRing() {
  exec::ToolCredentials creds = TRY(nodetoolAuth());
  return RequireHealthyPeers(TRY(UnhealthyPeers(cluster(), host_.node, options_.nodetool_path, creds)),
                             "continue migration");
}

Result<void> NodeMigrator::drainAndShutdownNode(console::Spinner& spinner) {
  exec::ToolCredentials creds = TRY(nodetoolAuth());
  TRY(exec::ExecNodetool(options_.nodetool_path, "drain", {}, creds));
  TRY(exec::ExecNodetool(options_.nodetool_path, "stopdaemon", {}, creds));
  // The tool answers while the process still holds its ports: the pod's
  // database, on the same host, would fail to bind them.
  const config::Views& views = host_.configs.localYamls.empty() ? host_.configs.yamls : host_.configs.localYamls;
  // Only the ports the stopped process held: a wait on one that something
  // else holds would keep the node down for nothing.
  return WaitPortsFree(DatabasePorts(views, host_.node.address, false), "after nodetool stopdaemon",
                       "the pod's database cannot start", spinner, *options_.clock);
}

Result<void> NodeMigrator::labelKubeNodeWithRack(k8s::Client& client) {
  std::string zone = LabelSafeValue(host_.node.rack);
  console::diag::Debugf("Labeling node {} with topology.kubernetes.io/zone: {}", host_.node.kube_node, zone);
  // The kubelet writes its Node's status all the time: a conflict is read
  // and written again.
  TRY(k8s::UpdateObject(client, k8s::kinds::Node, host_.node.kube_node, k8s::SetLabel(pods::kZoneLabel, zone)));
  return {};
}

Result<void> NodeMigrator::dryRunUpdates() {
  k8s::Client dry = client_.IsDryRun() ? client_ : client_.WithDryRun();
  if (auto r = labelKubeNodeWithRack(dry); !r) return FailWrap(fmt::format("Node {}", host_.node.kube_node), r.error());
  if (pod_) {
    const std::string name = pods::GetPodName(cluster(), host_.node);
    if (auto r = k8s::UpdateObject(dry, k8s::kinds::Pod, name,
                                   k8s::SetLabel(pods::kNodeStateLabel, pods::kNodeStateStarted));
        !r)
      return FailWrap(fmt::format("pod {}", name), r.error());
  }
  if (auto r = record::StoreNodeInfo(dry, host_.node.host_id, [](apis::NodeInfo& n) { n.migrated = true; }); !r)
    return FailWrap(fmt::format("record {}", apis::kClusterConfigName), r.error());
  return {};
}

pods::PodInputs NodeMigrator::podInputs() const {
  pods::PodInputs in;
  in.namespace_ = namespace_;
  in.cluster = cluster();
  in.node = host_.node;
  for (const auto& [key, doc] : host_.configs.yamls) in.sections[key] = doc;
  if (store_ && store_->ImageConfig()) in.image_config = *store_->ImageConfig();
  return in;
}

Result<json> NodeMigrator::buildNodePod() const {
  json pod = TRY(pods::BuildPod(podInputs()));
  pod["spec"]["volumes"] = pods::BuildVolumes(host_.storage->GetPVCName(std::string(storage::kDataVolumeName)));
  return pod;
}

Result<void> NodeMigrator::createPod(k8s::Client& client) {
  TRY(client.Create(TRY(buildNodePod())));
  return {};
}

Result<void> NodeMigrator::startPod(console::Spinner& spinner) {
  return pods::StartPod(client_, *options_.mgmt, namespace_, pods::GetPodName(cluster(), host_.node), spinner,
                        *options_.clock);
}

}  // namespace lumadm::migrate
