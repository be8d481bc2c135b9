// Discovery: kinds to resources and scope, learned from the server and cached
// on disk in kubectl's layout (<cache>/discovery/<host>/...) for six hours.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>

#include <nlohmann/json.hpp>

#include "kube/kinds.h"
#include "kube/transport.h"
#include "util/error.h"

namespace lumadm::kube {

struct ApiResource {
  std::string group, version, kind, plural;
  bool namespaced = true;
  bool has_status = false;
};

// An APIResourceList whose resources can be used: an array of objects with
// text names and kinds. Anything else is refused (and never cached), naming
// the first field that is wrong.
Result<void> CheckResourceList(const nlohmann::json& list, const std::string& group_version);

// The server serves no resource of the kind (a CRD not installed yet):
// Discovery::Find's "no matches for kind ..." error, as apimachinery's
// NoKindMatchError.
inline constexpr std::string_view kNoKindMatch = "NoKindMatch";
inline bool IsNoKindMatch(const Error& e) { return e.reason == kNoKindMatch; }

// kubectl's directory name for a server URL: scheme stripped, then every
// character outside [\w/.()] replaced by "_".
std::string SafeHost(const std::string& server);

class Discovery {
 public:
  Discovery(std::shared_ptr<Transport> transport, std::string cache_dir);

  // The resource for a kind; when it is missing from a cached answer the
  // answer is fetched again once (a CRD may be newer than the cache).
  Result<ApiResource> Find(const Kind& kind);

  // Fetches the kind's resource list from the server, never from a cache, and
  // keeps it for Find. A group the server does not serve is not an error:
  // this tells only that the server answers.
  Result<void> Refresh(const Kind& kind);

 private:
  Result<nlohmann::json> Resources(const std::string& group_version, bool fresh, bool* from_cache);
  void WriteGroups();
  std::string Dir() const;

  std::shared_ptr<Transport> transport_;
  std::string cache_dir_;
  std::mutex mu_;
  std::map<std::string, nlohmann::json> memory_;  // group version -> APIResourceList
};

}  // namespace lumadm::kube
