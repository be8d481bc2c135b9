#include "kube/discovery.h"

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include <re2/re2.h>

#include "kube/status.h"
#include "util/json.h"

namespace lumadm::kube {
namespace fs = std::filesystem;

// A list without "resources", or with null there, passes: the lookup treats it as empty. Name and
// kind are required in each entry, but "namespaced" may be absent.
Result<void> CheckResourceList(const nlohmann::json& list, const std::string& gv) {
  std::string where = fmt::format("the server's API list for {} cannot be used", gv);
  const auto* resources = json::Member(list, "resources");
  if (resources == nullptr || resources->is_null()) return {};
  if (!resources->is_array()) return std::unexpected(json::WrongType(where, "resources", *resources, "an array"));
  for (size_t i = 0; i < resources->size(); ++i) {
    const auto& r = (*resources)[i];
    if (!r.is_object()) return Failf("{}: resources[{}] is {}, not an object", where, i, json::TypeName(r));
    for (const char* field : {"name", "kind"}) {
      const auto* f = json::Member(r, field);
      if (f == nullptr || !f->is_string()) {
        return Failf("{}: resources[{}].{} is {}, not a string", where, i, field, f ? json::TypeName(*f) : "missing");
      }
    }
    if (const auto* n = json::Member(r, "namespaced"); n != nullptr && !n->is_boolean()) {
      return Failf("{}: resources[{}].namespaced is {}, not a boolean", where, i, json::TypeName(*n));
    }
  }
  return {};
}

namespace {
constexpr auto kTTL = std::chrono::hours(6);

// Returns nothing for a file that is absent, six hours old or more, or unusable, so the caller
// simply fetches again. The group list is read through here too; it has no "resources", so the
// shape check lets it pass.
std::optional<nlohmann::json> ReadFresh(const fs::path& file) {
  std::error_code ec;
  auto mtime = fs::last_write_time(file, ec);
  if (ec) return std::nullopt;
  if (mtime + kTTL <= fs::file_time_type::clock::now()) return std::nullopt;
  std::ifstream in(file);
  std::stringstream buf;
  buf << in.rdbuf();
  auto j = nlohmann::json::parse(buf.str(), nullptr, false);
  if (j.is_discarded() || !j.is_object()) return std::nullopt;
  // A cache written by an older run may hold an answer that cannot be used.
  if (!CheckResourceList(j, "cache")) return std::nullopt;
  return j;
}

// Temp file and rename, so a concurrent reader never sees half a file.
void WriteAtomic(const fs::path& file, const std::string& text) {
  // Errors are dropped throughout, as without the file the next run only has to ask the server
  // again.
  std::error_code ec;
  fs::create_directories(file.parent_path(), ec);
  if (ec) return;
  // Sets the mode on each directory below "discovery" but not on that one: for discovery/h/apps/v1
  // these are v1, apps and h.
  for (auto p = file.parent_path(); !p.empty() && p.filename() != "discovery"; p = p.parent_path())
    fs::permissions(p, fs::perms(0750), ec);
  fs::path tmp = file;
  // The process id keeps two processes that write the same file from sharing a temp file.
  tmp += fmt::format(".{}.tmp", getpid());
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    if (!out) return;
    out << text;
    if (!out) {
      fs::remove(tmp, ec);
      return;
    }
  }
  // Set before the rename, so the file has its final mode from the moment it appears under its
  // real name.
  fs::permissions(tmp, fs::perms(0660), ec);
  fs::rename(tmp, file, ec);
  if (ec) fs::remove(tmp, ec);
}

// A caller that passes `not_found` gets an empty object and the flag for a 404; for others a 404
// is an error like any other status outside 200 to 299.
Result<nlohmann::json> Fetch(Transport& t, const std::string& path, bool* not_found = nullptr) {
  auto resp = TRY(t.Do(HttpRequest{.method = "GET", .path = path, .discovery = true}));
  if (resp.status == 404 && not_found != nullptr) {
    *not_found = true;
    return nlohmann::json::object();
  }
  if (resp.status < 200 || resp.status > 299) return FailWrap("unable to retrieve the server's API list", StatusError(resp, "GET"));
  auto j = nlohmann::json::parse(resp.body, nullptr, false);
  if (j.is_discarded() || !j.is_object())
    return Failf("the server answered GET {} with a body that is not a JSON object", path);
  return j;
}
}  // namespace

std::string SafeHost(const std::string& server) {
  std::string host = server;
  if (auto p = host.find("https://"); p != std::string::npos) host.erase(p, 8);
  if (auto p = host.find("http://"); p != std::string::npos) host.erase(p, 7);
  // The parentheses inside the class are literal, so they are kept along with word characters,
  // slashes and dots.
  RE2::GlobalReplace(&host, R"([^(\w/.)])", "_");
  return host;
}

Discovery::Discovery(std::shared_ptr<Transport> transport, std::string cache_dir)
    : transport_(std::move(transport)), cache_dir_(std::move(cache_dir)) {}

// An empty result means that there is no disk cache, and callers test for it before they build a
// path.
std::string Discovery::Dir() const {
  if (cache_dir_.empty()) return "";
  return (fs::path(cache_dir_) / "discovery" / SafeHost(transport_->settings().server)).string();
}

void Discovery::WriteGroups() {
  if (Dir().empty()) return;
  auto api = Fetch(*transport_, "/api");
  auto apis = Fetch(*transport_, "/apis");
  // Both halves are needed; a list with only one of them would pass as complete until it expired.
  if (!api || !apis) return;
  nlohmann::json groups = nlohmann::json::array();
  nlohmann::json core_versions = nlohmann::json::array();
  // /api gives bare version strings, so "v1" is put into the shape of the named groups, under a
  // group with an empty name.
  for (const auto& v : api->value("versions", nlohmann::json::array()))
    core_versions.push_back({{"groupVersion", v}, {"version", v}});
  if (!core_versions.empty())
    groups.push_back({{"name", ""}, {"versions", core_versions}, {"preferredVersion", core_versions[0]}});
  for (const auto& g : apis->value("groups", nlohmann::json::array())) groups.push_back(g);
  if (groups.empty()) return;
  nlohmann::json list = {{"kind", "APIGroupList"}, {"apiVersion", "v1"}, {"groups", groups}};
  WriteAtomic(fs::path(Dir()) / "servergroups.json", list.dump());
}

// The caller must hold the mutex. `from_cache` tells it whether asking again with `fresh` could
// bring anything new.
Result<nlohmann::json> Discovery::Resources(const std::string& gv, bool fresh, bool* from_cache) {
  *from_cache = false;
  fs::path file = Dir().empty() ? fs::path() : fs::path(Dir()) / gv / "serverresources.json";
  if (!fresh) {
    if (auto it = memory_.find(gv); it != memory_.end()) {
      *from_cache = true;
      return it->second;
    }
    if (!file.empty()) {
      if (auto cached = ReadFresh(file)) {
        *from_cache = true;
        memory_[gv] = *cached;
        return *cached;
      }
    }
  }
  bool missing = false;
  // The core group has no slash: "v1" is read from /api/v1, "apps/v1" from /apis/apps/v1.
  std::string path = gv.find('/') == std::string::npos ? "/api/" + gv : "/apis/" + gv;
  nlohmann::json list = TRY(Fetch(*transport_, path, &missing));
  TRY(CheckResourceList(list, gv));
  // An empty or missing list is returned but not stored, so a custom kind installed later is found
  // without waiting for the cache to expire.
  if (const auto* resources = json::Member(list, "resources"); !missing && resources != nullptr && !resources->empty()) {
    memory_[gv] = list;
    if (!file.empty()) {
      WriteAtomic(file, list.dump());
      if (!ReadFresh(fs::path(Dir()) / "servergroups.json")) WriteGroups();
    }
  } else {
    // Drops an earlier list that the server has just contradicted.
    memory_.erase(gv);
  }
  return list;
}

Result<void> Discovery::Refresh(const Kind& kind) {
  std::lock_guard lock(mu_);
  bool from_cache = false;
  TRY(Resources(kind.api_version, true, &from_cache));
  return {};
}

Result<ApiResource> Discovery::Find(const Kind& kind) {
  std::lock_guard lock(mu_);
  std::string gv = kind.api_version;
  for (bool fresh : {false, true}) {
    bool from_cache = false;
    nlohmann::json list = TRY(Resources(gv, fresh, &from_cache));
    const auto* listed = json::Member(list, "resources");
    const auto resources = listed != nullptr && listed->is_array() ? *listed : nlohmann::json::array();
    for (const auto& r : resources) {
      std::string name = json::StringOr(r, "name");
      if (name.find('/') != std::string::npos || json::StringOr(r, "kind") != kind.kind) continue;
      ApiResource found{kind.Group(), kind.Version(), kind.kind, name, json::BoolOr(r, "namespaced", false), false};
      for (const auto& sub : resources)
        if (json::StringOr(sub, "name") == name + "/status") found.has_status = true;
      return found;
    }
    if (!from_cache) break;
  }
  return Fail(Error{fmt::format("no matches for kind \"{}\" in version \"{}\"", kind.kind, gv), 0,
                    std::string(kNoKindMatch)});
}

}  // namespace lumadm::kube
