/*
 * Checks parsing and canonical printing of quantities with one table of accepted texts and one
 * list of refused ones.
 */
#include "apis/quantity.h"

#include <gtest/gtest.h>

namespace lumadm::apis {
namespace {

TEST(QuantityTest, CanonicalForm) {
  struct Case {
    const char* in;
    const char* out;
  };
  // Some spellings are rescaled and others must stay put: 1048576 keeps its digits because a plain
  // number is not turned into Mi, while 1.1Ki is 1126.4, not whole, and so comes out in
  // thousandths.
  const Case cases[] = {
      {"8G", "8G"},          {"512M", "512M"},     {"1000003", "1000003"}, {"256k", "256k"},
      {"1000", "1k"},        {"1048576", "1048576"}, {"300000", "300k"},   {"1024Mi", "1Gi"},
      {"1Gi", "1Gi"},        {"1536", "1536"},     {"1.5Ki", "1536"},      {"0.5Ki", "512"},
      {"1.5G", "1500M"},     {"0.5", "500m"},      {"100m", "100m"},       {"1e3", "1e3"},
      {"1E", "1E"},          {"0", "0"},           {"0Gi", "0"},           {"-8G", "-8G"},
      {"+8G", "8G"},         {"007", "7"},         {"10M", "10M"},         {"1.1Ki", "1126400m"},
      {"0.0000000001", "1n"}, {"1.", "1"},
  };
  for (const auto& c : cases) {
    auto q = Quantity::Parse(c.in);
    ASSERT_TRUE(q.has_value()) << c.in << ": " << q.error().message;
    EXPECT_EQ(q->String(), c.out) << c.in;
  }
}

TEST(QuantityTest, RefusedValuesAreQuoted) {
  // The JVM accepts a lower-case g; Kubernetes does not.
  for (const char* in : {"8g", "", "abc", "1KB", "1K", "1mi", "1e", "1.2.3", "12 G", "99999999999999999999E"}) {
    auto q = Quantity::Parse(in);
    ASSERT_FALSE(q.has_value()) << in << " gave " << q->String();
    // The input must appear between quotes in the error; for the empty text that means two
    // adjacent quotes.
    EXPECT_NE(q.error().message.find(std::string("\"") + in + "\""), std::string::npos) << q.error().message;
  }
}

}  // namespace
}  // namespace lumadm::apis
