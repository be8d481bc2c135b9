// What the fault tables share: a fault as a case writes it, the case, and
// the outcome every run must have.
#pragma once

#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "../import/harness.h"

namespace lumadm::testing {

// A fault as a case writes it: NS in the path stands for the case's namespace.
struct Fault {
  std::string method, path;
  int nth = 1;  // the first matching request that gets the fault
  int times = 1;
  int code = 200;
  std::string reason, message;
  int retry_after = 0;
  std::string raw_body, content_type = "text/plain";
  int delay_ms = 0;
  std::string cut;
  int gzip_bomb_mib = 0;
};

inline kubesim::FaultRule Rule(const Fault& f, const std::string& ns) {
  kubesim::FaultRule r;
  r.method = f.method;
  r.path_regex = f.path;
  for (auto at = r.path_regex.find("NS"); at != std::string::npos; at = r.path_regex.find("NS"))
    r.path_regex.replace(at, 2, ns);
  r.nth = f.nth;
  r.times = f.times;
  r.code = f.code;
  if (!f.reason.empty()) r.reason = f.reason;
  if (!f.message.empty()) r.message = f.message;
  r.retry_after_seconds = f.retry_after;
  r.raw_body = f.raw_body;
  r.content_type = f.content_type;
  r.delay_ms = f.delay_ms;
  r.cut = f.cut;
  r.gzip_bomb_mib = f.gzip_bomb_mib;
  return r;
}

struct Case {
  const char* name;
  Fault fault;
  std::vector<std::string> flags;  // more lumadm flags
  std::string error;               // empty: the run completes; else part of its error
};

// Where a failed run gives its reason: "Error: ..." on standard error, or
// (the import commands' migration steps) an ERROR status line on standard
// output.
enum class Reported { kOnStderr, kAsStatusLine };

// The run's outcome as a case expects it: never killed, never an abort or an
// unexplained failure.
inline void ExpectOutcome(const Case& c, const ProcessResult& r, Reported where = Reported::kOnStderr) {
  ASSERT_FALSE(r.timed_out) << r.out << r.err;
  EXPECT_THAT(r.err, ::testing::Not(::testing::HasSubstr("unexpected failure")));
  EXPECT_THAT(r.err, ::testing::Not(::testing::HasSubstr("runtime error")));  // UBSan
  EXPECT_THAT(r.err, ::testing::Not(::testing::HasSubstr("AddressSanitizer")));
  if (c.error.empty()) {
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    return;
  }
  EXPECT_EQ(r.status, 1) << r.out << r.err;
  if (where == Reported::kOnStderr) {
    EXPECT_THAT(r.err, ::testing::HasSubstr("Error: ")) << r.out;
    EXPECT_THAT(r.err, ::testing::HasSubstr(c.error)) << r.out;
    return;
  }
  bool found = false;
  for (const auto& line : Lines(r.out))
    found = found || (line.rfind("  ERROR   ", 0) == 0 && line.find(c.error) != std::string::npos);
  EXPECT_TRUE(found) << "no ERROR line with \"" << c.error << "\":\n" << r.out << r.err;
}

inline nlohmann::json Strip(nlohmann::json object) {
  if (!object.is_object()) return object;
  std::string name = object["metadata"].value("name", "");
  object.erase("metadata");
  object.erase("status");
  object["name"] = name;
  return object;
}

}  // namespace lumadm::testing
