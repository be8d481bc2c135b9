#include "helm/index.h"

#include <algorithm>

#include <nlohmann/json.hpp>
#include <yaml-cpp/yaml.h>

#include "kube/encoding.h"
#include "util/strings.h"

namespace lumadm::helm {

using json = nlohmann::json;

namespace {

std::string Text(const json& j, const char* key) {
  if (!j.contains(key)) return "";
  const json& v = j[key];
  if (v.is_string()) return v.get<std::string>();
  if (v.is_number()) return v.dump();
  return "";
}

Result<json> Decode(const std::string& text) {
  std::string_view t = TrimSpace(text);
  if (!t.empty() && t.front() == '{') {
    json j = json::parse(t, nullptr, false);
    if (j.is_discarded()) return Fail("the index is not valid JSON");
    return j;
  }
  try {
    return kube::YamlToJson(YAML::Load(text));
  } catch (const YAML::Exception& e) {
    return Failf("the index is not valid YAML: {}", e.what());
  }
}

}  // namespace

Result<RepoIndex> ParseIndex(const std::string& text) {
  json doc = TRY(Decode(text));
  if (!doc.is_object() || Text(doc, "apiVersion").empty()) return Fail("the text is not a chart index (no apiVersion)");
  RepoIndex index;
  if (!doc.contains("entries") || doc["entries"].is_null()) return index;
  if (!doc["entries"].is_object()) return Fail("the index's \"entries\" is not a map");
  for (const auto& [name, versions] : doc["entries"].items()) {
    if (!versions.is_array()) continue;
    std::vector<ChartEntry> list;
    for (const auto& v : versions) {
      if (!v.is_object()) continue;
      ChartEntry e{Text(v, "name"), Text(v, "version"), {}, Text(v, "digest")};
      if (v.contains("urls") && v["urls"].is_array())
        for (const auto& u : v["urls"])
          if (u.is_string() && !u.get<std::string>().empty()) e.urls.push_back(u.get<std::string>());
      if (e.name.empty()) e.name = name;
      if (e.version.empty() || e.urls.empty()) continue;
      list.push_back(std::move(e));
    }
    std::stable_sort(list.begin(), list.end(), [](const ChartEntry& a, const ChartEntry& b) {
      auto va = ParseVersion(a.version), vb = ParseVersion(b.version);
      if (va && vb) return Compare(*va, *vb) > 0;
      return va.has_value() && !vb.has_value();
    });
    index.entries[name] = std::move(list);
  }
  return index;
}

Result<ChartEntry> NewestRelease(const RepoIndex& index, const std::string& chart, const std::string& repo_url) {
  auto it = index.entries.find(chart);
  if (it != index.entries.end())
    for (const auto& e : it->second) {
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
  if (colon != std::string::npos && colon > 0 && (slash == std::string::npos || colon < slash) &&
      std::isalpha(static_cast<unsigned char>(rest[0]))) {
    u.scheme = ToLower(rest.substr(0, colon));
    rest = rest.substr(colon + 1);
  }
  if (rest.rfind("//", 0) == 0) {
    u.has_authority = true;
    auto end = rest.find('/', 2);
    u.authority = rest.substr(2, end == std::string::npos ? std::string::npos : end - 2);
    rest = end == std::string::npos ? "" : rest.substr(end);
  }
  u.path = rest;
  return u;
}

std::string RemoveDots(const std::string& path) {
  std::vector<std::string> out;
  auto parts = lumadm::Split(path, "/");
  for (size_t i = 0; i < parts.size(); ++i) {
    const std::string& p = parts[i];
    bool last = i + 1 == parts.size();
    if (p == ".") {
      if (last) out.push_back("");
    } else if (p == "..") {
      if (out.size() > 1) out.pop_back();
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
