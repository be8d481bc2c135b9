/*
 * Builds release records the way Helm stores them, damages or inflates them in various ways, and
 * checks what the decoders return. ReleaseJson makes the inner JSON, Gzip and Record wrap it, and
 * most tests change one of these layers before calling DecodeRecord. The remaining tests give
 * ReleaseFromHelm, LatestDeployedOrFailed and LocalTimeText hand-written input. Messages are
 * mostly compared whole, including the record's name in front.
 */
#include "helm/release.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <cstdlib>
#include <ctime>
#include <tuple>

#include "kube/encoding.h"
#include "util/base64.h"

namespace lumadm::helm {
namespace {

using json = nlohmann::json;

// The counterpart of Gunzip, with the same 16 + MAX_WBITS for a gzip wrapper. The buffer is sized
// from deflateBound so that a single call with Z_FINISH completes the stream; total_out then gives
// the real length.
std::string Gzip(const std::string& in) {
  z_stream z{};
  deflateInit2(&z, Z_BEST_COMPRESSION, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
  std::string out(deflateBound(&z, in.size()) + 64, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  z.avail_in = static_cast<uInt>(in.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

// The release all the record tests start from. The version argument is the release's revision; the
// chart's own version is fixed at 1.20.0. The time has a fraction, so the decoder must accept one.
json ReleaseJson(const std::string& name, int version, const std::string& status) {
  json deps = json::array({json{{"name", "k8ssandra-common"}, {"version", "0.29.0"}},
                           json{{"name", "cass-operator"}, {"version", "0.52.0"}}});
  json meta = {{"name", "k8ssandra-operator"}, {"version", "1.20.0"}, {"dependencies", deps}};
  json r;
  r["name"] = name;
  r["namespace"] = "tools";
  r["version"] = version;
  r["info"] = {{"status", status}, {"last_deployed", "2024-05-06T07:08:09.1205Z"}};
  r["chart"]["metadata"] = meta;
  return r;
}

// As Helm's storage writes it: base64(gzip(JSON)); a Secret's data is base64 once more.
json Record(const std::string& kind, const json& release) {
  std::string inner = Base64Encode(Gzip(release.dump()));
  return {{"apiVersion", "v1"},
          {"kind", kind},
          {"metadata", {{"name", "sh.helm.release.v1.lmd.v1"}, {"namespace", "tools"}}},
          {"data", {{"release", kind == "Secret" ? Base64Encode(inner) : inner}}}};
}

TEST(Release, DecodesSecretAndConfigMapRecords) {
  // Both kinds must give the same release, although the Secret carries one more layer of base64.
  for (const char* kind : {"Secret", "ConfigMap"}) {
    auto r = DecodeRecord(Record(kind, ReleaseJson("lmd", 3, "deployed")));
    ASSERT_TRUE(r) << kind << ": " << r.error().message;
    EXPECT_EQ(r->name, "lmd");
    EXPECT_EQ(r->namespace_, "tools");
    EXPECT_EQ(r->revision, 3);
    EXPECT_EQ(r->status, "deployed");
    EXPECT_EQ(r->chart_name, "k8ssandra-operator");
    EXPECT_EQ(r->chart_version, "1.20.0");
    ASSERT_EQ(r->dependencies.size(), 2u);
    EXPECT_EQ(r->dependencies[1].name, "cass-operator");
    EXPECT_EQ(r->dependencies[1].version, "0.52.0");
  }
  // Records written before compression was introduced are plain JSON.
  auto legacy = DecodeReleaseData(Base64Encode(ReleaseJson("old", 1, "failed").dump()));
  ASSERT_TRUE(legacy);
  EXPECT_EQ(legacy->status, "failed");
}

TEST(Release, RefusesDamagedRecordsNamingThem) {
  // Each of the four records fails at another step: the base64, the unpacking, the JSON parser,
  // and the lookup of the data itself.
  json not_base64 = Record("ConfigMap", ReleaseJson("lmd", 1, "deployed"));
  not_base64["data"]["release"] = "!!!";
  json truncated = Record("ConfigMap", ReleaseJson("lmd", 1, "deployed"));
  // A ConfigMap has just one layer of base64, so one decoding gives the gzip bytes to cut in half.
  std::string gz = *Base64Decode(truncated["data"]["release"].get<std::string>());
  truncated["data"]["release"] = Base64Encode(gz.substr(0, gz.size() / 2));
  json not_json = Record("ConfigMap", ReleaseJson("lmd", 1, "deployed"));
  not_json["data"]["release"] = Base64Encode(Gzip("[1,2"));
  json empty = Record("Secret", ReleaseJson("lmd", 1, "deployed"));
  empty["data"] = json::object();
  for (const json& bad : {not_base64, truncated, not_json, empty}) {
    auto r = DecodeRecord(bad);
    ASSERT_FALSE(r);
    // Only the name of the record is looked for here, since the reason differs from case to case.
    EXPECT_NE(r.error().message.find("release record tools/sh.helm.release.v1.lmd.v1"), std::string::npos)
        << r.error().message;
  }
}

// A record that would cost too much to decode, or holds a last deployment
// that is no time, is refused naming it, so `list` skips it with a warning.
TEST(Release, RefusesCostlyOrUntimedRecords) {
  // Puts a member in front of the others by editing the text: the new one follows "{", then the
  // old text without its first character. This way no json value nested 100000 deep is ever built
  // by the test.
  auto with = [](const std::string& member, const std::string& value) {
    std::string text = ReleaseJson("lmd", 1, "deployed").dump();
    return "{\"" + member + "\":" + value + "," + text.substr(1);
  };
  json untimed = ReleaseJson("lmd", 1, "deployed");
  untimed["info"]["last_deployed"] = "yesterday";
  // An empty want means the record must decode. That is the case of the brackets inside a string,
  // which would be refused if the depth count did not skip strings.
  struct Case {
    std::string name, release_json, want;
  } cases[] = {
      {"not a time", untimed.dump(), "info.last_deployed \"yesterday\" is not a time"},
      {"deep", with("config", std::string(100000, '[') + std::string(100000, ']')),
       "the release data is nested more than 500 levels deep"},
      {"deep inside a string is no nesting", with("manifest", "\"" + std::string(100000, '[') + "\""), ""},
      {"too large", with("manifest", "\"" + std::string(kMaxReleaseSize, 'x') + "\""),
       "the release data is larger than 16 MiB once unpacked"},
  };
  for (const auto& c : cases) {
    json record = Record("Secret", ReleaseJson("lmd", 1, "deployed"));
    // Encoded twice because the record is a Secret. The oversized release is a run of one letter,
    // which compresses to very little, so the limit has to be applied while unpacking.
    record["data"]["release"] = Base64Encode(Base64Encode(Gzip(c.release_json)));
    auto r = DecodeRecord(record);
    if (c.want.empty()) {
      EXPECT_TRUE(r) << c.name << ": " << r.error().message;
      continue;
    }
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().message, "release record tools/sh.helm.release.v1.lmd.v1: " + c.want) << c.name;
  }
}

// Only what a listing shows is kept of a record: a bulky release (values,
// templates, manifests of any shape) reads the same as a slim one.
TEST(Release, ReadsTheListedMembersOfABulkyRecord) {
  json bulky = ReleaseJson("lmd", 4, "deployed");
  json nested = json::array();
  // 2000 small lists and objects of mixed shape, placed below at the top level, in the chart and
  // in info, so that dropping is tested at several depths.
  for (int i = 0; i < 2000; ++i) nested.push_back(json::array({json::array({i}), json::object({{"k", "v"}})}));
  bulky["config"] = nested;
  bulky["chart"]["templates"] = nested;
  // The key "name" under annotations must not replace the chart's name, which shows that the whole
  // path decides and not the last key.
  bulky["chart"]["metadata"]["annotations"] = {{"name", "not the chart's"}};
  bulky["info"]["notes"] = nested;
  auto r = DecodeRecord(Record("ConfigMap", bulky));
  ASSERT_TRUE(r) << r.error().message;
  // std::tie compares seven members at once. The revision is 4 here, so a default or a leftover
  // value would show.
  EXPECT_EQ(std::tie(r->name, r->namespace_, r->revision, r->status, r->last_deployed, r->chart_name, r->chart_version),
            std::make_tuple(std::string("lmd"), std::string("tools"), 4, std::string("deployed"),
                            std::string("2024-05-06T07:08:09.1205Z"), std::string("k8ssandra-operator"),
                            std::string("1.20.0")));
  ASSERT_EQ(r->dependencies.size(), 2u);
  EXPECT_EQ(r->dependencies[1].name, "cass-operator");
  EXPECT_EQ(r->dependencies[1].version, "0.52.0");
}

// Members of another type than Helm writes are read as absent: the record
// is skipped or read without them, never a crash of the listing.
TEST(Release, MembersOfAnotherTypeAreReadAsAbsent) {
  json chart_number = ReleaseJson("lmd", 1, "deployed");
  chart_number["chart"] = 1;
  json info_text = ReleaseJson("lmd", 1, "deployed");
  info_text["info"] = "deployed";
  json meta_list = ReleaseJson("lmd", 1, "deployed");
  meta_list["chart"]["metadata"] = json::array({1});
  // The wrong member costs only what it would have held: chart name, status or dependencies are
  // empty, and the release still has its name.
  for (const json& release : {chart_number, info_text, meta_list}) {
    auto r = DecodeRecord(Record("ConfigMap", release));
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(r->name, "lmd");
  }
  json kind_number = Record("Secret", ReleaseJson("lmd", 1, "deployed"));
  // With a kind that is no string the record is read like a ConfigMap, so one layer of the
  // Secret's base64 remains and the JSON parser refuses it.
  kind_number["kind"] = 7;
  json data_text = Record("ConfigMap", ReleaseJson("lmd", 1, "deployed"));
  data_text["data"] = "x";
  json meta_number = Record("ConfigMap", ReleaseJson("lmd", 1, "deployed"));
  // The metadata only names the record and supplies a missing namespace, so this one still
  // decodes.
  meta_number["metadata"] = 3;
  for (const json& record : {kind_number, data_text, meta_number, json::array({1, 2}), json(5)}) {
    auto r = DecodeRecord(record);
    // Either outcome is accepted; the point is that none of these shapes ends the process. If a
    // release does come back, it must be the right one.
    if (r) {
      EXPECT_EQ(r->name, "lmd") << record.dump();
    }
  }
  // Data that is a string has no "release" entry, so this record must fail.
  EXPECT_FALSE(DecodeRecord(data_text));
}

TEST(Release, FromHelmsOwnListAndMetadata) {
  // The status here is "failed" and in the metadata "deployed", so the check below shows that the
  // metadata wins when it has one.
  const json listed = {{"name", "lmd"}, {"namespace", "tools"}, {"status", "failed"}};
  const json metadata = {{"chart", "k8ssandra-operator"}, {"version", "1.20.0"}, {"revision", 3},
                         {"status", "deployed"}, {"deployedAt", "2026-01-02T03:04:05Z"},
                         {"dependencies", {{{"name", "cass-operator"}, {"version", "0.52.0"}}, 7}}};
  auto r = ReleaseFromHelm(listed, metadata);
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(std::tie(r->name, r->namespace_, r->revision, r->status, r->last_deployed, r->chart_name, r->chart_version),
            std::make_tuple(std::string("lmd"), std::string("tools"), 3, std::string("deployed"),
                            std::string("2026-01-02T03:04:05Z"), std::string("k8ssandra-operator"),
                            std::string("1.20.0")));
  // The 7 in the list of dependencies is no object and is skipped, leaving one.
  ASSERT_EQ(r->dependencies.size(), 1u);
  EXPECT_EQ(r->dependencies[0].name, "cass-operator");

  // Another helm version's output with members of other types: read as
  // absent, the list's status standing in for the missing one.
  const json odd = {{"chart", 5}, {"revision", "3"}, {"status", nullptr}, {"dependencies", "none"}};
  r = ReleaseFromHelm(listed, odd);
  ASSERT_TRUE(r) << r.error().message;
  // The revision was the text "3", which is not converted: it reads as absent and stays 0.
  EXPECT_EQ(r->revision, 0);
  EXPECT_EQ(r->status, "failed");
  EXPECT_EQ(r->chart_name, "");
  EXPECT_TRUE(r->dependencies.empty());

  // In the first case the name is a number and so counts as missing. The two middle ones print
  // something other than an object: a list, then null.
  struct Refused {
    json listed, metadata;
    std::string error;
  } refused[] = {
      {{{"name", 5}}, metadata, "helm listed a release without a name"},
      {listed, json::array(), "helm get metadata lmd did not print a JSON object"},
      {listed, json(), "helm get metadata lmd did not print a JSON object"},
      {listed, json{{"deployedAt", "yesterday"}}, "release lmd: deployedAt \"yesterday\" is not a time"},
  };
  for (const auto& c : refused) {
    auto got = ReleaseFromHelm(c.listed, c.metadata);
    ASSERT_FALSE(got) << c.listed.dump();
    EXPECT_EQ(got.error().message, c.error);
  }
}

TEST(Release, ListKeepsTheNewestDeployedOrFailedRevisionSortedByName) {
  auto rel = [](std::string name, std::string ns, int rev, std::string status) {
    Release r;
    r.name = std::move(name);
    r.namespace_ = std::move(ns);
    r.revision = rev;
    r.status = std::move(status);
    return r;
  };
  // "gone" must vanish although its revision 1 was deployed, because revision 2 is the newest and
  // is uninstalled. The two "lmd" releases are separate, as the namespace is part of the key.
  auto out = LatestDeployedOrFailed({
      rel("lmd", "a", 1, "superseded"), rel("lmd", "a", 2, "deployed"),  // upgraded
      rel("certs", "cert-manager", 1, "deployed"),
      rel("broken", "a", 1, "failed"),
      rel("gone", "a", 1, "deployed"), rel("gone", "a", 2, "uninstalled"),  // kept history
      rel("pending", "a", 1, "pending-install"),
      rel("lmd", "b", 1, "deployed"),  // same name, other namespace
  });
  // Written as name/namespace/revision, so a single comparison covers selection, revision and
  // order.
  std::vector<std::string> got;
  for (const auto& r : out) got.push_back(r.name + "/" + r.namespace_ + "/" + std::to_string(r.revision));
  EXPECT_EQ(got, (std::vector<std::string>{"broken/a/1", "certs/cert-manager/1", "lmd/a/2", "lmd/b/1"}));
}

TEST(Release, WritesTimesInTheLocalZone) {
  const char* old = std::getenv("TZ");
  // Copied before setenv, which may invalidate the pointer getenv returned.
  std::string saved = old ? old : "";
  setenv("TZ", "Europe/Berlin", 1);
  // Makes the C library take up the new TZ; localtime_r need not read the variable again by
  // itself.
  tzset();
  // Berlin has a summer and a winter offset, so both zone names appear. In the third case 03:04:05
  // at +05:30 is 21:34:05 UTC on the day before, hence 22:34:05 on January 1; its all-zero
  // fraction disappears along with the dot.
  struct Case {
    const char *in, *want;
  } cases[] = {
      {"2024-05-06T07:08:09.1205Z", "2024-05-06 09:08:09.1205 +0200 CEST"},
      {"2024-01-02T03:04:05Z", "2024-01-02 04:04:05 +0100 CET"},
      {"2024-01-02T03:04:05.000000000+05:30", "2024-01-01 22:34:05 +0100 CET"},
      {"2024-07-01T00:00:00.123456789-02:00", "2024-07-01 04:00:00.123456789 +0200 CEST"},
  };
  for (const auto& c : cases) {
    auto r = LocalTimeText(c.in);
    ASSERT_TRUE(r) << c.in;
    EXPECT_EQ(*r, c.want) << c.in;
  }
  // Beyond empty and plain text: a space in place of "T", no zone at all, and a dot without digits
  // after it.
  for (const char* bad : {"", "yesterday", "2024-05-06 07:08:09", "2024-05-06T07:08:09", "2024-05-06T07:08:09.Z"})
    EXPECT_FALSE(LocalTimeText(bad)) << bad;
  // Puts the zone back for the tests that follow. A variable that was not set is removed again,
  // since an empty TZ is not the same as none.
  if (old) setenv("TZ", saved.c_str(), 1);
  else unsetenv("TZ");
  tzset();
}

}  // namespace
}  // namespace lumadm::helm
