// Chart download: the repository index read here, the newest release chosen,
// the archive fetched into a private temporary folder and checked against the
// index's sha256 digest before helm sees it.
#pragma once

#include <chrono>
#include <functional>
#include <string>

#include "helm/index.h"
#include "util/error.h"
#include "util/temp_dir.h"

namespace lumadm::helm {

// Fetches a URL whole (http, https). `progress` gets bytes done and the total
// (0 when unknown).
using Fetcher = std::function<Result<std::string>(const std::string& url,
                                                  const std::function<void(size_t, size_t)>& progress)>;

struct Repository {
  std::string name;         // "jetstack"
  std::string url;          // http(s)://..., file://... or a plain folder
  bool skip_digest = false;  // the repository is known to publish stale digests
};


struct DownloadedChart {
  util::TempDir dir;  // private (0700): only this user sees the archive
  std::string path;  // the archive inside dir
  ChartEntry entry;
};

// Reads the repository's index.yaml and downloads the newest release of
// `chart` into a new private folder. A digest that does not match is an error
// naming the chart and both digests, unless the repository skips the check.
Result<DownloadedChart> DownloadChart(const Repository& repo, const std::string& chart, const Fetcher& fetch,
                                      const std::function<void(size_t, size_t)>& progress = {});

// Hex sha256 of the bytes.
std::string Sha256Hex(const std::string& data);

// The repositories the install uses, from the environment:
// LUMADM_JETSTACK_REPO and LUMADM_K8SSANDRA_REPO (addresses, with the public
// ones as defaults) and LUMADM_SKIP_DIGEST_CHECK (repository names,
// comma-separated).
Result<Repository> RepositoryFromEnv(const std::string& name);

}  // namespace lumadm::helm
