// A Kubernetes client over JSON objects, bound to one namespace.
//
// Binding: an object of a namespaced kind is always addressed in the bound
// namespace; naming another non-empty namespace is refused, an empty one is
// filled in, and lists are restricted to it. Cluster-scoped kinds (learned
// from discovery) are addressed without a namespace.
//
// The kind registry: built-in kinds, CustomResourceDefinition and
// CassandraDatacenter are known from the start; other custom kinds must be
// added with AddKind before use.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "kube/kinds.h"
#include "kube/settings.h"
#include "util/error.h"

namespace lumadm::kube {

enum class Operation { kUnchanged, kCreated, kPatched };

struct CreateOrPatchResult {
  nlohmann::json object;
  Operation operation = Operation::kUnchanged;
};

// "a=b,c=d" from a map (sorted by key).
std::string LabelSelector(const std::map<std::string, std::string>& labels);

// The fields of `sent` that `stored` lacks, as paths ("spec.racks[1].name"):
// every member sent (nulls aside) must be there; values are not compared, as
// the server may default or normalise them.
std::vector<std::string> FieldsMissing(const nlohmann::json& sent, const nlohmann::json& stored);

// A write made by a dry-run client: what was sent and what the server
// answered (the object as it would be stored).
struct DryRunWrite {
  std::string verb;  // "create", "update", "update status", "patch", "delete"
  Kind kind;
  std::string name;
  std::string namespace_;  // empty for a cluster-scoped kind
  nlohmann::json sent;     // the object, or the merge patch; null for a delete
  nlohmann::json answer;
  // False when the server could not check it: the write lands in a namespace
  // that the same dry run creates first.
  bool checked = true;
};
using DryRunLog = std::vector<DryRunWrite>;

struct WatchOptions {
  std::string label_selector;
  std::string field_selector;  // "metadata.name=x"
  std::string resource_version;
  std::chrono::seconds timeout{300};  // the server ends the watch then
};

struct WatchEvent {
  std::string type;  // ADDED, MODIFIED, DELETED, BOOKMARK
  nlohmann::json object;
};

class Client {
 public:
  Client() = default;  // unusable until assigned from Open

  // A client for these settings bound to `namespace_`. Does not contact the
  // server; discovery happens on first use.
  static Result<Client> Open(const Settings& settings, std::string namespace_);

  // The same connection and discovery, bound to another namespace.
  Client InNamespace(std::string namespace_) const;

  // The same client whose every request ends after `limit` at the latest
  // (or sooner when --request-timeout says so); 0: no limit of its own.
  Client WithRequestLimit(std::chrono::milliseconds limit) const;

  // The same connection, with every write a server-side dry run
  // ("dryRun=All"): the API server authorises, admits and validates it and
  // answers with the object as it would be stored, but stores nothing.
  // Reads are unchanged. Each write is appended to `log` when one is given;
  // a write into a namespace that the log shows this dry run creating is
  // logged unchecked and answered with the object sent (the server refuses
  // objects in a namespace that does not exist yet, dry run or not), and an
  // update or patch of an object the log shows created is folded into that
  // create.
  Client WithDryRun(std::shared_ptr<DryRunLog> log = nullptr) const;
  bool IsDryRun() const { return dry_run_; }

  // The same client whose creates and updates ask the server to refuse
  // fields the kind's schema does not declare ("fieldValidation=Strict")
  // and check the answer: a field sent but missing from the object as
  // stored (a server that prunes without refusing) fails the write, naming
  // it. For custom resources, whose schemas may be older than the tool.
  Client WithStrictFields() const;

  const std::string& Namespace() const;
  const Settings& ConnectionSettings() const;

  // Adds a custom kind (and its "<Kind>List") to the registry.
  Result<void> AddKind(const Kind& kind);
  bool HasKind(const Kind& kind) const;

  Result<nlohmann::json> Get(const Kind& kind, const std::string& name);
  // Returns the list object; its "items" carry apiVersion and kind.
  Result<nlohmann::json> List(const Kind& kind, const std::string& label_selector = "",
                              const std::string& field_selector = "");
  // The same list's items, for a caller that needs no more of the list.
  Result<std::vector<nlohmann::json>> Items(const Kind& kind, const std::string& label_selector = "",
                                            const std::string& field_selector = "");
  // Streams the changes to objects of `kind` after options.resource_version
  // (an event per change: ADDED, MODIFIED, DELETED, BOOKMARK) to `on_event`
  // until it returns true (then true), or the server ends the watch, `stop`
  // is requested (then false), or it fails. An ERROR event is the error it
  // carries: code 410 when the resource version is too old (list again).
  Result<bool> Watch(const Kind& kind, const WatchOptions& options,
                     const std::function<Result<bool>(const WatchEvent&)>& on_event, std::stop_token stop = {});
  Result<nlohmann::json> Create(const nlohmann::json& object);
  // A PUT of the whole object; its metadata.resourceVersion is checked by the server.
  Result<nlohmann::json> Update(const nlohmann::json& object);
  // A PUT of the status subresource.
  Result<nlohmann::json> UpdateStatus(const nlohmann::json& object);
  Result<void> Delete(const Kind& kind, const std::string& name);
  // A JSON merge patch (RFC 7386).
  Result<nlohmann::json> Patch(const Kind& kind, const std::string& name, const nlohmann::json& merge_patch);
  // Reads the object; if absent, applies `change` to a fresh object and
  // creates it; if present, applies `change` and sends the difference as a
  // merge patch (nothing when nothing changed).
  Result<CreateOrPatchResult> CreateOrPatch(const Kind& kind, const std::string& name,
                                            const std::function<Result<void>(nlohmann::json&)>& change);

  // The server's resource for a kind: plural name and scope (discovery).
  struct Resource {
    std::string group, version, kind, plural;
    bool namespaced = true;
    bool has_status = false;
  };
  Result<Resource> ResourceFor(const Kind& kind);

  // One request to the server: the kind's discovery, fetched afresh (the run
  // needs it anyway). Tells that the server answers and accepts the
  // credentials; a kind it does not serve is not an error here.
  Result<void> Reach(const Kind& kind);

  // Raw GET of a server path ("/version"), for checks outside the kinds.
  Result<nlohmann::json> GetPath(const std::string& path);
  // Raw POST of a JSON body to a server path, never a dry run: for reviews
  // that store nothing (SelfSubjectAccessReview).
  Result<nlohmann::json> PostPath(const std::string& path, const nlohmann::json& body);

  struct Impl;

 private:
  // A write's query ("" or "?dryRun=All"), and its entry in the dry-run log.
  std::string WriteQuery() const;
  Result<nlohmann::json> Stored(const nlohmann::json& sent, Result<nlohmann::json> answer) const;
  Result<nlohmann::json> Logged(DryRunWrite write, Result<nlohmann::json> answer);
  // A change to an object this dry run created: the server has no such
  // object, so the changed object is dry-run created in its place and the
  // create's log entry takes the final content. Nothing when there was no
  // such create.
  std::optional<Result<nlohmann::json>> ChangePlanned(const Kind& kind, const std::string& name,
                                                     const std::string& ns,
                                                     const std::function<void(nlohmann::json&)>& change);

  std::shared_ptr<Impl> impl_;
  std::string namespace_;
  std::chrono::milliseconds request_limit_{0};
  bool dry_run_ = false;
  bool strict_fields_ = false;
  std::shared_ptr<DryRunLog> dry_run_log_;
};

}  // namespace lumadm::kube
