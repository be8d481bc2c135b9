// kubesim: a local Kubernetes API server for tests and the demo. It serves
// the API over HTTPS (its own certificate authority, a bearer token and a
// client certificate accepted) or plain HTTP on 127.0.0.1, keeps objects in
// memory, and runs small controllers that stand in for the cluster's own.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <atomic>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "sim/kubesim/pki.h"
#include "sim/kubesim/store.h"
#include "util/error.h"

namespace lumadm::kubesim {

struct Options {
  bool tls = true;
  int port = 0;  // 0: a free port
  // The bearer token accepted for the administrator; generated when empty.
  std::string token;
  // Let requests without credentials through (as the administrator).
  bool anonymous = false;
  // YAML files whose objects are created at start (namespaces first).
  std::vector<std::string> manifests;
  // Append one JSON line per request to this file.
  std::string request_log;
  // What /version reports.
  std::string server_version = "v1.32.0";
  // Run the workload stand-in: Deployments and StatefulSets report their
  // replicas ready without pods (for helm --wait and rollout waits).
  bool workloads = false;
  // The StatefulSet controller (statefulset.h): adoption, revisions, rolling
  // replacement and status from real pods. Not together with `workloads`,
  // which reports StatefulSets ready without pods.
  bool statefulsets = false;
  // The operators' stand-in (operator.h): a LumidorCluster gets its
  // CassandraDatacenter, ready `operator_delay` later (or never).
  bool operators = false;
  bool operators_not_ready = false;
  std::chrono::milliseconds operator_delay{2000};
  // Run the nodes: a scheduler, a kubelet per Node and a management API
  // stand-in per database pod (nodes.h). mgmt_api is the stand-ins' default
  // behaviour as JSON; mgmt_log gets every request they receive.
  bool nodes = false;
  std::string mgmt_api;
  std::string mgmt_log;
  // How long the token controller waits before filling a token Secret.
  std::chrono::milliseconds token_delay{200};
};

// Fails requests on purpose: the nth request (1-based) that matches method
// and path, and the `times - 1` matching ones after it (times 0: every one
// from the nth on), get the given answer instead of being served.
struct FaultRule {
  std::string method;      // empty: any
  std::string path_regex;  // RE2, full match on the path; empty: any
  int nth = 1;
  int times = 1;
  int code = 500;
  std::string reason = "InternalError";
  std::string message = "Internal error occurred: injected fault";
  int retry_after_seconds = 0;  // sets Retry-After and details.retryAfterSeconds
  std::string raw_body;         // sent as text/plain instead of a Status when set
  // Wait this long before answering. With code 200 the request is then served
  // normally (a slow server). A request whose "timeout" parameter is shorter
  // gets 504 Timeout when that runs out.
  int delay_ms = 0;
  std::string content_type = "text/plain";  // of raw_body
  // The answer's body goes wrong on the wire (status 200 and the real answer
  // otherwise): "truncate" announces the full length and closes the
  // connection halfway; "abort" sends half of it chunked, then closes without
  // the last chunk.
  std::string cut;
  // Sends this many MiB of zeros gzip-compressed (Content-Encoding: gzip),
  // status 200: a few hundred KiB on the wire.
  int gzip_bomb_mib = 0;
};

// A rule from its JSON form: {"method", "path", "nth", "times", "code",
// "reason", "message", "retryAfterSeconds", "rawBody", "contentType",
// "delayMs", "cut", "gzipBombMiB"}.
Result<FaultRule> ParseFaultRule(const std::string& json_text);

// A gzip stream of `n` zero bytes: a small answer that grows to `n` bytes
// when decompressed (the gzip-bomb fault; HTTP client tests use it too).
std::string GzipZeros(size_t n);

// One served request, as the request log writes it.
struct RequestRecord {
  std::string method;
  std::string path;
  std::string query;  // as sent, without the "?"
  // "Bearer", "Basic", "ClientCertificate" (with ",Bearer" or ",Basic" when
  // both were sent), "None"; never the credential itself.
  std::string auth;
  // "sha256:" and the first 8 bytes of the SHA-256 of the token (or of the
  // client certificate): tells credentials apart without revealing them.
  std::string credential;
  std::string user;   // the authenticated user, before impersonation
  std::string body;  // the request body; kept in memory only, never in the log file
  std::string impersonate_user;
  std::string impersonate_uid;
  std::vector<std::string> impersonate_groups;
  std::vector<std::pair<std::string, std::string>> impersonate_extra;  // header key suffix, value
  std::string user_agent;
  std::string content_type;
  std::string accept;
  int status = 0;
  nlohmann::json ToJson() const;
};

class Server;
class NodeAgents;

// A stand-in for a cluster controller. OnEvent sees every write in order;
// Tick runs about ten times a second. Both run on one controller thread and
// write through the server's store like any client.
class Controller {
 public:
  virtual ~Controller() = default;
  virtual std::string Name() const = 0;
  virtual void OnEvent(Server& server, const WatchEvent& event) {
    (void)server;
    (void)event;
  }
  virtual void Tick(Server& server) { (void)server; }
};

class Server {
 public:
  static Result<std::unique_ptr<Server>> Start(Options options);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  std::string Url() const;
  int Port() const { return port_; }
  const std::string& Token() const { return options_.token; }
  const Pki& Certificates() const { return pki_; }

  // A kubeconfig with contexts "kubesim" (bearer token, current) and
  // "kubesim-cert" (client certificate), both with the given namespace.
  std::string Kubeconfig(const std::string& ns = "default") const;
  Result<void> WriteKubeconfig(const std::string& path, const std::string& ns = "default") const;

  // Direct store access for tests, bypassing HTTP and authentication.
  Result<nlohmann::json> Get(const std::string& api_version, const std::string& kind, const std::string& ns,
                             const std::string& name) const;
  Result<nlohmann::json> List(const std::string& api_version, const std::string& kind, const std::string& ns = "",
                              const std::string& label_selector = "") const;
  Result<nlohmann::json> Create(nlohmann::json obj);
  // Creates the object or replaces it whole, status included.
  Result<nlohmann::json> Put(nlohmann::json obj);
  Result<void> Delete(const std::string& api_version, const std::string& kind, const std::string& ns,
                      const std::string& name);
  // Creates every object of a YAML text (namespaces and CRDs first).
  Result<void> Load(const std::string& yaml_text);
  Store& store() { return store_; }

  void AddFault(FaultRule rule);
  void ClearFaults();
  // kubesim has no RBAC and answers every SelfSubjectAccessReview yes, but
  // for a right denied here: "update nodes", "create statefulsets.apps"
  // (verb, resource, ".group" when not the core group). Only the reviews
  // say no; the requests themselves are still served.
  void DenyAccess(const std::string& right);
  void AllowAccess(const std::string& right);
  std::vector<RequestRecord> Requests() const;
  void ClearRequests();

  void AddController(std::unique_ptr<Controller> controller);
  // The scheduler and kubelets when Options.nodes is set, else null.
  NodeAgents* Nodes() const { return nodes_; }
  // Accept one more bearer token, as the given user (for example a token an
  // exec credential plugin hands out).
  void AddToken(const std::string& token, const std::string& user);

  // Who a bearer token belongs to: the administrator, or a service account
  // whose token Secret still holds it. Empty when unknown.
  struct Identity {
    std::string user;
    std::vector<std::string> groups;
  };
  std::optional<Identity> Authenticate(const std::string& token) const;
  // A signed service-account token, as the token controller issues them.
  std::string IssueServiceAccountToken(const std::string& ns, const std::string& account, const std::string& uid,
                                       const std::string& secret) const;

  void Stop();

 private:
  explicit Server(Options options);
  class Http;
  struct FaultState {
    FaultRule rule;
    int seen = 0;
  };
  std::optional<FaultRule> MatchFault(const std::string& method, const std::string& path);
  void Record(RequestRecord r);
  void RunControllers();
  Result<void> StartNodes();  // nodes.cpp

  Options options_;
  Pki pki_;
  std::string signing_key_;
  int port_ = 0;
  Store store_;
  std::unique_ptr<Http> http_;
  mutable std::mutex mu_;
  std::vector<FaultState> faults_;
  std::set<std::string> denied_;
  std::map<std::string, std::string> extra_tokens_;
  std::vector<RequestRecord> requests_;
  std::vector<std::unique_ptr<Controller>> controllers_;
  std::thread controller_thread_;
  std::atomic<bool> stopping_{false};
  std::mutex ctrl_mu_;  // guards controllers_
  NodeAgents* nodes_ = nullptr;  // owned by controllers_
  FILE* log_ = nullptr;
  friend class Http;
};

}  // namespace lumadm::kubesim
