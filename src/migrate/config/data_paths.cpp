// The data directories and the other directories of cassandra.yaml, which the
// storage mapping turns into volumes.
#include "migrate/config/fs.h"
#include "migrate/config/host_config.h"
#include "util/names.h"

namespace lumadm::migrate::config {

namespace {

// The text before the last "/" ("" without one): only the direct parent, as text.
std::string Parent(const std::string& dir) {
  // "/var/lib/cassandra/data" gives "/var/lib/cassandra", and "/data" gives "" because its only
  // slash is at position 0.
  auto slash = dir.rfind('/');
  if (slash == std::string::npos) return "";
  return dir.substr(0, slash);
}

// The key must end with the suffix, or the subtraction cuts the wrong text and can wrap for a
// short key. Callers test ends_with first: "commitlog_directory" becomes "commitlog".
std::string WithoutSuffix(const std::string& key, std::string_view suffix) {
  return key.substr(0, key.size() - suffix.size());
}

}  // namespace

Result<DataPaths> ParseDataPaths(const Views& view, const std::string& cassandra_home) {
  static const Document empty = Document::object();
  auto it = view.find("cassandra-yaml");
  // A missing or non-object document is read as an empty one, so the loop finds nothing and the
  // fallback folders are tried. The empty document is static because doc only refers to it.
  const Document& doc = (it == view.end() || !it->second.is_object()) ? empty : it->second;

  DataPaths out;
  for (const auto& [key, value] : doc.items()) {
    if (key.starts_with("#")) continue;
    if (key.ends_with("_directory")) {
      // An empty setting reads as null: it names no folder.
      if (value.is_string()) out.other_directories[DNSSafeName(WithoutSuffix(key, "_directory"))] = value.get<std::string>();
      continue;
    }
    // This key also ends with "_directories", so it has to be handled before the general branch
    // below, which would file it under other_directories.
    if (key == "data_file_directories") {
      if (value.is_null()) continue;
      if (!value.is_array()) return Fail("data_file_directories in cassandra.yaml is not a list of directories");
      for (size_t i = 0; i < value.size(); ++i) {
        if (!value[i].is_string()) {
          return Failf("data_file_directories in cassandra.yaml: entry {} is not a directory text", i + 1);
        }
        const std::string dir = value[i].get<std::string>();
        // Only the first entry is cut to its parent: "/d1/data" and "/d2/data" are stored as "/d1"
        // and "/d2/data".
        out.data_directories.push_back(i == 0 ? Parent(dir) : dir);
      }
      continue;
    }
    if (key.ends_with("_directories") && value.is_array()) {
      for (const auto& dir : value) {
        if (dir.is_string()) out.other_directories[DNSSafeName(WithoutSuffix(key, "_directories"))] = dir.get<std::string>();
      }
    }
  }

  // Reached for an absent, null or empty list alike.
  if (out.data_directories.empty()) {
    const std::string fallback = FixedPath("/var/lib/cassandra/data");
    auto exists = PathExists(fallback);
    if (!exists) return FailWrap("Unable to read /var/lib/cassandra/data", exists.error());
    if (*exists) {
      out.data_directories.push_back(FixedPath("/var/lib/cassandra"));
    } else {
      const std::string home_data = JoinPath({cassandra_home, "data"});
      auto in_home = PathExists(home_data);
      if (!in_home) return FailWrap(fmt::format("Unable to read {}", home_data), in_home.error());
      if (*in_home) out.data_directories.push_back(home_data);
    }
  }
  // Runs last because it compares against entry 0, which the fallback may only just have set.
  reduceTargetDirs(out);
  return out;
}

// Drops folders directly below the root. With root "/var/lib/cassandra",
// "/var/lib/cassandra/hints" goes and "/mnt/hints" stays.
void reduceTargetDirs(DataPaths& paths) {
  if (paths.data_directories.empty()) return;
  const std::string& root = paths.data_directories[0];
  std::erase_if(paths.other_directories, [&](const auto& entry) { return Parent(entry.second) == root; });
}

}  // namespace lumadm::migrate::config
