#include "util/yaml.h"

#include <gtest/gtest.h>
#include <yaml-cpp/yaml.h>

namespace lumadm::yaml {
namespace {

using nlohmann::json;

TEST(Yaml, ScalarsReadAsTextOrWithTheirTypes) {
  const std::string text = "a: 1\nb: 'true'\nc: yes\nd: ~\ne: 0x1F\nf: !!str 12\ng: 1.5\n";
  auto as_text = Load(text, Scalars::kText);
  ASSERT_TRUE(as_text);
  // yaml-cpp reads a plain "~" as a null node under either policy.
  EXPECT_EQ(*as_text, json({{"a", "1"}, {"b", "true"}, {"c", "yes"}, {"d", nullptr}, {"e", "0x1F"}, {"f", "12"},
                            {"g", "1.5"}}));
  auto typed = Load(text, Scalars::kTyped);
  ASSERT_TRUE(typed);
  EXPECT_EQ(*typed, json({{"a", 1}, {"b", "true"}, {"c", true}, {"d", nullptr}, {"e", 31}, {"f", "12"}, {"g", 1.5}}));
}

// Under 1 KB of aliases standing for a billion values, as many values written
// out plainly, nesting past the parser, a key that is a list, broken syntax:
// each refused with where and why, under either scalar policy.
TEST(Yaml, FaultsNameTheirKind) {
  std::string bomb = "l0: &l0 [x,x,x,x,x,x,x,x,x,x]\n";
  for (int level = 1; level < 9; ++level) {
    std::string refs;
    for (int i = 0; i < 10; ++i) refs += (i ? ",*l" : "*l") + std::to_string(level - 1);
    bomb += "l" + std::to_string(level) + ": &l" + std::to_string(level) + " [" + refs + "]\n";
  }
  std::string flat = "x: [x";
  for (size_t i = 0; i < kMaxValues; ++i) flat += ",x";
  flat += "]\n";
  struct Case {
    const char* name;
    std::string text;
    Fault::Kind kind;
    bool aliased;
    int line;
  } cases[] = {
      {"alias bomb", bomb, Fault::Kind::kTooMany, true, 0},
      {"plain values", flat, Fault::Kind::kTooMany, false, 0},
      {"nested past the parser", "a: " + std::string(600, '[') + std::string(600, ']'), Fault::Kind::kNestedParse,
       false, 1},
      {"key that is a list", "ok: 1\n? [a, b]\n: c\n", Fault::Kind::kKeyNotText, false, 2},
      {"syntax", "a: [1, 2\nb: c", Fault::Kind::kSyntax, false, 2},
  };
  for (const auto& c : cases) {
    for (Scalars s : {Scalars::kText, Scalars::kTyped}) {
      auto got = Load(c.text, s);
      ASSERT_FALSE(got) << c.name;
      EXPECT_EQ(got.error().kind, c.kind) << c.name;
      EXPECT_EQ(got.error().aliased, c.aliased) << c.name;
      if (c.line > 0) {
        EXPECT_EQ(got.error().line, c.line) << c.name;
      }
    }
  }
}

// One reader's budget holds across its conversions: parts of one document
// cannot each spend the whole of it.
TEST(Yaml, OneReadersBudgetIsShared) {
  std::string list = "[x";
  for (size_t i = 1; i < kMaxValues / 2 + 10; ++i) list += ",x";
  YAML::Node node = YAML::Load(list + "]");
  Reader reader(Scalars::kText);
  ASSERT_TRUE(reader.ToJson(node));
  auto second = reader.ToJson(node);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().kind, Fault::Kind::kTooMany);
  EXPECT_TRUE(Reader(Scalars::kText).ToJson(node));
}

TEST(Yaml, TextIsValidUTF8WithoutNoncharacters) {
  EXPECT_EQ(Text("a\xff" "b"), "a\uFFFDb");
  EXPECT_EQ(Text("a\uFDD0b\U0001FFFEc\U0010FFFDd"), "a\uFFFDb\uFFFDc\U0010FFFDd");
  EXPECT_EQ(Text("plain"), "plain");
}

}  // namespace
}  // namespace lumadm::yaml
