/*
 * Turns a repository's index text into version lists per chart, picks a release from them and
 * works out where its archive lies. ParseIndex decodes JSON or YAML into one json document and
 * reads it entry by entry; a fault in one chart is stored as that chart's message instead of
 * failing the whole index. NewestRelease depends on that: it looks at the stored messages first,
 * then walks a list ParseIndex has already sorted newest first. ResolveChartUrl needs no index and
 * works only on the two addresses it is given.
 */
#include "helm/index.h"

#include <algorithm>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "kube/encoding.h"
#include "util/strings.h"

namespace lumadm::helm {

using json = nlohmann::json;

namespace {

// A missing key and a value of another type both read as empty, so a caller that must tell them
// apart uses TextField.
std::string Text(const json& j, const char* key) {
  if (!j.contains(key)) return "";
  const json& v = j[key];
  if (v.is_string()) return v.get<std::string>();
  if (v.is_number()) return v.dump();
  return "";
}

const char* TypeName(const json& v) {
  switch (v.type()) {
    case json::value_t::object: return "a map";
    case json::value_t::array: return "a list";
    case json::value_t::string: return "a string";
    case json::value_t::boolean: return "true or false";
    case json::value_t::null: return "null";
    default: return "a number";
  }
}

// A field that must be text (a number reads as its digits); absent or null
// reads as empty.
Result<std::string> TextField(const json& entry, const char* key) {
  // Only a map, a list or a boolean gets past this test to the error; Text turns the rest into a
  // string.
  auto it = entry.find(key);
  if (it == entry.end() || it->is_null() || it->is_string() || it->is_number()) return Text(entry, key);
  return Failf("\"{}\" is {}, not a string", key, TypeName(*it));
}

Result<ChartEntry> ReadEntry(const json& v, const std::string& chart) {
  if (!v.is_object()) return Failf("it is {}, not a map", TypeName(v));
  // The braces fill ChartEntry in its declared order, with {} leaving urls empty. They are
  // evaluated left to right, so of several wrong fields the first one is reported.
  ChartEntry e{TRY(TextField(v, "name")), TRY(TextField(v, "version")), {}, TRY(TextField(v, "digest"))};
  if (auto urls = v.find("urls"); urls != v.end() && !urls->is_null()) {
    if (!urls->is_array()) return Failf("\"urls\" is {}, not a list", TypeName(*urls));
    for (const auto& u : *urls) {
      if (!u.is_string()) return Failf("\"urls\" holds {}, not a string", TypeName(u));
      // Empty strings are left out, so a list holding just "" counts as no URL and ParseIndex
      // drops the entry.
      if (!u.get<std::string>().empty()) e.urls.push_back(u.get<std::string>());
    }
  }
  if (e.name.empty()) e.name = chart;
  return e;
}

Result<json> Decode(const std::string& text) {
  // Checked before either parser sees the text. The shift turns bytes into MiB: 16u << 20 prints
  // as 16.
  if (text.size() > kMaxIndexSize) return Failf("the index is larger than {} MiB", kMaxIndexSize >> 20);
  std::string_view t = TrimSpace(text);
  // The first character after blanks decides the format. A text opening with "{" is held to JSON
  // and not tried again as YAML, so an unquoted {apiVersion: v1} is refused.
  if (!t.empty() && t.front() == '{') {
    json j = json::parse(t, nullptr, false);
    if (j.is_discarded()) return Fail("the index is not valid JSON");
    return j;
  }
  return kube::LoadYaml(text, "the index");
}

}  // namespace

Result<RepoIndex> ParseIndex(const std::string& text) {
  json doc = TRY(Decode(text));
  if (!doc.is_object() || Text(doc, "apiVersion").empty()) return Fail("the text is not a chart index (no apiVersion)");
  RepoIndex index;
  // An index without entries is a valid, empty one; only entries of another type are an error.
  if (!doc.contains("entries") || doc["entries"].is_null()) return index;
  if (!doc["entries"].is_object()) return Fail("the index's \"entries\" is not a map");
  for (const auto& [name, versions] : doc["entries"].items()) {
    // A chart with a null list lands in neither map, so NewestRelease reports it as not found.
    if (versions.is_null()) continue;
    if (!versions.is_array()) {
      index.malformed[name] = fmt::format("the index's entries of chart \"{}\" are {}, not a list", name,
                                          TypeName(versions));
      continue;
    }
    std::vector<ChartEntry> list;
    for (size_t i = 0; i < versions.size(); ++i) {
      auto e = ReadEntry(versions[i], name);
      if (!e) {
        index.malformed[name] =
            fmt::format("the index's entry {} of chart \"{}\" is malformed: {}", i + 1, name, e.error().message);
        // Reading stops at the first bad entry, whose number in the message counts from 1.
        break;
      }
      if (e->version.empty() || e->urls.empty()) continue;
      list.push_back(std::move(*e));
    }
    // Descending by version, with parsed versions ahead of the others. Two versions that do not
    // parse compare as equal, and the stable sort keeps them in the index's order.
    std::stable_sort(list.begin(), list.end(), [](const ChartEntry& a, const ChartEntry& b) {
      auto va = ParseVersion(a.version), vb = ParseVersion(b.version);
      if (va && vb) return Compare(*va, *vb) > 0;
      return va.has_value() && !vb.has_value();
    });
    // After a malformed entry the ones read before it are still stored, so a chart can be in both
    // maps. A lookup has to ask malformed first.
    index.entries[name] = std::move(list);
  }
  return index;
}

Result<ChartEntry> NewestRelease(const RepoIndex& index, const std::string& chart, const std::string& repo_url) {
  if (auto bad = index.malformed.find(chart); bad != index.malformed.end()) return Fail(bad->second);
  auto it = index.entries.find(chart);
  if (it != index.entries.end())
    for (const auto& e : it->second) {
      // The list runs newest first, so the first full release is the answer: with 1.16.0-beta.1
      // ahead of 1.15.0, the beta is passed over and 1.15.0 returned.
      auto v = ParseVersion(e.version);
      if (v && !v->IsPrerelease()) return e;
    }
  return Failf("chart \"{}\" not found in {} repository", chart, repo_url);
}

namespace {

struct Url {
  std::string scheme;     // without ":"
  std::string authority;  // without "//"; empty and has_authority false when absent
  bool has_authority = false;
  std::string path;
  std::string query;  // without "?"
  bool has_query = false;
  std::string fragment;
};

Url Split(const std::string& s) {
  Url u;
  std::string rest = s;
  // Fragment and query are cut off first, so a ":" or "/" inside them cannot be taken for the end
  // of a scheme or the start of a path.
  if (auto hash = rest.find('#'); hash != std::string::npos) {
    u.fragment = rest.substr(hash + 1);
    rest.resize(hash);
  }
  if (auto q = rest.find('?'); q != std::string::npos) {
    u.query = rest.substr(q + 1);
    u.has_query = true;
    rest.resize(q);
  }
  auto colon = rest.find(':');
  auto slash = rest.find('/');
  // A colon ends a scheme only before the first slash and after a leading letter; "a/b:c" stays a
  // path.
  if (colon != std::string::npos && colon > 0 && (slash == std::string::npos || colon < slash) &&
      std::isalpha(static_cast<unsigned char>(rest[0]))) {
    u.scheme = ToLower(rest.substr(0, colon));
    rest = rest.substr(colon + 1);
  }
  if (rest.rfind("//", 0) == 0) {
    u.has_authority = true;
    // The search starts behind the two slashes. In "//h.example/a" it finds index 11, so the
    // authority is the 9 characters from 2 and the path is "/a".
    auto end = rest.find('/', 2);
    u.authority = rest.substr(2, end == std::string::npos ? std::string::npos : end - 2);
    rest = end == std::string::npos ? "" : rest.substr(end);
  }
  u.path = rest;
  return u;
}

std::string RemoveDots(const std::string& path) {
  std::vector<std::string> out;
  // Qualified because the Split above, which cuts up addresses, hides the general one in this
  // namespace.
  auto parts = lumadm::Split(path, "/");
  for (size_t i = 0; i < parts.size(); ++i) {
    const std::string& p = parts[i];
    bool last = i + 1 == parts.size();
    if (p == ".") {
      if (last) out.push_back("");
    } else if (p == "..") {
      // The first segment is kept: in an absolute path it is the empty one before the leading
      // slash, so "/../x" gives "/x".
      if (out.size() > 1) out.pop_back();
      // The empty segment keeps a trailing slash: "/a/b/.." becomes "/a/".
      if (last) out.push_back("");
    } else {
      out.push_back(p);
    }
  }
  std::string r;
  for (size_t i = 0; i < out.size(); ++i) r += (i ? "/" : "") + out[i];
  return r;
}

std::string Join(const Url& u) {
  std::string s;
  if (!u.scheme.empty()) s += u.scheme + ":";
  if (u.has_authority) s += "//" + u.authority;
  s += u.path;
  if (u.has_query) s += "?" + u.query;
  if (!u.fragment.empty()) s += "#" + u.fragment;
  return s;
}

}  // namespace

Result<std::string> ResolveChartUrl(const std::string& repo_url, const std::string& ref) {
  if (ref.empty()) return Fail("the chart's URL is empty");
  Url r = Split(ref);
  // Returned as written: no dot segments are removed and the repository's query is not added.
  if (!r.scheme.empty()) return ref;  // already absolute
  Url base = Split(repo_url);
  // The repository address names a folder, whether or not it ends in "/".
  if (base.path.empty() || base.path.back() != '/') base.path += "/";
  Url out;
  out.scheme = base.scheme;
  if (r.has_authority) {
    out.has_authority = true;
    out.authority = r.authority;
    out.path = RemoveDots(r.path);
  } else {
    out.has_authority = base.has_authority;
    out.authority = base.authority;
    if (!r.path.empty() && r.path[0] == '/') out.path = RemoveDots(r.path);
    else out.path = RemoveDots(base.path + r.path);
  }
  out.query = base.query;
  out.has_query = base.has_query;
  return Join(out);
}

}  // namespace lumadm::helm
