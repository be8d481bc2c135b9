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
#include <string>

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

  const std::string& Namespace() const;
  const Settings& ConnectionSettings() const;

  // Adds a custom kind (and its "<Kind>List") to the registry.
  Result<void> AddKind(const Kind& kind);
  bool HasKind(const Kind& kind) const;

  Result<nlohmann::json> Get(const Kind& kind, const std::string& name);
  // Returns the list object; its "items" carry apiVersion and kind.
  Result<nlohmann::json> List(const Kind& kind, const std::string& label_selector = "");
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

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
  std::string namespace_;
  std::chrono::milliseconds request_limit_{0};
};

}  // namespace lumadm::kube
