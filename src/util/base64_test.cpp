#include "util/base64.h"

#include <gtest/gtest.h>

namespace lumadm {
namespace {

TEST(Base64, KnownVectorsBothWays) {
  // RFC 4648, section 10, and bytes outside ASCII.
  struct Case {
    std::string plain, encoded;
  } cases[] = {
      {"", ""},           {"f", "Zg=="},         {"fo", "Zm8="},
      {"foo", "Zm9v"},    {"foob", "Zm9vYg=="},  {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"}, {std::string("\0\xff\xfe", 3), "AP/+"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Base64Encode(c.plain), c.encoded) << c.encoded;
    EXPECT_EQ(Base64Decode(c.encoded), c.plain) << c.encoded;
  }
}

TEST(Base64, DecodingLeniencyAndRefusals) {
  struct Case {
    std::string text;
    std::optional<std::string> want;
  } cases[] = {
      {"Zm9vYg", "foob"},              // padding left out
      {"Zm9v\nYmFy\n", "foobar"},      // wrapped lines, as PEM tools write
      {"Zm9v YmE=", "fooba"},
      {"Zm9v!", std::nullopt},          // not in the alphabet
      {"Zm8=Zm8=", std::nullopt},       // data after padding
      {"Z", std::nullopt},              // a lone character holds no byte
      {"Zg===", std::nullopt},          // too much padding
      {"Zm9v_-", std::nullopt},         // the URL alphabet is another encoding
  };
  for (const auto& c : cases) EXPECT_EQ(Base64Decode(c.text), c.want) << c.text;
}

}  // namespace
}  // namespace lumadm
