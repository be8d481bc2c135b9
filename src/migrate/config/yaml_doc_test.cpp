/*
 * Checks the YAML reader and writer against each other and against fixed expectations. Texts
 * decoded through DecodeYamlDocument are compared with JSON values by content and, where number
 * kinds matter, by type, and values encoded by EncodeYaml are decoded again and must come back
 * unchanged. Input that must be refused is matched on a piece of its error message. The tests
 * share no state and need no order.
 */
#include "migrate/config/yaml_doc.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace lumadm::migrate::config {
namespace {

using ::testing::HasSubstr;
using json = nlohmann::json;

TEST(DecodeYaml, KeepsScalarTypes) {
  // The kind of want counts as well as its value: a leading zero means octal, so 0123 is 1*64 +
  // 2*8 + 3 = 83, and a number above the int64 range is expected as unsigned.
  struct Case {
    std::string yaml;
    json want;
  } cases[] = {
      {"v: true", true},          {"v: False", false},       {"v: yes", true},
      {"v: off", false},          {"v: ~", nullptr},         {"v:", nullptr},
      {"v: null", nullptr},       {"v: 123", 123},           {"v: -7", -7},
      {"v: 0x1f", 31},            {"v: 0123", 83},           {"v: 1.5", 1.5},
      {"v: 1e3", 1000.0},         {"v: 18446744073709551615", json(18446744073709551615ULL)},
      {"v: \"true\"", "true"},    {"v: '123'", "123"},       {"v: !!str 42", "42"},
      {"v: \"\"", ""},            {"v: 10M", "10M"},         {"v: 1.2.3", "1.2.3"},
      {"v: 127.0.0.1:7000", "127.0.0.1:7000"},               {"v: Test Cluster", "Test Cluster"},
  };
  for (const auto& c : cases) {
    auto got = DecodeYamlDocument(c.yaml);
    ASSERT_TRUE(got) << c.yaml << ": " << got.error().message;
    EXPECT_EQ((*got)["v"], c.want) << c.yaml;
    // JSON equality ignores the number kind, so 1e3 read as the integer 1000 would still pass the
    // check above.
    EXPECT_EQ((*got)["v"].type(), c.want.type()) << c.yaml;
  }
}

TEST(EncodeYaml, EveryValueReadsBackWithItsType) {
  // Both long keys are over the writer's 200-byte threshold for the explicit key form. The 300
  // control characters pass the reader's 1024-character limit only once escaped, at four
  // characters each: 1200.
  json doc = {
      {"text_true", "true"},   {"text_yes", "yes"},     {"text_y", "y"},       {"text_null", "null"},
      {"text_tilde", "~"},     {"text_empty", ""},      {"text_int", "0123"},  {"text_float", "1.5"},
      {"text_hex", "0x10"},    {"text_inf", ".inf"},    {"text_colon", "a: b"}, {"text_hash", "a #b"},
      {"text_multi", "l1\nl2"}, {"text_quote", "it's \"x\""}, {"text_utf8", "grüße"},
      {"text_lead", " padded "}, {"text_dash", "- item"}, {"text_star", "*alias"},
      {"bool", false},         {"int", -42},            {"big", json(18446744073709551615ULL)},
      {"float", 5.0},          {"small", 1e-20},        {"null", nullptr},
      {"list", {"a", 1, true}}, {"empty_list", json::array()}, {"empty_map", json::object()},
      {"nested", {{"seeds", "10.0.0.1,10.0.0.2"}, {"on", "off"}}},
      {"123", "numeric key"},  {"true", "boolean key"},
      {std::string(1500, 'k'), "long key"}, {std::string(300, '\x11'), "key of escapes"},
  };
  auto text = EncodeYaml(doc);
  ASSERT_TRUE(text) << text.error().message;
  auto back = DecodeYamlDocument(*text);
  ASSERT_TRUE(back) << back.error().message << "\n" << *text;
  EXPECT_EQ(*back, doc) << *text;
  for (const auto& [k, v] : doc.items()) {
    // Needed for numbers: 5.0 written as plain 5 would read back as an integer and still compare
    // equal.
    EXPECT_EQ((*back)[k].type(), v.type()) << k << "\n" << *text;
  }
}

// A UTF-16 or UTF-32 file can hold noncharacters, which the writer turns
// into U+FFFD: read as U+FFFD from the start, the value does not change when
// a stored copy is written and read again.
TEST(DecodeYaml, NonCharactersReadAsReplacement) {
  // "k\uFFFF: v\uFFFE" in UTF-16LE with its byte order mark.
  std::string yaml("\xff\xfek\x00\xff\xff:\x00 \x00v\x00\xfe\xff\n\x00", 16);
  auto doc = DecodeYamlDocument(yaml);
  ASSERT_TRUE(doc) << doc.error().message;
  EXPECT_EQ(*doc, json({{"k\uFFFD", "v\uFFFD"}}));
  auto written = EncodeYaml(*doc);
  ASSERT_TRUE(written) << written.error().message;
  // A failed decode becomes null here, which cannot equal the object, so it shows up as a
  // mismatch.
  EXPECT_EQ(DecodeYamlDocument(*written).value_or(json()), *doc) << *written;

  // In UTF-8 too, and on every plane; the characters beside them are kept.
  doc = DecodeYamlDocument("v: \"a\uFDD0b\U0001FFFEc\U000CFFFFd\U0010FFFDe\"\n");
  ASSERT_TRUE(doc) << doc.error().message;
  // U+10FFFD is not one of the last two code points of its plane, so it stays.
  EXPECT_EQ((*doc)["v"], "a\uFFFDb\uFFFDc\uFFFDd\U0010FFFDe");
}

TEST(DecodeYaml, BadInputIsAClearError) {
  struct Case {
    // error is a fragment. The converter's own depth message lacks "yaml", so deep_nesting passes
    // only if YAML::Load itself refuses the text.
    std::string name, yaml, error;
  } cases[] = {
      {"syntax", "a: [1, 2\nb: c", "yaml: line"},
      {"top_level_list", "- a\n- b\n", "is a list, not a mapping"},
      {"top_level_scalar", "just text", "is a single value, not a mapping"},
      {"tab_indent", "a:\n\t- b", "yaml: "},
      {"complex_key", "? [a, b]\n: c\n", "a mapping key is a list or a mapping"},
      {"deep_nesting", std::string(5000, '[') + std::string(5000, ']'), "yaml"},
  };
  for (const auto& c : cases) {
    auto got = DecodeYamlDocument(c.yaml);
    ASSERT_FALSE(got) << c.name;
    EXPECT_THAT(got.error().message, HasSubstr(c.error)) << c.name;
  }
}

TEST(DecodeYaml, AliasExpansionIsBounded) {
  std::string bomb = "a: &a [x, x, x, x, x, x, x, x, x, x]\n";
  char prev = 'a';
  // Each line holds ten aliases to the line before, so j would expand to 10^10 scalars. Counting
  // lists too, the values up to e come to 1 + 11 + 111 + 1111 + 11111 + 111111 = 123456, and the
  // limit of 200000 is passed inside f.
  for (char c = 'b'; c <= 'j'; ++c) {
    std::string refs;
    for (int i = 0; i < 10; ++i) refs += std::string(i ? ", *" : "*") + prev;
    bomb += std::string(1, c) + ": &" + c + " [" + refs + "]\n";
    prev = c;
  }
  auto got = DecodeYamlDocument(bomb);
  ASSERT_FALSE(got);
  EXPECT_THAT(got.error().message, HasSubstr("too large"));
}

TEST(DecodeYaml, EmptyTextIsAnEmptyDocument) {
  // Each of these loads as a null root, which becomes an empty object instead of the error for a
  // single value.
  for (const char* text : {"", "# only a comment\n", "---\n"}) {
    auto got = DecodeYamlDocument(text);
    ASSERT_TRUE(got) << text;
    EXPECT_TRUE(got->is_object() && got->empty()) << text;
  }
}

}  // namespace
}  // namespace lumadm::migrate::config
