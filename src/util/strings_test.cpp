/*
 * Checks the splitting, trimming, lowercasing, replacing, escaping and UTF-8 helpers against exact
 * results. The plain text helpers get one expectation per line, while the two UTF-8 tests run
 * tables whose case names appear in failures. Malformed input such as a cut-short or overlong
 * sequence stands in both tables, so a change to the shared decoding rules shows in both.
 */
#include "util/strings.h"

#include <gtest/gtest.h>

namespace lumadm {
namespace {

using V = std::vector<std::string>;

TEST(Strings, SplittingKeepsOrEmptyPartsAsDocumented) {
  EXPECT_EQ(Split("a,b,,c", ","), (V{"a", "b", "", "c"}));
  EXPECT_EQ(Split("", ","), (V{""}));
  EXPECT_EQ(Split("a::b", "::"), (V{"a", "b"}));
  // Takes both kinds of line break, an empty line in the middle, which stays, and a final break,
  // which adds nothing.
  EXPECT_EQ(SplitLines("a\r\nb\n\nc\n"), (V{"a", "b", "", "c"}));
  EXPECT_EQ(SplitLines(""), V{});
  EXPECT_EQ(Fields("  UN  10.0.0.1\t 256 KiB  "), (V{"UN", "10.0.0.1", "256", "KiB"}));
  EXPECT_EQ(Fields(" \t\n"), V{});
}

TEST(Strings, TrimLowerReplace) {
  EXPECT_EQ(TrimSpace(" \t x y \r\n"), "x y");
  EXPECT_EQ(TrimSpace("   "), "");
  EXPECT_EQ(ToLower("Test_Cluster"), "test_cluster");
  EXPECT_EQ(ReplaceAll("cassandra.yaml.bak", ".", "-"), "cassandra-yaml-bak");
  EXPECT_EQ(ReplaceAll("aaa", "aa", "b"), "ba");
  // An empty search text must return the input unchanged instead of looping for ever.
  EXPECT_EQ(ReplaceAll("abc", "", "x"), "abc");
}

TEST(Strings, EscapeControlsKeepsLineFeedsOnlyWhenAsked) {
  // Only the ESC byte becomes an escape; the [31m after it is printable and stays.
  EXPECT_EQ(EscapeControls("a\nb\x1b[31m\r"), "a\\nb\\x1b[31m\\r");
  EXPECT_EQ(EscapeControls("a\nb\x1b[31m\r", true), "a\nb\\x1b[31m\\r");
}

TEST(Strings, ToValidUTF8ReplacesOnlyBadBytes) {
  struct Case {
    std::string name, in, want;
    bool valid;
  } cases[] = {
      {"ascii", "dc1", "dc1", true},
      {"utf-8 kept", "caf\xc3\xa9", "caf\xc3\xa9", true},
      {"latin-1 byte", "caf\xe9", "caf\xef\xbf\xbd", false},
      {"lone continuation", "\x80x", "\xef\xbf\xbdx", false},
      {"truncated at end", "a\xe2\x82", "a\xef\xbf\xbd\xef\xbf\xbd", false},
      {"overlong", "\xc0\xaf", "\xef\xbf\xbd\xef\xbf\xbd", false},
      {"surrogate", "\xed\xa0\x80", "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd", false},
      {"four bytes", "\xf0\x9f\x98\x80", "\xf0\x9f\x98\x80", true},
      {"past U+10FFFF", "\xf4\x90\x80\x80", "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd", false},
      {"0xff", "\xff", "\xef\xbf\xbd", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(IsValidUTF8(c.in), c.valid) << c.name;
    EXPECT_EQ(ToValidUTF8(c.in), c.want) << c.name;
    // Repaired text must itself pass, whatever the input was.
    EXPECT_TRUE(IsValidUTF8(ToValidUTF8(c.in))) << c.name;
  }
}

TEST(Strings, NextUTF8ReadsOneCharacter) {
  struct Case {
    const char* name;
    std::string text;
    char32_t code_point;
    // A malformed start must report size 1, so that a caller stepping by size goes on to the next
    // byte; for E2 82 that is the 82.
    size_t size;
  } cases[] = {
      {"ASCII", "ab", U'a', 1},
      {"two bytes", "\xc3\xa9t", U'\u00e9', 2},
      {"three bytes", "\xef\xbf\xbf", U'\uffff', 3},
      {"four bytes", "\xf3\x8f\xbf\xbf", U'\U000cffff', 4},
      {"a lone continuation byte", "\xa9t", U'\ufffd', 1},
      {"cut short", "\xe2\x82", U'\ufffd', 1},
      {"overlong", "\xc0\xaf", U'\ufffd', 1},
  };
  for (const auto& c : cases) {
    UTF8Char got = NextUTF8(c.text, 0);
    EXPECT_EQ(got.code_point, c.code_point) << c.name;
    EXPECT_EQ(got.size, c.size) << c.name;
  }
}

}  // namespace
}  // namespace lumadm
