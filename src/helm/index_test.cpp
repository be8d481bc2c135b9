#include "helm/index.h"

#include <gtest/gtest.h>

namespace lumadm::helm {
namespace {

constexpr const char* kIndex = R"(apiVersion: v1
entries:
  cert-manager:
  - name: cert-manager
    version: v1.15.0
    urls: [charts/cert-manager-v1.15.0.tgz]
    digest: aaa
  - name: cert-manager
    version: v1.16.0-beta.1
    urls: [charts/cert-manager-v1.16.0-beta.1.tgz]
  - name: cert-manager
    version: nightly
    urls: [charts/nightly.tgz]
  - name: cert-manager
    version: v1.9.2
    urls: [https://mirror.example/cm-1.9.2.tgz]
  - name: cert-manager
    version: v1.99.0
    urls: []
  only-pre:
  - version: 0.2.0-rc.1
    urls: [x.tgz]
generated: "2024-01-01T00:00:00Z"
)";

TEST(Index, PicksTheNewestReleaseAndSkipsPreReleasesAndBrokenEntries) {
  auto index = ParseIndex(kIndex);
  ASSERT_TRUE(index) << index.error().message;
  const auto& cm = index->entries.at("cert-manager");
  ASSERT_EQ(cm.size(), 4u);  // the entry without URLs is dropped
  EXPECT_EQ(cm[0].version, "v1.16.0-beta.1");
  EXPECT_EQ(cm[3].version, "nightly");  // unparseable versions sort last
  auto e = NewestRelease(*index, "cert-manager", "https://charts.example");
  ASSERT_TRUE(e);
  EXPECT_EQ(e->version, "v1.15.0");
  EXPECT_EQ(e->digest, "aaa");
  auto none = NewestRelease(*index, "only-pre", "https://charts.example");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message, "chart \"only-pre\" not found in https://charts.example repository");
  EXPECT_FALSE(NewestRelease(*index, "absent", "x"));
}

TEST(Index, ReadsJsonAndRefusesWhatIsNoIndex) {
  auto j = ParseIndex(R"({"apiVersion":"v1","entries":{"a":[{"version":"1.0.0","urls":["a-1.0.0.tgz"],"digest":"d"}]}})");
  ASSERT_TRUE(j) << j.error().message;
  EXPECT_EQ(j->entries.at("a").at(0).name, "a");
  EXPECT_TRUE(ParseIndex("apiVersion: v1\n")->entries.empty());
  for (const char* bad : {"", "<html>not found</html>", "entries: {}\n", "apiVersion: v1\nentries: [1]\n",
                          "{\"apiVersion\":", "a: [b"})
    EXPECT_FALSE(ParseIndex(bad)) << bad;
}

TEST(Index, ResolvesChartUrlsAgainstTheRepository) {
  struct Case {
    const char *repo, *ref, *want;
  } cases[] = {
      {"https://charts.jetstack.io", "charts/cert-manager-v1.15.0.tgz",
       "https://charts.jetstack.io/charts/cert-manager-v1.15.0.tgz"},
      {"https://h.example/stable/", "k8ssandra-operator-1.2.0.tgz", "https://h.example/stable/k8ssandra-operator-1.2.0.tgz"},
      {"https://h.example/stable", "k8ssandra-operator-1.2.0.tgz", "https://h.example/stable/k8ssandra-operator-1.2.0.tgz"},
      {"https://h.example/a/b", "../c/x.tgz", "https://h.example/a/c/x.tgz"},
      {"https://h.example/a", "/root/x.tgz", "https://h.example/root/x.tgz"},
      {"https://h.example/a?token=t", "x.tgz", "https://h.example/a/x.tgz?token=t"},
      {"https://h.example/a", "https://other.example/x.tgz", "https://other.example/x.tgz"},
      {"https://h.example/a", "//cdn.example/x.tgz", "https://cdn.example/x.tgz"},
      {"file:///srv/charts", "x.tgz", "file:///srv/charts/x.tgz"},
      {"/srv/charts", "sub/x.tgz", "/srv/charts/sub/x.tgz"},
  };
  for (const auto& c : cases) {
    auto r = ResolveChartUrl(c.repo, c.ref);
    ASSERT_TRUE(r) << c.repo << " " << c.ref;
    EXPECT_EQ(*r, c.want) << c.repo << " + " << c.ref;
  }
}

}  // namespace
}  // namespace lumadm::helm
