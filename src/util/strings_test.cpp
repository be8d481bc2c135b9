#include "util/strings.h"

#include <gtest/gtest.h>

namespace lumadm {
namespace {

using V = std::vector<std::string>;

TEST(Strings, SplittingKeepsOrEmptyPartsAsDocumented) {
  EXPECT_EQ(Split("a,b,,c", ","), (V{"a", "b", "", "c"}));
  EXPECT_EQ(Split("", ","), (V{""}));
  EXPECT_EQ(Split("a::b", "::"), (V{"a", "b"}));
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
  EXPECT_EQ(ReplaceAll("abc", "", "x"), "abc");
}

}  // namespace
}  // namespace lumadm
