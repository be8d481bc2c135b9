// The object store: every object of every kind, one resourceVersion counter,
// and the event log that watches read.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "sim/kubesim/kinds.h"
#include "sim/kubesim/selector.h"
#include "sim/kubesim/status.h"

namespace lumadm::kubesim {

struct WatchEvent {
  uint64_t rv = 0;
  std::string type;  // ADDED, MODIFIED, DELETED
  std::string storage_key;
  std::string ns;
  json object;
  json previous;  // the object before a MODIFIED, for selector transitions
};

enum class PatchType { Merge, Json, Strategic, Apply };

struct WriteOptions {
  bool dry_run = false;
  // Whole-object writes by tests and controllers: status is kept on create
  // and update, and no resourceVersion is needed.
  bool internal = false;
  bool status = false;  // the /status subresource
  // The scheduler's pods/binding: sets spec.nodeName (and the status sent)
  // of a pod that has none, nothing else.
  bool binding = false;
};

class Store {
 public:
  Store();

  std::optional<ResourceType> Resolve(const std::string& group, const std::string& version,
                                      const std::string& plural) const;
  std::optional<ResourceType> ResolveKind(const std::string& api_version, const std::string& kind) const;
  std::vector<ResourceType> Types() const;

  ApiResult<json> Create(const ResourceType& t, const std::string& ns, json obj, const WriteOptions& o = {});
  ApiResult<json> Get(const ResourceType& t, const std::string& ns, const std::string& name) const;
  ApiResult<json> List(const ResourceType& t, const std::string& ns, const LabelSelector& labels,
                       const FieldSelector& fields) const;
  ApiResult<json> Update(const ResourceType& t, const std::string& ns, const std::string& name, json obj,
                         const WriteOptions& o = {});
  ApiResult<json> Patch(const ResourceType& t, const std::string& ns, const std::string& name, PatchType type,
                        const json& patch, const WriteOptions& o = {});
  ApiResult<json> Delete(const ResourceType& t, const std::string& ns, const std::string& name,
                         const json& delete_options = nullptr, const WriteOptions& o = {});
  ApiResult<json> DeleteCollection(const ResourceType& t, const std::string& ns, const LabelSelector& labels,
                                   const FieldSelector& fields, const WriteOptions& o = {});

  // Creates the object, or replaces it whole (status included) when it exists.
  ApiResult<json> Put(json obj);

  uint64_t CurrentRv() const;
  // Events after `after`, waiting up to `wait` for the first. Gone (410) when
  // `after` is older than the retained log.
  ApiResult<std::vector<WatchEvent>> EventsSince(uint64_t after, std::chrono::milliseconds wait) const;
  // Forget every retained event, as etcd compaction does.
  void Compact();
  void SetEventLogLimit(size_t n);
  // Wakes every waiting watch; later waits return at once.
  void Shutdown();
  bool IsShutDown() const { return shutdown_; }

 private:
  using Key = std::pair<std::string, std::string>;  // namespace, name
  using Bucket = std::map<Key, json>;

  ApiResult<json> CreateLocked(const ResourceType& t, const std::string& ns, json obj, const WriteOptions& o);
  ApiResult<json> UpdateLocked(const ResourceType& t, const std::string& ns, const std::string& name, json obj,
                               const WriteOptions& o, bool from_patch);
  ApiResult<json> DeleteLocked(const ResourceType& t, const std::string& ns, const std::string& name,
                               const json& delete_options, const WriteOptions& o);
  void RemoveLocked(const ResourceType& t, const Key& key);
  ApiResult<void> CheckNamespace(const ResourceType& t, const std::string& ns) const;
  uint64_t NextRv() { return ++rv_; }
  void Emit(const std::string& type, const ResourceType& t, const std::string& ns, const json& obj,
            const json& previous = nullptr);
  void RegisterCrd(const json& crd);
  json ForRead(const ResourceType& t, json obj) const;
  bool Exists(const std::string& storage_key, const Key& key) const;

  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  Registry registry_;
  std::map<std::string, Bucket> objects_;  // by storage key
  uint64_t rv_ = 0;
  std::deque<WatchEvent> events_;
  size_t event_limit_ = 2000;
  uint64_t compacted_through_ = 0;
  uint32_t next_service_ip_ = 1;
  std::atomic<bool> shutdown_{false};
};

// Helpers shared with the HTTP layer.
std::string NowRfc3339();
std::string NowMicroTime();
std::string RandomSuffix(size_t n);
std::string NewUid();

}  // namespace lumadm::kubesim
