/*
 * Feeds index texts to ParseIndex and checks what NewestRelease and ResolveChartUrl make of them.
 * The parsing tests cover the order of versions, the two input formats, the messages for malformed
 * charts and the bounds on size, depth and number of values. Error texts are mostly compared
 * whole, so rewording a message in the code means changing it here too. The address test is a
 * plain table of repository, reference and result.
 */
#include "helm/index.h"

#include <gtest/gtest.h>

namespace lumadm::helm {
namespace {

// The entries are out of order on purpose. By number v1.99.0 would win, but it has no URL;
// v1.16.0-beta.1 is a pre-release and "nightly" is no version. That leaves v1.15.0, which must
// beat v1.9.2 by number, since as text "1.9" sorts after "1.15".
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
  // A chart with nothing but pre-releases gives the same "not found" message as a chart that is
  // absent.
  auto none = NewestRelease(*index, "only-pre", "https://charts.example");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message, "chart \"only-pre\" not found in https://charts.example repository");
  EXPECT_FALSE(NewestRelease(*index, "absent", "x"));
}

TEST(Index, ReadsJsonAndRefusesWhatIsNoIndex) {
  // The entry has no name of its own, so the "a" checked below comes from the key in entries.
  auto j = ParseIndex(R"({"apiVersion":"v1","entries":{"a":[{"version":"1.0.0","urls":["a-1.0.0.tgz"],"digest":"d"}]}})");
  ASSERT_TRUE(j) << j.error().message;
  EXPECT_EQ(j->entries.at("a").at(0).name, "a");
  EXPECT_TRUE(ParseIndex("apiVersion: v1\n")->entries.empty());
  // In turn: empty text, a web page, no apiVersion, entries as a list, JSON cut short and YAML cut
  // short.
  for (const char* bad : {"", "<html>not found</html>", "entries: {}\n", "apiVersion: v1\nentries: [1]\n",
                          "{\"apiVersion\":", "a: [b"})
    EXPECT_FALSE(ParseIndex(bad)) << bad;
}

// A wrongly typed entry is named, not passed over as if the chart were absent;
// another chart's entries are not held against this one.
TEST(Index, NamesAMalformedEntryOfTheChart) {
  // Each entries text is the YAML for the chart "demo", indented to sit under "entries:"; want is
  // the whole message NewestRelease must return for it.
  struct Case {
    std::string name, entries, want;
  } cases[] = {
      {"version a map", "  demo:\n  - {version: {major: 1}, urls: [d.tgz]}\n",
       "the index's entry 1 of chart \"demo\" is malformed: \"version\" is a map, not a string"},
      {"urls a string", "  demo:\n  - {version: 1.0.0, urls: [d.tgz]}\n  - {version: 1.1.0, urls: d.tgz}\n",
       "the index's entry 2 of chart \"demo\" is malformed: \"urls\" is a string, not a list"},
      {"urls holding a map", "  demo:\n  - {version: 1.0.0, urls: [{href: d.tgz}]}\n",
       "the index's entry 1 of chart \"demo\" is malformed: \"urls\" holds a map, not a string"},
      {"digest a list", "  demo:\n  - {version: 1.0.0, urls: [d.tgz], digest: [a]}\n",
       "the index's entry 1 of chart \"demo\" is malformed: \"digest\" is a list, not a string"},
      {"entry a string", "  demo:\n  - demo-1.0.0\n",
       "the index's entry 1 of chart \"demo\" is malformed: it is a string, not a map"},
      {"entries a map", "  demo: {version: 1.0.0}\n", "the index's entries of chart \"demo\" are a map, not a list"},
  };
  for (const auto& c : cases) {
    // The chart "other" is malformed in each case as well. The index must still parse, and the
    // message must speak of "demo" alone.
    auto index = ParseIndex("apiVersion: v1\nentries:\n" + c.entries +
                            "  other:\n  - {version: 2.0.0, urls: [o.tgz]}\n  - {version: [2], urls: o.tgz}\n");
    ASSERT_TRUE(index) << c.name << ": " << index.error().message;
    auto e = NewestRelease(*index, "demo", "https://charts.example");
    ASSERT_FALSE(e) << c.name;
    EXPECT_EQ(e.error().message, c.want) << c.name;
  }
  // The other way round: "demo" is sound, its null digest reading as empty, and the wrong shape of
  // "other" must not stop it from being chosen.
  auto fine = ParseIndex("apiVersion: v1\nentries:\n  demo:\n  - {version: 1.0.0, urls: [d.tgz], digest: null}\n"
                         "  other: {version: [2]}\n");
  ASSERT_TRUE(fine) << fine.error().message;
  EXPECT_TRUE(NewestRelease(*fine, "demo", "https://charts.example"));
}

// Under 1 KB of aliases, nested 9 deep with 10 each, stands for a billion
// values: refused within the reader's budget instead of expanded.
TEST(Index, RefusesAnAliasBombAndAnOversizedText) {
  std::string bomb = "apiVersion: v1\nentries: {}\nbomb:\n  l0: &l0 [x,x,x,x,x,x,x,x,x,x]\n";
  // Each level is a list of ten aliases to the level before. l0 holds 10 values, l1 stands for
  // 100, and l8 for 10^9.
  for (int level = 1; level < 9; ++level) {
    std::string refs;
    for (int i = 0; i < 10; ++i) refs += (i ? ",*l" : "*l") + std::to_string(level - 1);
    bomb += "  l" + std::to_string(level) + ": &l" + std::to_string(level) + " [" + refs + "]\n";
  }
  // Keeps the text far below the size limit, so the refusal can only come from counting what the
  // aliases expand to.
  ASSERT_LT(bomb.size(), 1024u);
  auto r = ParseIndex(bomb);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "the index expands to more than 200000 values (excessive aliasing)");

  // 600 open brackets against a bound of 500, on the third line of the text, which is the line the
  // message names.
  std::string deep = "apiVersion: v1\nentries: {}\nx: " + std::string(600, '[') + std::string(600, ']') + "\n";
  r = ParseIndex(deep);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "the index is not valid YAML: yaml: line 3: nested too deeply (500 levels)");

  // As many values written out plainly: counted before yaml-cpp builds them.
  std::string flat = "apiVersion: v1\nentries: {}\nx: [x";
  // 250001 values with the leading x, over the bound of 200000 without one alias; the message says
  // "holds" here, not "expands to".
  for (int i = 0; i < 250000; ++i) flat += ",x";
  r = ParseIndex(flat + "]\n");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "the index holds more than 200000 values");

  // The bulk is a single YAML comment, so the document itself is tiny and nothing but the length
  // of the text can be the cause.
  std::string big = "apiVersion: v1\nentries: {}\n# " + std::string(kMaxIndexSize, 'x') + "\n";
  r = ParseIndex(big);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "the index is larger than 16 MiB");
}

// Covers a folder with and without its closing slash, "..", a path from the root, a query to carry
// over, an absolute reference, one that brings only a host, and repositories that are a file
// address or a bare path. The "/srv/charts" row shows that a base without scheme or authority
// gains neither.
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
