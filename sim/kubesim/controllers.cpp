#include "sim/kubesim/controllers.h"

#include <map>

#include "sim/kubesim/admission.h"

namespace lumadm::kubesim {

namespace {

constexpr char kTokenType[] = "kubernetes.io/service-account-token";
constexpr char kAccountAnnotation[] = "kubernetes.io/service-account.name";

class TokenController : public Controller {
 public:
  explicit TokenController(std::chrono::milliseconds delay) : delay_(delay) {}
  std::string Name() const override { return "serviceaccount-token"; }

  void OnEvent(Server&, const WatchEvent& e) override {
    if (e.storage_key != "/secrets" || e.type == "DELETED") return;
    const json& o = e.object;
    if (o.value("type", "") != kTokenType) return;
    const json meta = o.value("metadata", json::object());
    if (!meta.contains("annotations") || !meta["annotations"].contains(kAccountAnnotation)) return;
    if (o.contains("data") && o["data"].contains("token")) return;
    auto key = std::make_pair(meta.value("namespace", ""), meta.value("name", ""));
    if (!due_.count(key)) due_[key] = std::chrono::steady_clock::now() + delay_;
  }

  void Tick(Server& server) override {
    auto now = std::chrono::steady_clock::now();
    for (auto it = due_.begin(); it != due_.end();) {
      if (it->second > now) {
        ++it;
        continue;
      }
      if (Fill(server, it->first.first, it->first.second)) {
        it = due_.erase(it);
      } else {
        it->second = now + delay_;  // the account may appear later
        ++it;
      }
    }
  }

 private:
  // True when done with the Secret (filled, gone or no longer a token Secret).
  bool Fill(Server& server, const std::string& ns, const std::string& name) {
    auto secret = server.Get("v1", "Secret", ns, name);
    if (!secret) return true;
    if (secret->value("type", "") != kTokenType) return true;
    if (secret->contains("data") && (*secret)["data"].contains("token")) return true;
    const json annotations = (*secret)["metadata"].value("annotations", json::object());
    std::string account = annotations.value(kAccountAnnotation, "");
    auto sa = server.Get("v1", "ServiceAccount", ns, account);
    if (!sa) return false;
    std::string uid = (*sa)["metadata"].value("uid", "");
    json updated = *secret;
    updated["metadata"]["annotations"]["kubernetes.io/service-account.uid"] = uid;
    updated["data"]["token"] = Base64Encode(server.IssueServiceAccountToken(ns, account, uid, name));
    updated["data"]["ca.crt"] = Base64Encode(server.Certificates().ca_cert);
    updated["data"]["namespace"] = Base64Encode(ns);
    auto t = server.store().ResolveKind("v1", "Secret");
    WriteOptions o;
    o.internal = true;
    auto r = server.store().Update(*t, ns, name, updated, o);
    return r.has_value() || r.error().Code() == 404;
  }

  std::chrono::milliseconds delay_;
  std::map<std::pair<std::string, std::string>, std::chrono::steady_clock::time_point> due_;
};

class VolumeBinder : public Controller {
 public:
  std::string Name() const override { return "volume-binder"; }

  void OnEvent(Server&, const WatchEvent& e) override {
    if (e.storage_key == "/persistentvolumeclaims" || e.storage_key == "/persistentvolumes") dirty_ = true;
  }

  void Tick(Server& server) override {
    if (!dirty_) return;
    dirty_ = false;
    auto claims = server.List("v1", "PersistentVolumeClaim");
    if (!claims) return;
    for (const auto& c : (*claims)["items"]) {
      std::string volume = c.value("spec", json::object()).value("volumeName", "");
      if (volume.empty() || c.value("status", json::object()).value("phase", "") == "Bound") continue;
      auto pv = server.Get("v1", "PersistentVolume", "", volume);
      if (!pv) continue;
      const json& meta = c["metadata"];
      json ref = (*pv).value("spec", json::object()).value("claimRef", json());
      if (ref.is_object() && (ref.value("name", "") != meta.value("name", "") ||
                              ref.value("namespace", "") != meta.value("namespace", "")))
        continue;  // promised to another claim
      json bound_pv = *pv;
      bound_pv["spec"]["claimRef"] = {{"kind", "PersistentVolumeClaim"},
                                      {"namespace", meta.value("namespace", "")},
                                      {"name", meta.value("name", "")},
                                      {"uid", meta.value("uid", "")},
                                      {"apiVersion", "v1"},
                                      {"resourceVersion", meta.value("resourceVersion", "")}};
      bound_pv["status"] = {{"phase", "Bound"}};
      json claim = c;
      claim["apiVersion"] = "v1";
      claim["kind"] = "PersistentVolumeClaim";
      const json pvspec = bound_pv["spec"];
      claim["status"] = {{"phase", "Bound"}};
      if (pvspec.contains("accessModes")) claim["status"]["accessModes"] = pvspec["accessModes"];
      if (pvspec.contains("capacity")) claim["status"]["capacity"] = pvspec["capacity"];
      if (!server.Put(bound_pv) || !server.Put(claim)) dirty_ = true;
    }
  }

 private:
  bool dirty_ = false;
};

}  // namespace

std::unique_ptr<Controller> MakeTokenController(std::chrono::milliseconds delay) {
  return std::make_unique<TokenController>(delay);
}

std::unique_ptr<Controller> MakeVolumeBinder() { return std::make_unique<VolumeBinder>(); }

}  // namespace lumadm::kubesim
