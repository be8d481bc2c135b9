/*
 * Decodes Helm's release records, or the output of the helm command, into Release values and
 * prepares them for listing. A record passes from DecodeRecord, which strips the Secret's extra
 * encoding, to DecodeReleaseData, which undoes base64 and gzip, checks size and depth, and only
 * then parses. ReleaseFromHelm fills the same struct from helm's own JSON. Str and Obj do the type
 * checks for these readers, so a member of an unexpected type reads as empty.
 * LatestDeployedOrFailed and LocalTimeText work on the decoded values.
 */
#include "helm/release.h"

#include <zlib.h>

#include <algorithm>
#include <ctime>
#include <functional>
#include <map>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "kube/encoding.h"
#include "util/base64.h"
#include "util/rfc3339.h"

namespace lumadm::helm {

using json = nlohmann::json;

namespace {

// What decoding one record may cost. A record holds at most 1 MiB of
// compressed data (the API's limit on a Secret or ConfigMap), which unpacks to
// a few MiB even for the largest charts; Helm's own JSON nests a few dozen
// levels. A hostile record must not cost seconds and gigabytes.
constexpr size_t kMaxRelease = kMaxReleaseSize;

// Unpacks in steps of 64 KiB and checks the total after each, so a small input that expands
// enormously is stopped at most one buffer past the limit. Each way out calls inflateEnd, which
// frees zlib's state; a new return needs it too.
Result<std::string> Gunzip(const std::string& in) {
  z_stream z{};
  // Adding 16 to the window bits makes zlib expect a gzip header and trailer instead of its own
  // format.
  if (inflateInit2(&z, 16 + MAX_WBITS) != Z_OK) return Fail("cannot start gzip decoding");
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  z.avail_in = static_cast<uInt>(in.size());
  std::string out;
  char buf[64 * 1024];
  int rc = Z_OK;
  while (rc != Z_STREAM_END) {
    z.next_out = reinterpret_cast<Bytef*>(buf);
    z.avail_out = sizeof buf;
    rc = inflate(&z, Z_NO_FLUSH);
    if (rc != Z_OK && rc != Z_STREAM_END) {
      inflateEnd(&z);
      return Fail("the release data is not valid gzip");
    }
    out.append(buf, sizeof buf - z.avail_out);
    if (out.size() > kMaxRelease) {
      inflateEnd(&z);
      return Failf("the release data is larger than {} MiB once unpacked", kMaxRelease >> 20);
    }
    // All input is used, the buffer still has room and the end of the stream has not come: the
    // data was cut off. With a full buffer zlib may hold more output, so the loop goes round
    // again.
    if (rc == Z_OK && z.avail_in == 0 && z.avail_out != 0) {
      inflateEnd(&z);
      return Fail("the release data ends early");
    }
  }
  inflateEnd(&z);
  return out;
}

std::string NotATime(const char* field, const std::string& value) {
  // At most 64 bytes of the value are shown, so an overlong one in a record cannot fill the
  // message.
  std::string shown = value.size() > 64 ? value.substr(0, 64) + "..." : value;
  return fmt::format("{} \"{}\" is not a time", field, shown);
}

// Stricter than Text in index.cpp: a number reads as empty here, not as its digits. The contains
// test must come first, as operator[] on a const json may not be given a missing key.
std::string Str(const json& j, const char* key) {
  if (!j.is_object() || !j.contains(key) || !j[key].is_string()) return "";
  return j[key].get<std::string>();
}

// The member when it is an object, else an empty one: records are outside
// input, and a member of another type must not end the listing.
const json& Obj(const json& j, const char* key) {
  // Lives until the process ends, so the returned reference stays valid and calls can be chained,
  // as in Obj(Obj(j, "chart"), "metadata").
  static const json& empty = *new json(json::object());
  if (!j.is_object()) return empty;
  auto it = j.find(key);
  return it != j.end() && it->is_object() ? *it : empty;
}

// Whether the JSON text nests deeper than `limit`, found by counting brackets
// outside strings: before any parser holds a stack of that depth.
bool NestsDeeperThan(std::string_view text, int limit) {
  int depth = 0;
  bool in_string = false;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (in_string) {
      // The character after a backslash is skipped, so an escaped quote does not end the string.
      if (c == '\\') ++i;
      else if (c == '"') in_string = false;
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      // The count goes up before the comparison: with a limit of 500, the 500th open bracket
      // passes and the 501st is refused. Whether brackets match in kind is left to the parser.
      if (++depth > limit) return true;
    } else if (c == ']' || c == '}') {
      --depth;
    }
  }
  return false;
}

// The release JSON reduced to the members a listing reads, so a record full of
// other data (values, templates, manifests) costs little more than its text.
class Pruner {
 public:
  // Called by the parser for each event; false drops the key or container and what it holds. The
  // root object starts at depth 0 and its keys arrive at depth 1. For info.status the key "info"
  // sets keys_[0], the object starts at depth 1, and "status" arrives at depth 2 and sets
  // keys_[1], giving the path "info/status".
  bool operator()(int depth, json::parse_event_t event, json& parsed) {
    auto d = static_cast<size_t>(depth);
    switch (event) {
      case json::parse_event_t::object_start:
      case json::parse_event_t::array_start:
        // Events still arrive for the inside of a dropped container; this bound keeps the two
        // vectors small however deep it goes.
        if (d > kDeepestKept) return false;
        // Shrinks as well as grows, so nothing recorded for an earlier, deeper sibling remains.
        kinds_.resize(d + 1);
        kinds_[d] = event == json::parse_event_t::array_start;
        keys_.resize(d + 1);
        return depth == 0 || Kept(Path(d));
      case json::parse_event_t::key: {
        // The object holding this key is the container at depth - 1.
        if (d == 0 || d > kDeepestKept) return false;
        keys_.resize(d);
        keys_[d - 1] = parsed.get<std::string>();
        return Kept(Path(d));
      }
      default:
        // A plain value follows the decision made for its key or its list. Numbers or strings
        // inside dependencies are therefore kept, and the reader has to skip them.
        return true;
    }
  }

 private:
  static constexpr size_t kDeepestKept = 5;  // chart/metadata/dependencies/[]/name

  // The path of the value inside the first `n` open containers.
  std::string Path(size_t n) const {
    std::string p;
    for (size_t i = 0; i < n && i < kinds_.size(); ++i) {
      if (i) p += "/";
      p += kinds_[i] ? std::string("[]") : keys_[i];
    }
    return p;
  }
  static bool Kept(const std::string& path) {
    // Paths are compared whole, so each parent must be listed too: without "info", "info/status"
    // would be dropped along with its container. A member that DecodeReleaseData is to read needs
    // its path here, and kDeepestKept must cover its depth.
    static const char* const kKept[] = {"name",
                                        "namespace",
                                        "version",
                                        "info",
                                        "info/status",
                                        "info/last_deployed",
                                        "chart",
                                        "chart/metadata",
                                        "chart/metadata/name",
                                        "chart/metadata/version",
                                        "chart/metadata/dependencies",
                                        "chart/metadata/dependencies/[]",
                                        "chart/metadata/dependencies/[]/name",
                                        "chart/metadata/dependencies/[]/version"};
    for (const char* k : kKept)
      if (path == k) return true;
    return false;
  }

  std::vector<bool> kinds_;  // per open container: an array (else an object)
  // Per open container: the key read last in it, unused for an array.
  std::vector<std::string> keys_;
};

}  // namespace

Result<Release> DecodeReleaseData(const std::string& encoded) {
  auto raw = Base64Decode(encoded);
  if (!raw) return Fail("the release data is not base64");
  std::string body = std::move(*raw);
  // The gzip signature and its deflate method byte. JSON cannot begin with 0x1f, so a record
  // stored without compression falls through unchanged.
  if (body.size() >= 3 && static_cast<unsigned char>(body[0]) == 0x1f && static_cast<unsigned char>(body[1]) == 0x8b &&
      body[2] == 0x08)
    body = TRY(Gunzip(body));
  // Gunzip has already enforced this on what it unpacked; the test is for a body that was never
  // compressed.
  if (body.size() > kMaxRelease)
    return Failf("the release data is larger than {} MiB once unpacked", kMaxRelease >> 20);
  if (NestsDeeperThan(body, kMaxReleaseDepth))
    return Failf("the release data is nested more than {} levels deep", kMaxReleaseDepth);
  Pruner pruner;
  // With exceptions turned off, a syntax error yields a discarded value, which the object test
  // below refuses.
  json j = json::parse(body, std::ref(pruner), false);
  if (!j.is_object()) return Fail("the release data is not a JSON object");
  Release r;
  r.name = Str(j, "name");
  r.namespace_ = Str(j, "namespace");
  // In a record "version" is the revision number; the chart's version is under chart.metadata.
  // Anything but an integer leaves the revision at 0.
  if (j.contains("version") && j["version"].is_number_integer()) r.revision = j["version"].get<int>();
  const json& info = Obj(j, "info");
  r.status = Str(info, "status");
  r.last_deployed = Str(info, "last_deployed");
  if (!r.last_deployed.empty() && !ParseRfc3339(r.last_deployed))
    return Fail(NotATime("info.last_deployed", r.last_deployed));
  const json& meta = Obj(Obj(j, "chart"), "metadata");
  r.chart_name = Str(meta, "name");
  r.chart_version = Str(meta, "version");
  if (meta.is_object() && meta.contains("dependencies") && meta["dependencies"].is_array())
    for (const auto& d : meta["dependencies"])
      if (d.is_object()) r.dependencies.push_back({Str(d, "name"), Str(d, "version")});
  if (r.name.empty()) return Fail("the release data has no name");
  return r;
}

Result<Release> DecodeRecord(const json& object) {
  const json& meta = Obj(object, "metadata");
  std::string what = fmt::format("release record {}/{}", Str(meta, "namespace"), Str(meta, "name"));
  const json& data = Obj(object, "data");
  std::string encoded = Str(data, "release");
  if (encoded.empty()) return Failf("{}: no release data", what);
  // The Kubernetes API delivers a Secret's data in base64 on top of Helm's own encoding, and a
  // ConfigMap's as it is. Any other kind is read like a ConfigMap.
  if (Str(object, "kind") == "Secret") {
    auto once = Base64Decode(encoded);
    if (!once) return Failf("{}: the Secret data is not base64", what);
    encoded = std::move(*once);
  }
  auto r = DecodeReleaseData(encoded);
  if (!r) return FailWrap(what, r.error());
  if (r->namespace_.empty()) r->namespace_ = Str(meta, "namespace");
  return r;
}

// Takes name and namespace from the list entry and the rest from the metadata. Here "version" is
// the chart's version and "revision" the release's, unlike in a stored record.
Result<Release> ReleaseFromHelm(const json& listed, const json& metadata) {
  Release r;
  r.name = Str(listed, "name");
  r.namespace_ = Str(listed, "namespace");
  if (r.name.empty()) return Fail("helm listed a release without a name");
  if (!metadata.is_object()) return Failf("helm get metadata {} did not print a JSON object", r.name);
  if (metadata.contains("revision") && metadata["revision"].is_number_integer())
    r.revision = metadata["revision"].get<int>();
  r.status = Str(metadata, "status");
  if (r.status.empty()) r.status = Str(listed, "status");
  r.last_deployed = Str(metadata, "deployedAt");
  if (!r.last_deployed.empty() && !ParseRfc3339(r.last_deployed))
    return Failf("release {}: {}", r.name, NotATime("deployedAt", r.last_deployed));
  r.chart_name = Str(metadata, "chart");
  r.chart_version = Str(metadata, "version");
  if (metadata.contains("dependencies") && metadata["dependencies"].is_array())
    for (const auto& d : metadata["dependencies"])
      if (d.is_object()) r.dependencies.push_back({Str(d, "name"), Str(d, "version")});
  return r;
}

Result<std::string> StatusFromHelm(const std::string& text) {
  json j = json::parse(text, nullptr, false);
  if (!j.is_object()) return Fail("helm status did not print a JSON object");
  std::string status = Str(Obj(j, "info"), "status");
  if (status.empty()) return Fail("helm status printed no info.status");
  return status;
}

// Picks the newest revision first and filters by status afterwards. The other order would bring
// back a removed release: with revision 1 deployed and revision 2 uninstalled, it would list
// revision 1.
std::vector<Release> LatestDeployedOrFailed(std::vector<Release> releases) {
  std::map<std::pair<std::string, std::string>, Release> latest;
  for (auto& r : releases) {
    auto key = std::make_pair(r.namespace_, r.name);
    auto it = latest.find(key);
    // Of two records with the same revision the first one stays.
    if (it == latest.end() || it->second.revision < r.revision) latest[key] = std::move(r);
  }
  std::vector<Release> out;
  for (auto& [_, r] : latest)
    if (r.status == "deployed" || r.status == "failed") out.push_back(std::move(r));
  // The map yields namespace before name; the listing wants name first, with the namespace
  // deciding between equal names.
  std::stable_sort(out.begin(), out.end(), [](const Release& a, const Release& b) {
    return a.name != b.name ? a.name < b.name : a.namespace_ < b.namespace_;
  });
  return out;
}

Result<std::string> LocalTimeText(const std::string& t) {
  auto parsed = ParseRfc3339(t);
  if (!parsed) return Failf("invalid time \"{}\"", t);
  // The fraction stays text throughout, as the conversion through time_t carries whole seconds
  // only.
  std::string frac = parsed->fraction;
  time_t secs = std::chrono::system_clock::to_time_t(parsed->seconds);
  std::tm local{};
  if (!localtime_r(&secs, &local)) return Failf("invalid time \"{}\"", t);
  // Cut to nine digits before the zeros are trimmed, so zeros that the cut leaves at the end go
  // too.
  if (frac.size() > 9) frac.resize(9);
  while (!frac.empty() && frac.back() == '0') frac.pop_back();
  long off = local.tm_gmtoff;
  char sign = off < 0 ? '-' : '+';
  // The sign is taken off before dividing, so hours and minutes both come out positive: -12600
  // seconds gives 3 and 30, written as -0330.
  if (off < 0) off = -off;
  return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}{}{} {}{:02}{:02} {}", local.tm_year + 1900, local.tm_mon + 1,
                     local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec, frac.empty() ? "" : ".", frac, sign,
                     off / 3600, (off % 3600) / 60, local.tm_zone ? local.tm_zone : "");
}

}  // namespace lumadm::helm
