/*
 * Checks how a target string is split into host and port, and that literal IP addresses resolve
 * without a name server. The split cases share one table, in which an empty error text marks input
 * that must succeed.
 */
#include "ports/net.h"

#include <gtest/gtest.h>

namespace lumadm::ports {
namespace {

TEST(SplitHostPortTest, Table) {
  struct Case {
    std::string target, host, port, error;
  } cases[] = {
      {"10.0.0.1:2379", "10.0.0.1", "2379", ""},
      {"db-1.example.com:4789", "db-1.example.com", "4789", ""},
      {"[::1]:6443", "::1", "6443", ""},
      {"[fe80::1%eth0]:6443", "fe80::1%eth0", "6443", ""},
      {"::1:6443", "", "", "address ::1:6443: too many colons in address (write an IPv6 address in brackets"},
      {"10.0.0.1:80:2379", "", "", "too many colons"},
      {"[::1:6443", "", "", "address [::1:6443: missing ']' in address"},
      {"a]b:6443", "", "", "unexpected bracket"},
      {":6443", "", "", "address :6443: missing host in address"},
      {"[]:6443", "", "", "missing host"},
      {"host", "", "", "address host: missing port in address"},
  };
  for (const auto& c : cases) {
    auto got = SplitHostPort(c.target);
    if (c.error.empty()) {
      ASSERT_TRUE(got.has_value()) << c.target << ": " << got.error().message;
      EXPECT_EQ(got->host, c.host) << c.target;
      EXPECT_EQ(got->port, c.port) << c.target;
    } else {
      ASSERT_FALSE(got.has_value()) << c.target;
      EXPECT_NE(got.error().message.find(c.error), std::string::npos) << got.error().message;
    }
  }
}

TEST(ResolveTest, LiteralAddressesNeedNoLookup) {
  // A deadline already passed still resolves a literal address.
  auto past = std::chrono::steady_clock::now();
  auto v4 = Resolve({"127.0.0.1", "2379"}, SOCK_STREAM, past);
  ASSERT_TRUE(v4.has_value()) << v4.error().message;
  EXPECT_EQ(v4->front().family, AF_INET);
  // The host goes in without brackets here; SplitHostPort strips them, turning [::1]:6443 into
  // ::1.
  auto v6 = Resolve({"::1", "2379"}, SOCK_DGRAM, past);
  ASSERT_TRUE(v6.has_value()) << v6.error().message;
  EXPECT_EQ(v6->front().family, AF_INET6);
}

}  // namespace
}  // namespace lumadm::ports
