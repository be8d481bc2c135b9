/*
 * Downloads a chart archive and decides whether it may be used. DownloadChart turns the repository
 * address into an index address, reads the index, picks an entry, fetches its first archive URL
 * and compares digests, and only then writes the bytes to a temporary folder that the result owns.
 * Both reads go through Get, which sends http and https addresses to the caller's Fetcher and
 * treats the rest as local paths. RepositoryFromEnv builds the Repository that steers this,
 * including whether digests are compared.
 */
#include "helm/repo.h"

#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <fmt/format.h>

#include "util/strings.h"

namespace lumadm::helm {

namespace fs = std::filesystem;

namespace {

// Bounds what a repository can make us hold in memory or write to disk.
constexpr size_t kMaxFile = 64u << 20;

bool IsHttp(const std::string& url) {
  std::string l = ToLower(url.substr(0, 8));
  return l.rfind("http://", 0) == 0 || l.rfind("https://", 0) == 0;
}

// Incomplete escapes stay as written: "a%20b" becomes "a b", while "100%" and "%zz" pass
// unchanged. The two digit tests also keep std::stoi from throwing.
std::string PercentDecode(const std::string& s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size() && std::isxdigit(static_cast<unsigned char>(s[i + 1])) &&
        std::isxdigit(static_cast<unsigned char>(s[i + 2]))) {
      out += static_cast<char>(std::stoi(s.substr(i + 1, 2), nullptr, 16));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

// A local path for a file:// URL or a plain path; nothing for other schemes.
Result<std::string> LocalPath(const std::string& url) {
  if (ToLower(url.substr(0, 7)) == "file://") {
    std::string rest = url.substr(7);
    // After the scheme, "localhost/srv/a%20b" splits into the host "localhost" and the path
    // "/srv/a b". Without a slash the whole rest is the host and the path is the root.
    auto slash = rest.find('/');
    std::string host = rest.substr(0, slash);
    if (!host.empty() && host != "localhost") return Failf("{}: a file URL must name a local path", url);
    std::string path = slash == std::string::npos ? "/" : rest.substr(slash);
    // The query is cut before decoding, so %3F or %23 in a file name still ends up as a literal
    // character of the path.
    if (auto q = path.find_first_of("?#"); q != std::string::npos) path.resize(q);
    return PercentDecode(path);
  }
  if (url.find("://") != std::string::npos) return Failf("{}: only http, https and file addresses are supported", url);
  return url;
}

Result<std::string> ReadLocal(const std::string& path) {
  std::error_code ec;
  auto size = fs::file_size(path, ec);
  if (ec) return Failf("cannot read {}: {}", path, ec.message());
  // The size is tested before the content is read, so an oversized file is refused without loading
  // it.
  if (size > kMaxFile) return Failf("{} is larger than 64 MiB", path);
  std::ifstream in(path, std::ios::binary);
  if (!in) return Failf("cannot read {}", path);
  std::stringstream ss;
  ss << in.rdbuf();
  if (in.bad()) return Failf("cannot read {}", path);
  return ss.str();
}

Result<std::string> Get(const std::string& url, const Fetcher& fetch, const std::function<void(size_t, size_t)>& progress) {
  if (IsHttp(url)) {
    // Calling an empty std::function throws, so a missing callback is replaced by one that does
    // nothing.
    auto body = TRY(fetch(url, progress ? progress : [](size_t, size_t) {}));
    if (body.size() > kMaxFile) return Failf("{} is larger than 64 MiB", url);
    return body;
  }
  return ReadLocal(TRY(LocalPath(url)));
}

// The query must stay behind the file name: an address ending in "/stable?t=1" becomes
// "/stable/index.yaml?t=1". In a plain folder path '?' is an ordinary character and is left alone.
std::string IndexUrl(const std::string& repo) {
  std::string base = repo;
  std::string query;
  if (IsHttp(base) || ToLower(base.substr(0, 7)) == "file://")
    if (auto q = base.find('?'); q != std::string::npos) {
      query = base.substr(q);
      base.resize(q);
    }
  if (base.empty() || base.back() != '/') base += "/";
  return base + "index.yaml" + query;
}

// The archive's file name from its URL, reduced to safe characters.
std::string ArchiveName(const std::string& url, const ChartEntry& e) {
  std::string path = url.substr(0, url.find_first_of("?#"));
  // Without a slash find_last_of gives npos, and npos + 1 wraps to 0, which keeps the whole text.
  std::string last = path.substr(path.find_last_of('/') + 1);
  std::string safe;
  for (char c : last)
    if (std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '-' || c == '_' || c == '+') safe += c;
  // A leading dot would give a hidden file or "..", so such names fall back to one like
  // "demo-1.1.0.tgz".
  if (safe.empty() || safe[0] == '.') safe = e.name + "-" + e.version + ".tgz";
  return safe;
}

}  // namespace

std::string Sha256Hex(const std::string& data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(data.data(), data.size(), md, &n, EVP_sha256(), nullptr);
  std::string out;
  // Two lowercase digits per byte make 64 for SHA-256; DownloadChart lowers the index's digest
  // before comparing.
  for (unsigned int i = 0; i < n; ++i) out += fmt::format("{:02x}", md[i]);
  return out;
}

Result<DownloadedChart> DownloadChart(const Repository& repo, const std::string& chart, const Fetcher& fetch,
                                      const std::function<void(size_t, size_t)>& progress) {
  std::string index_url = IndexUrl(repo.url);
  // The index is fetched without progress, so the caller's callback reports archive bytes only.
  auto text = Get(index_url, fetch, {});
  if (!text)
    return Failf("looks like \"{}\" is not a valid chart repository or cannot be reached: {}", repo.url,
                 text.error().message);
  auto index = ParseIndex(*text);
  if (!index) return FailWrap(fmt::format("cannot read the index of chart repository \"{}\"", repo.url), index.error());
  ChartEntry entry = TRY(NewestRelease(*index, chart, repo.url));
  std::string url = TRY(ResolveChartUrl(repo.url, entry.urls.front()));
  // An index fetched from a server must not make lumadm read local files;
  // only a repository that is itself a local folder may name them.
  if (IsHttp(repo.url) && !IsHttp(url))
    return Failf("the index of {} names \"{}\" as the archive of {} {}: a remote repository's archives must be http "
                 "or https addresses",
                 repo.url, url, chart, entry.version);
  auto data = Get(url, fetch, progress);
  if (!data) return FailWrap(fmt::format("cannot download {} {}", chart, entry.version), data.error());
  if (!repo.skip_digest) {
    std::string want = ToLower(entry.digest);
    // The digest may carry its algorithm as a prefix of 7 characters; Sha256Hex returns bare
    // digits.
    if (want.rfind("sha256:", 0) == 0) want = want.substr(7);
    if (want.empty())
      return Failf("the index of {} gives no digest for {} {}, so the archive cannot be checked", repo.url, chart,
                   entry.version);
    std::string got = Sha256Hex(*data);
    if (got != want)
      return Failf("the archive of {} {} does not match the repository index: its sha256 is {}, the index says {}",
                   chart, entry.version, got, want);
  }
  // The folder is made after the digest comparison, so a mismatch leaves nothing on disk.
  util::TempDir dir = TRY(util::TempDir::Make("lumadm-chart-"));
  std::string path = dir.path() + "/" + ArchiveName(url, entry);
  {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(data->data(), static_cast<std::streamsize>(data->size()));
    // Buffered data may fail only when written out, so flush comes before the test. The block then
    // closes the file before the path is handed on.
    out.flush();
    if (!out) return Failf("cannot write {}", path);
  }
  ::chmod(path.c_str(), 0600);
  return DownloadedChart{std::move(dir), path, std::move(entry)};
}

Result<Repository> RepositoryFromEnv(const std::string& name) {
  std::string env, fallback;
  if (name == "jetstack") {
    env = "LUMADM_JETSTACK_REPO";
    fallback = "https://charts.jetstack.io";
  } else if (name == "k8ssandra") {
    env = "LUMADM_K8SSANDRA_REPO";
    fallback = "https://helm.k8ssandra.io/stable";
  } else {
    return Failf("unknown chart repository \"{}\"", name);
  }
  const char* v = std::getenv(env.c_str());
  // A variable set to the empty string counts as unset and gives the default address.
  Repository r{name, v && *v ? std::string(TrimSpace(v)) : fallback, false};
  if (const char* skip = std::getenv("LUMADM_SKIP_DIGEST_CHECK"); skip && *skip) {
    // Names are checked even when they concern the other repository, so a misspelt entry is an
    // error rather than a setting without effect. Blank entries, as in "jetstack,,k8ssandra", are
    // ignored.
    for (const auto& part : Split(skip, ",")) {
      std::string p(TrimSpace(part));
      if (p.empty()) continue;
      if (p != "jetstack" && p != "k8ssandra")
        return Failf("LUMADM_SKIP_DIGEST_CHECK names \"{}\": it takes repository names, jetstack and k8ssandra", p);
      if (p == name) r.skip_digest = true;
    }
  }
  return r;
}

}  // namespace lumadm::helm
