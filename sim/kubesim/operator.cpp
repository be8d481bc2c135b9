/*
 * Turns watched LumidorCluster objects into CassandraDatacenter objects and later writes a status
 * on the ones it created. OnEvent only queues the cluster; the work happens in Tick, which first
 * creates missing datacenters through Reconcile and then calls ReportStatus for those whose wait
 * is over. The two steps are joined by due_, which holds the moment each created datacenter is to
 * be reported. An entry leaves that map after one report, so a creation leads to at most one
 * status write.
 */
#include "sim/kubesim/operator.h"

#include <map>

namespace lumadm::kubesim {

namespace {

constexpr char kDatacenterApiVersion[] = "cassandra.vantrel.com/v1beta1";
constexpr char kDatacenterKind[] = "CassandraDatacenter";

class OperatorStandIn : public Controller {
 public:
  OperatorStandIn(std::chrono::milliseconds ready_after, bool stay_not_ready)
      : ready_after_(ready_after), stay_not_ready_(stay_not_ready) {}
  std::string Name() const override { return "operators"; }

  void OnEvent(Server&, const WatchEvent& e) override {
    // Deleted clusters are ignored, so their event creates no datacenters. Other event types are
    // treated alike, because Reconcile works from the object and not from what happened to it.
    if (e.type == "DELETED" || e.object.value("kind", "") != "LumidorCluster") return;
    pending_.push_back(e.object);
  }

  void Tick(Server& server) override {
    // The queue is moved out before the loop, so an event arriving while Reconcile runs lands in
    // pending_ and waits for the next Tick. The clear gives the moved-from vector a known empty
    // state.
    auto work = std::move(pending_);
    pending_.clear();
    for (const auto& cluster : work) Reconcile(server, cluster);
    // Read after the Reconcile loop, so with a ready_after of 0 a datacenter created in this Tick
    // is already due and is reported at once.
    auto now = std::chrono::steady_clock::now();
    for (auto it = due_.begin(); it != due_.end();) {
      if (it->second > now) {
        ++it;
        continue;
      }
      ReportStatus(server, it->first.first, it->first.second);
      it = due_.erase(it);
    }
  }

 private:
  void Reconcile(Server& server, const json& cluster) {
    const json meta = cluster.value("metadata", json::object());
    const std::string ns = meta.value("namespace", "");
    const json k8ssandra = cluster.value("spec", json::object()).value("k8ssandra", json::object());
    const json cassandra = k8ssandra.value("cassandra", json::object());
    for (const auto& dc : cassandra.value("datacenters", json::array())) {
      if (!dc.is_object()) continue;
      const json dc_meta = dc.value("metadata", json::object());
      std::string name = dc_meta.value("name", "");
      std::string dc_ns = dc_meta.value("namespace", "");
      if (dc_ns.empty()) dc_ns = ns;
      // An existing object is left as it is: later changes to the cluster do not reach it and its
      // wait does not start again. Repeated events for one cluster therefore do no harm.
      if (name.empty() || server.Get(kDatacenterApiVersion, kDatacenterKind, dc_ns, name)) continue;
      json spec = {{"clusterName", cassandra.value("clusterName", "")},
                   {"serverType", cassandra.value("serverType", "")},
                   {"serverVersion", cassandra.value("serverVersion", "")},
                   {"size", dc.value("size", 0)}};
      // The optional parts are copied only when present, since [] on a const json requires the key
      // to exist.
      if (cassandra.contains("racks")) spec["racks"] = cassandra["racks"];
      if (cassandra.contains("storageConfig")) spec["storageConfig"] = cassandra["storageConfig"];
      if (dc.contains("config")) spec["config"] = dc["config"];
      if (!dc.value("datacenterName", "").empty()) spec["datacenterName"] = dc["datacenterName"];
      json obj = {{"apiVersion", kDatacenterApiVersion},
                  {"kind", kDatacenterKind},
                  {"metadata",
                   {{"name", name},
                    {"namespace", dc_ns},
                    {"ownerReferences",
                     {{{"apiVersion", cluster.value("apiVersion", "")}, {"kind", "LumidorCluster"},
                       {"name", meta.value("name", "")}, {"uid", meta.value("uid", "")}, {"controller", true},
                       {"blockOwnerDeletion", true}}}}}},
                  {"spec", spec}};
      // The wait starts only when the create succeeds; a failed one is tried again on the
      // cluster's next event.
      if (server.Create(obj)) due_[{dc_ns, name}] = std::chrono::steady_clock::now() + ready_after_;
    }
  }

  void ReportStatus(Server& server, const std::string& ns, const std::string& name) {
    // The object is read afresh because it may have been deleted or changed during the wait. If it
    // is gone, there is nothing to report.
    auto dc = server.Get(kDatacenterApiVersion, kDatacenterKind, ns, name);
    if (!dc) return;
    std::string now = NowRfc3339();
    auto condition = [&](const char* type, const char* status) {
      return json{{"type", type}, {"status", status}, {"reason", ""}, {"message", ""}, {"lastTransitionTime", now}};
    };
    json status = {{"observedGeneration", (*dc)["metadata"].value("generation", 1)}, {"nodeStatuses", nullptr}};
    if (stay_not_ready_) {
      status["cassandraOperatorProgress"] = "Updating";
      status["conditions"] = {condition("Ready", "False")};
    } else {
      status["cassandraOperatorProgress"] = "Ready";
      status["datacenterName"] = (*dc)["spec"].value("datacenterName", name);
      status["conditions"] = {condition("Valid", "True"), condition("Initialized", "True"), condition("Ready", "True")};
    }
    json next = *dc;
    next["status"] = status;
    auto t = server.store().ResolveKind(kDatacenterApiVersion, kDatacenterKind);
    if (!t) return;
    WriteOptions o;
    o.status = true;
    o.internal = true;
    (void)server.store().Update(*t, ns, name, next, o);
  }

  std::chrono::milliseconds ready_after_;
  bool stay_not_ready_;
  std::vector<json> pending_;
  // Keyed by namespace and name; the value is the earliest time at which Tick may report the
  // status.
  std::map<std::pair<std::string, std::string>, std::chrono::steady_clock::time_point> due_;
};

}  // namespace

std::unique_ptr<Controller> MakeOperatorStandIn(std::chrono::milliseconds ready_after, bool stay_not_ready) {
  return std::make_unique<OperatorStandIn>(ready_after, stay_not_ready);
}

}  // namespace lumadm::kubesim
