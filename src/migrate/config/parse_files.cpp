// Reading this host's configuration files.
#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <re2/re2.h>

#include "migrate/config/fs.h"
#include "migrate/config/jvm_tables.h"
#include "migrate/config/host_config.h"
#include "util/json.h"
#include "util/strings.h"

namespace lumadm::migrate::config {

namespace {

constexpr size_t kMaxLine = 64 * 1024;

// The host part of one seed entry: "host:port" loses its port, while an IPv6
// address is kept whole (bare, or "[addr]:port" without brackets and port).
std::string SeedHost(std::string_view entry) {
  if (entry.starts_with('[')) {
    size_t close = entry.find(']');
    return std::string(entry.substr(1, close == std::string_view::npos ? close : close - 1));
  }
  if (std::count(entry.begin(), entry.end(), ':') > 1) return std::string(entry);
  return std::string(entry.substr(0, entry.find(':')));
}

// Seeds of a "seeds" text: comma-separated entries, each trimmed of blanks as
// the database itself reads the list ("10.0.0.1, 10.0.0.2" names two seeds),
// its port cut off, the loopback address skipped; empty entries are dropped
// since they name no host.
void CollectSeeds(const std::string& text, std::vector<std::string>& seeds) {
  size_t start = 0;
  while (start <= text.size()) {
    size_t comma = text.find(',', start);
    if (comma == std::string::npos) comma = text.size();
    std::string entry = SeedHost(TrimSpace(std::string_view(text).substr(start, comma - start)));
    if (!entry.empty() && entry != "127.0.0.1") seeds.push_back(entry);
    start = comma + 1;
  }
}

std::vector<std::string> SeedsOf(const Document& doc) {
  std::vector<std::string> seeds;
  // The host's own file, read leniently: a provider or seeds value of
  // another shape (a list, a number) is not a seed list we can read.
  const auto* providers = json::Member(doc, "seed_provider");
  if (providers == nullptr || !providers->is_array()) return seeds;
  for (const auto& provider : *providers) {
    const auto* params = json::Member(provider, "parameters");
    if (params == nullptr || !params->is_array()) continue;
    for (const auto& p : *params) {
      const auto* s = json::Member(p, "seeds");
      if (s != nullptr && s->is_string()) CollectSeeds(s->get<std::string>(), seeds);
    }
  }
  return seeds;
}

// Depth-first, names in lexical order, symbolic links not followed; visit
// gets each path with its lstat result or the error of reaching it.
Result<void> Walk(const std::string& path, const std::function<Result<void>(const std::string&, bool is_dir)>& visit) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return Failf("lstat {}: {}", path, strerror(errno));
  bool is_dir = S_ISDIR(st.st_mode);
  TRY(visit(path, is_dir));
  if (!is_dir) return {};
  DIR* d = ::opendir(path.c_str());
  if (d == nullptr) return Failf("open {}: {}", path, strerror(errno));
  std::vector<std::string> names;
  while (dirent* e = ::readdir(d)) {
    std::string n = e->d_name;
    if (n != "." && n != "..") names.push_back(n);
  }
  ::closedir(d);
  std::sort(names.begin(), names.end());
  for (const auto& n : names) TRY(Walk(path + (path.ends_with('/') ? "" : "/") + n, visit));
  return {};
}

std::string BaseName(const std::string& path) {
  auto slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

}  // namespace

Result<void> parseYaml(const std::string& dir, const std::string& file, Views& into) {
  std::string path = JoinPath({dir, file});
  if (!TRY(PathExists(path))) return {};
  auto text = TRY(ReadFile(path));
  auto doc = DecodeYamlDocument(text);
  if (!doc) return FailWrap(path, doc.error());
  into[ConfigKey(file)] = std::move(*doc);
  return {};
}

// What each pod is given by its own configuration: the seeds (the seed
// services) and the host's own addresses, which would not bind on another.
constexpr const char* kPerPodKeys[] = {"seed_provider",          "listen_address",
                                            "listen_interface",       "rpc_address",
                                            "rpc_interface",          "broadcast_address",
                                            "broadcast_rpc_address",  "native_transport_address",
                                            "native_transport_broadcast_address"};

Result<std::vector<std::string>> parseCassandraYaml(const std::string& dir, Views& into) {
  TRY(parseYaml(dir, "cassandra.yaml", into));
  auto it = into.find("cassandra-yaml");
  if (it == into.end()) return std::vector<std::string>{};
  Document& doc = it->second;
  auto seeds = SeedsOf(doc);
  // Only a real boolean false switches change data capture off; anything else leaves the setting alone.
  if (!json::BoolOr(doc, "cdc_enabled", true)) doc.erase("cdc_raw_directory");
  for (const char* key : kPerPodKeys) doc.erase(key);
  return seeds;
}

Result<void> parseJVMOptions(const std::string& path, Views& into) {
  static const RE2 name_re("^jvm.*-server.options$");
  const std::string name = BaseName(path);
  if (!RE2::PartialMatch(name, name_re)) return {};
  const MetadataMatcher matcher = MetadataMatcher::NewMetadataMatcher(name);
  Document options = Document::object();
  auto additional = nlohmann::json::array();
  TRY(ReadLines(path, kMaxLine, [&](std::string_view text, size_t) -> Result<void> {
    // Stored as JSON, which needs UTF-8: a Latin-1 value must not end the run.
    std::string line = ToValidUTF8(text);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.starts_with("#")) return {};
    if (!line.starts_with("-X") && !line.starts_with("-D")) return {};
    ParsedOption opt = matcher.Parse(line);
    if (opt.key.empty()) {
      additional.push_back(line);
    } else if (opt.value != opt.default_value) {
      options[opt.key] = opt.value;
    }
    return {};
  }));
  if (!additional.empty()) options["additional-jvm-opts"] = std::move(additional);
  if (!options.empty()) into[ConfigKey(name)] = std::move(options);
  return {};
}

Result<HostConfig> ParseConfigFiles(const ConfigDirectories& dirs) {
  HostConfig host;
  auto seeds = parseCassandraYaml(dirs.cass_config_home, host.documents);
  if (!seeds) return FailWrap("Unable to parse cassandra.yaml", seeds.error());
  host.seeds = std::move(*seeds);
  if (auto r = parseYaml(dirs.kelva_config_home, "kelva.yaml", host.documents); !r) {
    return FailWrap("Unable to parse kelva.yaml", r.error());
  }
  auto walked = Walk(dirs.cass_config_home, [&](const std::string& path, bool is_dir) -> Result<void> {
    if (is_dir) return {};
    return parseJVMOptions(path, host.documents);
  });
  if (!walked) return FailWrap("Unable to parse jvm configuration", walked.error());
  return host;
}

}  // namespace lumadm::migrate::config
