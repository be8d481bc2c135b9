// Helm's release records as its storage keeps them: one Secret (or
// ConfigMap) per revision, labelled owner=helm, whose "release" entry is
// base64(gzip(JSON)). Reading them directly gives every release with its
// chart's dependencies in one list request, whatever the helm version.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "util/error.h"

namespace lumadm::helm {

inline constexpr const char* kReleaseSelector = "owner=helm";

struct Dependency {
  std::string name;
  std::string version;
};

struct Release {
  std::string name;
  std::string namespace_;
  int revision = 0;
  std::string status;         // deployed, failed, superseded, uninstalled, pending-install, ...
  std::string last_deployed;  // RFC 3339, as stored
  std::string chart_name;
  std::string chart_version;
  std::vector<Dependency> dependencies;  // in the chart's order
};

// Decodes one record: a Secret (its data is base64 once more) or a ConfigMap.
Result<Release> DecodeRecord(const nlohmann::json& object);

// Decodes the release JSON inside a record ("release" entry, after the API's
// own encoding): base64, then gzip when the gzip magic is present.
Result<Release> DecodeReleaseData(const std::string& encoded);

// A release as helm itself reports it, where its records cannot be read:
// one entry of `helm list --output=json` and that release's
// `helm get metadata --output=json`. Members of another type read as absent.
Result<Release> ReleaseFromHelm(const nlohmann::json& listed, const nlohmann::json& metadata);

// What `list` shows: the newest revision of each release (by namespace and
// name), kept only when deployed or failed, sorted by name.
std::vector<Release> LatestDeployedOrFailed(std::vector<Release> releases);

// An RFC 3339 time in the local zone as "2006-01-02 15:04:05.999999999 -0700 MST"
// (fraction without trailing zeros, none when zero).
Result<std::string> LocalTimeText(const std::string& rfc3339);

}  // namespace lumadm::helm
