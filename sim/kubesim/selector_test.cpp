/*
 * Runs tables of selector texts through Parse and Matches for label and field selectors, and
 * checks that malformed texts are refused.
 */
#include "sim/kubesim/selector.h"

#include <gtest/gtest.h>

namespace lumadm::kubesim {
namespace {

using json = nlohmann::json;

TEST(LabelSelectorTest, MatchesLikeTheApiServer) {
  // The labels include a prefixed key, and the cases pair each operator with a present and an
  // absent key, since the negative operators treat absence as a match.
  const std::map<std::string, std::string> labels = {{"app", "web"}, {"tier", "front"}, {"x.io/role", "a"}};
  struct Case {
    std::string selector;
    bool match;
  } cases[] = {
      {"", true},
      {"app", true},
      {"missing", false},
      {"!missing", true},
      {"!app", false},
      {"app=web", true},
      {"app=", false},  // an empty value is a value
      {"app==web", true},
      {"app=db", false},
      {"app!=db", true},
      {"missing!=db", true},  // != also selects objects without the key
      {"app!=web", false},
      {"app in (db, web)", true},
      {"app in (db)", false},
      {"app notin (db)", true},
      {"missing notin (db)", true},
      {"app notin (web,db)", false},
      {"app=web,tier=front", true},
      {"app=web,tier=back", false},
      {" app = web , tier in (front) ", true},
      {"x.io/role=a", true},
  };
  // A selector that fails to parse aborts the test here, before its result is dereferenced.
  for (const auto& c : cases) {
    auto sel = LabelSelector::Parse(c.selector);
    ASSERT_TRUE(sel) << c.selector << ": " << sel.error().message;
    EXPECT_EQ(sel->Matches(labels), c.match) << c.selector;
  }
}

TEST(LabelSelectorTest, RejectsBadSyntax) {
  // These fail at different stages: "=b" and "-bad=x" on the key check, "a=b," on the trailing
  // comma, and "a=b=c" and "app=b c" on what follows a complete requirement.
  for (const char* bad : {"app in", "app in (a", "app in ()", "a=b,", "=b", "app ~ x", "app=b c", "a=b=c",
                          "-bad=x", "app=bad value!"}) {
    auto sel = LabelSelector::Parse(bad);
    EXPECT_FALSE(sel) << bad;
    if (!sel) {
      // The message must quote the selector in full.
      EXPECT_NE(sel.error().message.find(bad), std::string::npos) << sel.error().message;
    }
  }
}

TEST(LabelSelectorTest, ReadsObjectLabels) {
  auto sel = LabelSelector::Parse("owner=helm");
  ASSERT_TRUE(sel);
  EXPECT_TRUE(sel->Matches(json{{"metadata", {{"labels", {{"owner", "helm"}}}}}}));
  // An object with metadata but no labels is treated as having none, so an equality test fails
  // without an error.
  EXPECT_FALSE(sel->Matches(json{{"metadata", {{"name", "x"}}}}));
}

TEST(FieldSelectorTest, NameAndNamespace) {
  // The phase is there to exercise a path outside metadata.
  json obj = {{"metadata", {{"name", "a"}, {"namespace", "ns1"}}}, {"status", {{"phase", "Running"}}}};
  struct Case {
    std::string selector;
    bool match;
  } cases[] = {
      {"metadata.name=a", true},         {"metadata.name==a", true},
      {"metadata.name=b", false},        {"metadata.name!=b", true},
      {"metadata.namespace=ns1", true},  {"metadata.name=a,metadata.namespace=ns2", false},
      {"status.phase=Running", true},    {"", true},
  };
  for (const auto& c : cases) {
    auto sel = FieldSelector::Parse(c.selector);
    ASSERT_TRUE(sel) << c.selector;
    EXPECT_EQ(sel->Matches(obj), c.match) << c.selector;
  }
  // One is a well-formed requirement on an unknown field, the other a known field with no
  // operator.
  EXPECT_FALSE(FieldSelector::Parse("spec.foo=bar"));
  EXPECT_FALSE(FieldSelector::Parse("metadata.name"));
}

}  // namespace
}  // namespace lumadm::kubesim
