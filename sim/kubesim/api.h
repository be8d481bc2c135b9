// The REST surface over the store: paths, verbs, query parameters and bodies
// to store operations and answers. Transport-free, so it is testable alone.
#pragma once

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "sim/kubesim/selector.h"
#include "sim/kubesim/store.h"

namespace lumadm::kubesim {

struct ApiRequest {
  std::string method;
  std::string path;
  std::multimap<std::string, std::string> params;
  std::string content_type;
  std::string body;
  std::string Param(const std::string& key) const {
    auto it = params.find(key);
    return it == params.end() ? "" : it->second;
  }
};

// What a watch streams: events of one kind (one namespace or all) that pass
// the selectors, after `after`, preceded by `initial` ADDED events.
struct WatchSpec {
  ResourceType type;
  std::string ns;
  LabelSelector labels;
  FieldSelector fields;
  std::vector<json> initial;
  uint64_t after = 0;
  std::chrono::seconds timeout{1800};
  // A watch-list request (sendInitialEvents=true): after the initial ADDED
  // events comes a BOOKMARK annotated "k8s.io/initial-events-end", which is
  // what tells the client its cache is filled.
  bool initial_events_end = false;
  // allowWatchBookmarks: idle watches get a BOOKMARK now and then.
  bool bookmarks = false;
};

struct ApiAnswer {
  int status = 200;
  json body;
  std::optional<WatchSpec> watch;
  static ApiAnswer From(const ApiError& e) { return {e.Code(), e.status, std::nullopt}; }
};

// Serves a resource path (/api/v1/..., /apis/<group>/<version>/...). Nothing
// when the path is not a resource path.
std::optional<ApiAnswer> HandleResource(Store& store, const ApiRequest& req);

// The watch event line for a stored event, or nothing when the watch does not
// see it. Objects that stop matching the selectors are reported DELETED and
// those that start matching ADDED.
std::optional<json> WatchEventFor(const WatchSpec& spec, const WatchEvent& event);

}  // namespace lumadm::kubesim
