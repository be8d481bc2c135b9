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

// The bounds on decoding one record: its release JSON unpacked, and how deep
// that JSON may nest. A record past either cannot be read.
inline constexpr size_t kMaxReleaseSize = 16u << 20;
inline constexpr int kMaxReleaseDepth = 500;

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
// own encoding): base64, then gzip when the gzip magic is present. Only the
// members a listing shows are kept; a last deployment that is not an RFC 3339
// time is an error.
Result<Release> DecodeReleaseData(const std::string& encoded);

// A release as helm itself reports it, where its records cannot be read:
// one entry of `helm list --output=json` and that release's
// `helm get metadata --output=json`. Members of another type read as absent.
Result<Release> ReleaseFromHelm(const nlohmann::json& listed, const nlohmann::json& metadata);

// The state of a release as `helm status --output=json` prints it
// ("deployed", "pending-install", "failed", ...).
Result<std::string> StatusFromHelm(const std::string& status_json);

// What `list` shows: the newest revision of each release (by namespace and
// name), kept only when deployed or failed, sorted by name.
std::vector<Release> LatestDeployedOrFailed(std::vector<Release> releases);

// An RFC 3339 time in the local zone as "2006-01-02 15:04:05.999999999 -0700 MST"
// (fraction without trailing zeros, none when zero).
Result<std::string> LocalTimeText(const std::string& rfc3339);

}  // namespace lumadm::helm
