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

struct RepoIndex {
  // Per chart, newest first; versions that do not parse sort last.
  std::map<std::string, std::vector<ChartEntry>> entries;
};

// Parses the index text. Entries without a name, version or URL are dropped,
// as Helm drops them; a text that is not an index is an error.
Result<RepoIndex> ParseIndex(const std::string& text);

// The newest version of the chart that is not a pre-release.
Result<ChartEntry> NewestRelease(const RepoIndex& index, const std::string& chart, const std::string& repo_url);

// `ref` resolved against the repository address (RFC 3986), with the
// repository's query string carried over to a relative reference.
Result<std::string> ResolveChartUrl(const std::string& repo_url, const std::string& ref);

}  // namespace lumadm::helm
