// A chart repository's index (index.yaml, or the same in JSON): which chart
// versions exist, where their archives are and their sha256 digests.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "helm/semver.h"
#include "util/error.h"

namespace lumadm::helm {

struct ChartEntry {
  std::string name;
  std::string version;
  std::vector<std::string> urls;
  std::string digest;  // hex sha256 of the archive as the index states it; may be empty
};

// The largest index read. The public repositories' indexes are a few MiB;
// YAML's reader holds several times the text's size in memory.
inline constexpr size_t kMaxIndexSize = 16u << 20;

struct RepoIndex {
  // Per chart, newest first; versions that do not parse sort last.
  std::map<std::string, std::vector<ChartEntry>> entries;
  // Per chart, its first entry of the wrong shape ("version" a map, "urls" a
  // string): the chart cannot be chosen from, but the others can.
  std::map<std::string, std::string> malformed;
};

// Parses the index text. Entries without a name, version or URL are dropped,
// as Helm drops them; a text that is not an index, or larger than
// kMaxIndexSize, is an error. YAML is read within the bounds of
// kube::YamlReader (aliases, depth).
Result<RepoIndex> ParseIndex(const std::string& text);

// The newest version of the chart that is not a pre-release. A chart with a
// malformed entry is an error naming that entry.
Result<ChartEntry> NewestRelease(const RepoIndex& index, const std::string& chart, const std::string& repo_url);

// `ref` resolved against the repository address (RFC 3986), with the
// repository's query string carried over to a relative reference.
Result<std::string> ResolveChartUrl(const std::string& repo_url, const std::string& ref);

}  // namespace lumadm::helm
