/*
 * Exercises chart download and its settings without a real repository. RepoTest builds a small
 * chart folder on disk and passes a Fetcher that fails, so success there proves that only local
 * reads took place. The RepoDownload tests use http addresses instead, one with a scripted Fetcher
 * that records its calls and one with a real socket on the loopback interface. The settings test
 * changes process-wide environment variables and unsets them at its end.
 */
#include "helm/repo.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <fmt/format.h>

#include "helm/tools.h"

namespace lumadm::helm {
namespace {

namespace fs = std::filesystem;

// Gives each test its own repository folder holding two archives; a test calls Index before it
// downloads, because SetUp writes no index.yaml.
class RepoTest : public ::testing::Test {
 protected:
  // The two archives differ in content, so their digests differ and reading back the bytes shows
  // which one was chosen.
  void SetUp() override {
    auto d = util::TempDir::Make("lumadm-repo-test-");
    ASSERT_TRUE(d);
    root_ = std::make_unique<util::TempDir>(std::move(*d));
    Write("charts/demo-1.0.0.tgz", "archive one");
    Write("charts/demo-1.1.0.tgz", "archive two");
  }
  // The stream is a temporary, closed at the end of its statement, so the content is on disk when
  // Write returns.
  void Write(const std::string& rel, const std::string& content) {
    fs::path p = fs::path(root_->path()) / rel;
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << content;
  }
  // Only the digest of 1.1.0 varies between tests. The 1.2.0-rc.1 entry has the highest number but
  // names an archive that SetUp never writes, so choosing a pre-release by mistake would fail the
  // download.
  void Index(const std::string& digest_of_newest) {
    Write("index.yaml", fmt::format(R"(apiVersion: v1
entries:
  demo:
  - {{name: demo, version: 1.0.0, urls: [charts/demo-1.0.0.tgz], digest: {}}}
  - {{name: demo, version: 1.1.0, urls: [charts/demo-1.1.0.tgz], digest: {}}}
  - {{name: demo, version: 1.2.0-rc.1, urls: [charts/missing.tgz], digest: x}}
)",
                                    Sha256Hex("archive one"), digest_of_newest));
  }
  // Returns an error that names the URL, which lets a test see that an http address reached the
  // Fetcher.
  static Result<std::string> NoHttp(const std::string& url, const std::function<void(size_t, size_t)>&) {
    return Failf("no network in this test: {}", url);
  }
  // Held by pointer because the folder is created in SetUp, after construction; its release at the
  // end of the test removes the files.
  std::unique_ptr<util::TempDir> root_;
};

TEST_F(RepoTest, DownloadsTheNewestReleaseIntoAPrivateFolderRemovedAfterwards) {
  Index(Sha256Hex("archive two"));
  std::string dir;
  // The same folder is given once as a plain path and once as a file URL with a trailing slash,
  // covering both branches of LocalPath and both endings in IndexUrl.
  for (const std::string& url : {root_->path(), "file://" + root_->path() + "/"}) {
    auto c = DownloadChart({"k8ssandra", url, false}, "demo", NoHttp);
    ASSERT_TRUE(c) << url << ": " << c.error().message;
    EXPECT_EQ(c->entry.version, "1.1.0");
    EXPECT_EQ(fs::path(c->path).filename(), "demo-1.1.0.tgz");
    std::ifstream in(c->path);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "archive two");
    struct stat st {};
    ASSERT_EQ(stat(c->dir.path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    dir = c->dir.path();
  }
  // The last result went out of scope with the loop body, so its folder must be gone by now.
  EXPECT_FALSE(fs::exists(dir));
}

TEST_F(RepoTest, ATamperedArchiveIsRefusedUnlessTheRepositorySkipsTheCheck) {
  // Sixty-four characters give the false digest the right length, so the refusal comes from the
  // comparison and not from a missing digest.
  std::string stale(64, 'a');
  Index(stale);
  auto c = DownloadChart({"k8ssandra", root_->path(), false}, "demo", NoHttp);
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().message, fmt::format("the archive of demo 1.1.0 does not match the repository index: its sha256 "
                                           "is {}, the index says {}",
                                           Sha256Hex("archive two"), stale));
  // The same wrong index is accepted once skip_digest is true, which shows that the flag alone
  // makes the difference.
  EXPECT_TRUE(DownloadChart({"k8ssandra", root_->path(), true}, "demo", NoHttp));
}

TEST_F(RepoTest, UnreachableOrBrokenRepositoriesAreClearErrors) {
  Index(Sha256Hex("archive two"));
  // Each row stops at a different stage: a missing local index, a failing Fetcher, an unsupported
  // scheme, and an index that is read but lacks the chart.
  struct Case {
    std::string url, chart, want;
  } cases[] = {
      {root_->path() + "/nowhere", "demo", "is not a valid chart repository or cannot be reached"},
      {"https://charts.example", "demo", "no network in this test"},
      {"ftp://charts.example", "demo", "only http, https and file addresses are supported"},
      {root_->path(), "other", "chart \"other\" not found in"},
  };
  for (const auto& c : cases) {
    auto r = DownloadChart({"jetstack", c.url, false}, c.chart, NoHttp);
    ASSERT_FALSE(r) << c.url;
    EXPECT_NE(r.error().message.find(c.want), std::string::npos) << r.error().message;
  }
}

// An index served over http may name archives only over http(s): a file: URL
// would make lumadm read (and report the digest of) a local file.
TEST(RepoDownload, ARemoteIndexCannotNameLocalFiles) {
  // An empty `want` marks a row that must succeed; otherwise it is text the error must contain.
  struct Case {
    std::string url, want;
  } cases[] = {
      {"file:///proc/self/environ", "names \"file:///proc/self/environ\" as the archive of demo 1.0.0: a remote "
                                    "repository's archives must be http or https addresses"},
      {"FILE:/etc/passwd", "names \"FILE:/etc/passwd\" as the archive"},
      {"/charts/demo-1.0.0.tgz", ""},  // relative: on the repository's server
      {"https://cdn.example/demo-1.0.0.tgz", ""},
  };
  for (const auto& c : cases) {
    std::vector<std::string> fetched;
    // The first request gets an index naming the row's archive, and any other URL gets bytes that
    // match its digest, so a refusal cannot come from the digest comparison.
    Fetcher fetch = [&](const std::string& url, const std::function<void(size_t, size_t)>&) -> Result<std::string> {
      fetched.push_back(url);
      if (url == "https://charts.example/repo/index.yaml")
        return fmt::format("apiVersion: v1\nentries:\n  demo:\n  - {{version: 1.0.0, urls: ['{}'], digest: {}}}\n",
                           c.url, Sha256Hex("archive"));
      return std::string("archive");
    };
    auto r = DownloadChart({"jetstack", "https://charts.example/repo", false}, "demo", fetch);
    if (c.want.empty()) {
      ASSERT_TRUE(r) << c.url << ": " << r.error().message;
      // Two requests are the index and the archive.
      EXPECT_EQ(fetched.size(), 2u) << c.url;
      continue;
    }
    ASSERT_FALSE(r) << c.url;
    EXPECT_NE(r.error().message.find(c.want), std::string::npos) << r.error().message;
    // One request means the refusal came after the index was read and before any attempt to get
    // the archive.
    EXPECT_EQ(fetched.size(), 1u) << c.url;
  }
}

// A repository whose server takes the connection and never answers: the
// kernel completes the handshake for a listening socket nobody accepts on.
TEST(RepoDownload, ASilentRepositoryEndsAtTheTimeLimit) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(listen(fd, 8), 0);
  socklen_t len = sizeof addr;
  // Binding to port 0 lets the kernel choose a free port, so it has to be read back before the URL
  // can be built.
  ASSERT_EQ(getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  std::string url = fmt::format("http://127.0.0.1:{}", ntohs(addr.sin_port));

  auto r = DownloadChart({"k8ssandra", url, false}, "demo", HttpFetcher(std::chrono::seconds(1)));
  close(fd);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message.find(url), std::string::npos) << r.error().message;
  // The first letter is left out so that both "Timed out" and "timed out" match.
  EXPECT_NE(r.error().message.find("imed out"), std::string::npos) << r.error().message;
}

TEST(RepoSettings, AddressesAndTheDigestSkipComeFromTheEnvironment) {
  // Values inherited from the shell running the tests would hide the defaults, so they are cleared
  // first.
  unsetenv("LUMADM_JETSTACK_REPO");
  unsetenv("LUMADM_SKIP_DIGEST_CHECK");
  EXPECT_EQ(RepositoryFromEnv("jetstack")->url, "https://charts.jetstack.io");
  EXPECT_FALSE(RepositoryFromEnv("jetstack")->skip_digest);
  setenv("LUMADM_K8SSANDRA_REPO", "file:///srv/charts", 1);
  setenv("LUMADM_SKIP_DIGEST_CHECK", "k8ssandra", 1);
  EXPECT_EQ(RepositoryFromEnv("k8ssandra")->url, "file:///srv/charts");
  EXPECT_TRUE(RepositoryFromEnv("k8ssandra")->skip_digest);
  // The skip list names k8ssandra alone, so jetstack must keep its check.
  EXPECT_FALSE(RepositoryFromEnv("jetstack")->skip_digest);
  // There is no wildcard: "all" is refused as an unknown repository name.
  setenv("LUMADM_SKIP_DIGEST_CHECK", "all", 1);
  auto r = RepositoryFromEnv("jetstack");
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message.find("LUMADM_SKIP_DIGEST_CHECK names \"all\""), std::string::npos);
  unsetenv("LUMADM_K8SSANDRA_REPO");
  unsetenv("LUMADM_SKIP_DIGEST_CHECK");
}

}  // namespace
}  // namespace lumadm::helm
