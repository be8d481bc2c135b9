/*
 * Moves a node from its pod back to the host it runs on. Check surveys the host, refuses when the
 * move back is impossible or would hurt the ring, and fills the node, pod, storage count and login
 * that the later steps use, so it has to succeed before Run. Run turns that state into an ordered
 * list of steps and hands it to the step runner. Which steps are listed depends on what Check
 * found, so a run can finish what an earlier one left half done.
 */
#include "migrate/node/rollback.h"

#include <fmt/format.h>

#include "apis/kinds.h"
#include "console/log.h"
#include "console/status.h"
#include "kube/kinds.h"
#include "kube/wait.h"
#include "migrate/exec/host_addresses.h"
#include "migrate/node/identify.h"
#include "migrate/node/steps.h"
#include "migrate/pods/judge.h"
#include "migrate/pods/reads.h"
#include "migrate/pods/start.h"
#include "migrate/pods/template.h"
#include "util/json.h"
#include "util/names.h"
#include "util/poll.h"

namespace lumadm::migrate {

using nlohmann::json;
namespace k8s = ::lumadm::kube;

// records_ is built from the member client_, not from the parameter, which has been moved from by
// then; client_ therefore has to be declared before records_.
NodeRollback::NodeRollback(k8s::Client client, HostNodeOptions options)
    : client_(std::move(client)), options_(std::move(options)), records_(client_) {}

// Derived from the record and the surveyed node, so it can be called only once SurveyHost has
// filled both.
std::string NodeRollback::podName() const { return pods::GetPodName(cluster(), host_.node); }

Result<void> NodeRollback::Check(console::Spinner& spinner) {
  spinner.UpdateText("Getting Cassandra node information");
  store_.emplace(client_);
  // Set before the survey, because the callback passed to SurveyHost hands out creds_; the later
  // nodetool calls use the same login.
  creds_.jmx_username = options_.jmx_username;
  creds_.jmx_password = options_.jmx_password;
  TRY(SurveyHost(client_, *store_, records_, options_,
                 [this]() -> Result<exec::ToolCredentials> { return creds_; }, host_));
  console::Successf("This host runs the node {} (host ID {})", host_.node.address, host_.node.host_id);

  TRY(checkNotCommitted());

  pod_ = TRY(NodePod(host_, cluster()));
  // An error here refuses the run before anything is deleted. On success the count serves twice:
  // in the test for a node that was never moved, and in the plan line of the deletion step.
  if (auto found_objects = host_.storage->CheckExisting(); !found_objects) {
    console::Errorf("This node's storage in Kubernetes is not its own: {}", found_objects.error().message);
    return Fail(found_objects.error());
  } else {
    storage_objects_ = *found_objects;
  }

  // Nothing of the node in Kubernetes while its host's database answers:
  // there is nothing to move back. (Without an answer the host's database
  // was stopped by an earlier run, which this run finishes.)
  if (!host_.node.migrated && !pod_ && storage_objects_ == 0 && host_.database_answers) {
    console::Errorf("The node {} was never moved to Kubernetes: it runs on its host", host_.node.address);
    return Failf("node {} was never moved: it has no pod, volume or claim in namespace {} and is not marked migrated; "
                 "nothing to roll back",
                 host_.node.address, client_.Namespace());
  }
  TRY(checkRestOfRing());
  return {};
}

// The commit hands the pods to StatefulSets and the operators, which would
// recreate a deleted pod on a new, empty claim: from there on there is no
// way back.
Result<void> NodeRollback::checkNotCommitted() {
  auto refuse = [&](const std::string& why) -> Result<void> {
    console::Errorf("The import of this datacenter has been committed: {}. The commit is the point of no return; "
                    "a node cannot be moved back after it",
                    why);
    return Failf("cannot roll back after the commit: {}", why);
  };
  {
    TRY(client_.AddKind(apis::kLumidorClusterClientKind));
    const std::string name = DNSSafeName(cluster().cluster);
    auto got = client_.Get(apis::kLumidorClusterClientKind, name);
    if (got) return refuse(fmt::format("the LumidorCluster {} exists", name));
    // Only a plain "not found" counts as not committed. Any other error ends the check, since a
    // failed read taken for absence would let a rollback run after the commit.
    if (!IsNotFound(got.error())) return Fail(got.error());
  }
  // Second sign of a commit, looked for even when no LumidorCluster exists. One StatefulSet of the
  // datacenter is enough to refuse, and the first one is named.
  const std::vector<json> sets =
      TRY(client_.Items(k8s::kinds::StatefulSet, pods::DatacenterSelector(cluster().cluster, cluster().datacenter)));
  if (!sets.empty()) return refuse(fmt::format("the StatefulSet {} of the datacenter exists", k8s::NameOf(sets[0])));
  return {};
}

// A rollback stops this node for a moment: every other node must serve.
Result<void> NodeRollback::checkRestOfRing() {
  auto down = TRY(pods::NotReadyPods(client_, *options_.mgmt, cluster().datacenter));
  const std::string own = podName();
  // This node's own pod may well be down, for instance after a failed start. It is about to be
  // deleted, so it must not block its own rollback.
  std::erase_if(down, [&](const json& p) { return k8s::NameOf(p) == own; });
  std::vector<std::string> unhealthy;
  for (const auto& p : down) unhealthy.push_back(fmt::format("the pod {} waits for a start", k8s::NameOf(p)));
  // The database that answers here is the one this run stops (the pod's):
  // ask it how the others are. When the host's own database already runs
  // again, nothing is stopped.
  if (host_.database_answers && pod_) {
    // Adds to the same list as the pods that are not ready, so both sources are judged together in
    // the one call below.
    for (auto& u : TRY(UnhealthyPeers(cluster(), host_.node, options_.nodetool_path, creds_))) unhealthy.push_back(u);
  }
  return RequireHealthyPeers(unhealthy, "roll back");
}

// Relies on the state left by Check. In a dry run the line on rights is added after the steps have
// gone through, so it closes the plan; it is computed from each step's writes, so a step that
// gains a new write has to list it there.
Result<void> NodeRollback::Run(console::Spinner& spinner) {
  const std::vector<HostStep> steps = hostSteps(spinner);
  TRY(RunHostSteps(steps, options_, planned_));
  if (options_.dry_run) planned_.push_back("needs the rights to " + DescribeWrites(WritesOf(steps)));
  return {};
}

// After the checks, in order: the pod's database drained and the pod gone,
// its ports free, the claims and volumes deleted, the host's database
// started, the node marked not migrated.
std::vector<HostStep> NodeRollback::hostSteps(console::Spinner& spinner) {
  // The pod shares the host's network, so an answer while the pod exists comes from the pod's
  // database. Answer and no pod: the host's own database is up, and the port wait is left out,
  // because that database holds the ports and the wait would run into its time-out. Answer and a
  // pod, or no answer at all: false, and the wait is added.
  const bool host_database_runs = host_.database_answers && !pod_;
  std::vector<HostStep> steps;
  // In this and the later steps, run does the real work and dry goes through client_ as given,
  // which a dry run requires to be a dry-run client. check derives its own dry-run client, so it
  // changes nothing even when client_ is a real one.
  if (pod_) {
    // removePod fences before the drain and again before the deletion.
    steps.push_back({.plan = {fmt::format("drain the database of the pod {} through its management API, delete the "
                                          "pod and wait until it is gone and its ports are free",
                                          podName())},
                     .writes = {kube::InNamespace("delete", "pods")},
                     .run = [this, &spinner] { return removePod(spinner); },
                     .dry = [this] { return client_.Delete(k8s::kinds::Pod, podName()); },
                     .check = [this] { return client_.WithDryRun().Delete(k8s::kinds::Pod, podName()); }});
  }
  // Kept apart from the pod's removal so that it also happens when an earlier run deleted the pod
  // and stopped before the ports were free. It has no plan text of its own; the pod step's line
  // mentions it.
  if (!host_database_runs)
    steps.push_back({.run = [this, &spinner] {
      // The host's local YAML views win when there are any; otherwise the ports come from the
      // general ones.
      const config::Views& views = host_.configs.localYamls.empty() ? host_.configs.yamls : host_.configs.localYamls;
      // The pod's management API goes with the pod.
      return WaitPortsFree(DatabasePorts(views, host_.node.address, true), "after the pod was deleted",
                           "the host's database cannot start", spinner, *options_.clock);
    }});

  auto delete_storage = [this, &spinner]() -> Result<size_t> {
    spinner.UpdateText("Deleting the claims and volumes of this node");
    return host_.storage->DeleteVolumeMounts();
  };
  // Comes after the pod's removal, because Kubernetes holds back the removal of a claim while a
  // pod still uses it.
  steps.push_back({.plan = {fmt::format("delete this node's {} claims and volumes (never their files)",
                                        storage_objects_)},
                   .writes = {kube::InNamespace("delete", "persistentvolumeclaims"),
                              kube::ClusterWide("delete", "persistentvolumes")},
                   .run = [delete_storage]() -> Result<void> {
                     size_t deleted = TRY(delete_storage());
                     console::Successf("Deleted {} claims and volumes of this node (their files stay on the host)",
                                       deleted);
                     return {};
                   },
                   .dry = [delete_storage]() -> Result<void> {
                     TRY(delete_storage());
                     return {};
                   },
                   .check = [this]() -> Result<void> {
                     // Works on a copy of the storage manager, so swapping in the dry-run client
                     // leaves the one in host_, which the real deletion uses, untouched.
                     storage::StorageManager dry = *host_.storage;
                     dry.Client = client_.WithDryRun();
                     TRY(dry.DeleteVolumeMounts());
                     return {};
                   }});

  // Added whatever Check found, even when the host's database already answers: enabling and
  // starting a running service changes nothing, and the wait then confirms its state. It writes
  // nothing to Kubernetes, hence no writes, dry or check.
  steps.push_back({.plan = {fmt::format("enable and start the host's service {} (sudo systemctl enable --now {}) and "
                                        "wait until nodetool status shows {} Up and Normal with host ID {}",
                                        options_.host_service, options_.host_service, host_.node.address,
                                        host_.node.host_id)},
                   .run = [this, &spinner] { return startHostDatabase(spinner); }});

  auto mark = [this, &spinner]() -> Result<void> {
    spinner.UpdateText("Marking the node as not migrated");
    return records_.StoreNodeInfo(host_.node.host_id, [](apis::NodeInfo& n) { n.migrated = false; });
  };
  // The mark comes last on purpose. If the start of the host's database fails after the pod and
  // claims are gone, a node still marked migrated gets past the "never moved" test in Check, and
  // the next run can finish the work.
  steps.push_back({.plan = {"mark the node not migrated in the record"},
                   .writes = {kube::InNamespace("update", "clusterconfigs", "vantrel.com")},
                   .run = [this, mark]() -> Result<void> {
                     TRY(mark());
                     console::Success("Marked the node as not migrated in the record");
                     console::Infof("Left as they were, and harmless: the group {} rights on the data files, and the "
                                    "label {}={} on the Kubernetes node {}. \"lumadm import add\" moves the node again.",
                                    host_.node.fs_group_id, pods::kZoneLabel, LabelSafeValue(host_.node.rack),
                                    host_.node.kube_node);
                     return {};
                   },
                   .dry = mark,
                   .check = [this]() -> Result<void> {
                     // Calls the free function instead of records_, which was built on client_, so
                     // that this trial update goes through the dry-run client.
                     k8s::Client dry = client_.WithDryRun();
                     TRY(record::StoreNodeInfo(dry, host_.node.host_id, [](apis::NodeInfo& n) { n.migrated = false; }));
                     return {};
                   }});
  return steps;
}

// Needs pod_ to be set, which hostSteps ensures by adding this step only then. The order is drain,
// delete, wait; a failed drain returns before the deletion and leaves the pod in place.
Result<void> NodeRollback::removePod(console::Spinner& spinner) {
  const std::string name = podName();
  // Remembered before the deletion, to tell this pod from a later one of the same name.
  const std::string uid = lumadm::json::StringOr((*pod_)["metadata"], "uid");
  if (TRY(pods::PodReady(*pod_))) {
    TRY(FenceBefore(options_, fmt::format("the drain of pod {}", name)));
    spinner.UpdateText(fmt::format("Draining the database of pod {}", name));
    if (auto r = options_.mgmt->Drain(*pod_); !r) {
      console::Errorf("Failed to drain the database of pod {}: {}", name, r.error().message);
      return FailWrap(fmt::format("draining the database of pod {}", name), r.error());
    }
    console::Successf("Drained the database of pod {}", name);
  } else {
    console::Infof("The database of pod {} is not running: nothing to drain", name);
  }

  // Asked a second time because the drain takes time, and what the fence guards may have changed
  // since the first answer.
  TRY(FenceBefore(options_, fmt::format("the deletion of pod {}", name)));
  spinner.UpdateText(fmt::format("Deleting pod {}", name));
  // A pod that is already gone is what this step wants, so "not found" counts as success and the
  // wait below ends at once.
  if (auto r = client_.Delete(k8s::kinds::Pod, name); !r && !IsNotFound(r.error())) {
    console::Errorf("Failed to delete pod {}: {}", name, r.error().message);
    return FailWrap(fmt::format("deleting pod {}", name), r.error());
  }
  spinner.UpdateText(fmt::format("Waiting for pod {} to be gone", name));
  TRY(k8s::WaitFor(
      client_, k8s::kinds::Pod, name,
      [&](const json* got) -> Result<bool> {
        if (got == nullptr) return true;
        // Another pod under this name: someone else made it.
        const json* meta = lumadm::json::Member(*got, "metadata");
        // A pod being terminated keeps its uid, so the same uid means keep waiting. A different
        // one fails right away; otherwise the wait would go on for a pod nobody is deleting.
        if ((meta != nullptr ? lumadm::json::StringOr(*meta, "uid") : "") != uid)
          return Failf("pod {} was deleted and another pod of that name was created meanwhile", name);
        return false;
      },
      kPodGonePollInterval, kPodGoneTimeout, *options_.clock));
  console::Successf("Pod {} is gone", name);
  return {};
}

Result<void> NodeRollback::startHostDatabase(console::Spinner& spinner) {
  const std::string& service = options_.host_service;
  spinner.UpdateText(fmt::format("Starting the host's service {} (sudo systemctl enable --now {})", service, service));
  // Success here only means that systemd accepted the start. Whether the database really came back
  // is settled by the poll below.
  if (auto r = exec::EnableService(service); !r) {
    console::Errorf("Failed to enable and start the host's service {}: {}", service, r.error().message);
    console::Infof("Run these commands on this host, then \"lumadm import rollback\" again: sudo systemctl enable {}; "
                   "sudo systemctl start {}",
                   service, service);
    return FailWrap(fmt::format("enabling and starting the service {}", service), r.error());
  }
  console::Successf("Enabled and started the host's service {}", service);

  spinner.UpdateText(
      fmt::format("Waiting for nodetool status to show {} Up and Normal, serving clients", host_.node.address));
  // Each poll asks two things in turn: is the node listed Up and Normal, and only then, does it
  // serve clients. Both must hold in the same poll. Typical sequence: connection refused, poll
  // again; not initialized, poll again; listed but not yet serving, poll again; both true, done.
  auto up = Poll(
      kHostUpPollInterval, kHostUpTimeout,
      [&]() -> Result<bool> {
        // A database still starting refuses the connection, then says it
        // is not initialized yet.
        auto not_yet = [](const Error& e) { return exec::IsNoDatabase(e) || exec::IsStarting(e); };
        auto listed = ListedUpAndNormal(host_.node, options_.nodetool_path, creds_);
        if (!listed && not_yet(listed.error())) return false;
        // Reached with an error that waiting will not cure, which ends the poll, or with a plain
        // "not listed yet", which is false and leads to another poll.
        if (!listed || !*listed) return listed;
        auto serving = ServesClients(options_.nodetool_path, creds_);
        if (!serving && not_yet(serving.error())) return false;
        return serving;
      },
      *options_.clock);
  // Covers the time-out as well as an error that ended the poll early. The service stays enabled,
  // and the mark step is not reached.
  if (!up) {
    console::Errorf("The host's database did not come back Up and Normal: {}", up.error().message);
    return FailWrap(fmt::format("waiting for {} to be Up and Normal", host_.node.address), up.error());
  }
  console::Successf("The host's database runs again: nodetool status shows {} Up and Normal with host ID {}, and it "
                    "serves clients",
                    host_.node.address, host_.node.host_id);
  return {};
}

}  // namespace lumadm::migrate
