// Waits over the API against kubesim: a hung server does not stretch a wait
// past its bound, a stumble is tried again, a definite answer ends the wait.
#include "kube/wait.h"

#include <functional>
#include <thread>

#include <gtest/gtest.h>

#include "kube/kinds.h"
#include "tests/support/kubesim.h"
#include "util/json.h"
#include "util/poll.h"

namespace lumadm::kube {
namespace {

using nlohmann::json;

class Waits : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(server.Start({.namespaces = {"ns1"}}));
    ASSERT_TRUE(server->Create(json{{"apiVersion", "v1"}, {"kind", "ConfigMap"},
                                    {"metadata", {{"name", "cm"}, {"namespace", "ns1"}}}}));
  }

  // Waits until the ConfigMap can be read.
  Result<void> WaitForConfigMap(std::chrono::milliseconds timeout, Clock& clock) {
    return PollAPI(
        client, std::chrono::milliseconds(100), timeout,
        [&](Client& bounded) -> Result<bool> {
          TRY(bounded.Get(kinds::ConfigMap, "cm"));
          return true;
        },
        clock);
  }

  ::lumadm::testing::KubeSim server;
  Client& client = server.client();
};

TEST_F(Waits, AHungServerDoesNotStretchTheWait) {
  // The server holds every answer for 8 s; the wait has 1 s.
  server->AddFault({.method = "GET", .path_regex = "/api/v1/namespaces/ns1/configmaps/cm", .times = 0, .code = 200,
                    .delay_ms = 8000});
  const auto began = std::chrono::steady_clock::now();
  auto r = WaitForConfigMap(std::chrono::seconds(1), SystemClock());
  const auto took = std::chrono::steady_clock::now() - began;
  ASSERT_FALSE(r);
  EXPECT_TRUE(IsWaitTimeout(r.error())) << r.error().message;
  EXPECT_LT(took, std::chrono::seconds(7)) << "the wait waited for the hung request";
  server->ClearFaults();
}

TEST_F(Waits, StumblesAreTriedAgainDefiniteAnswersEndTheWait) {
  struct Case {
    const char* name;
    kubesim::FaultRule fault;
    int code;  // of the error that ends the wait; 0: the wait succeeds
  } cases[] = {
      {"503 twice", {.times = 2, .code = 503, .reason = "ServiceUnavailable"}, 0},
      {"500", {.code = 500}, 0},
      {"502", {.code = 502, .reason = "InternalError"}, 0},
      {"504", {.code = 504, .reason = "Timeout"}, 0},
      {"429 without Retry-After", {.code = 429, .reason = "TooManyRequests"}, 0},
      {"connection cut", {.times = 2, .code = 200, .cut = "abort"}, 0},
      {"403", {.code = 403, .reason = "Forbidden", .message = "configmaps is forbidden"}, 403},
      {"401", {.code = 401, .reason = "Unauthorized", .message = "Unauthorized"}, 401},
      {"not found", {.code = 404, .reason = "NotFound", .message = "configmaps \"cm\" not found"}, 404},
  };
  for (auto c : cases) {
    c.fault.method = "GET";
    c.fault.path_regex = "/api/v1/namespaces/ns1/configmaps/cm";
    server->ClearFaults();
    server->AddFault(c.fault);
    FakeClock clock;
    auto r = WaitForConfigMap(std::chrono::minutes(1), clock);
    if (c.code == 0) {
      EXPECT_TRUE(r) << c.name << ": " << r.error().message;
    } else {
      ASSERT_FALSE(r) << c.name;
      EXPECT_EQ(r.error().code, c.code) << c.name;
      EXPECT_EQ(clock.Now() - FakeClock().Now(), std::chrono::seconds(0)) << c.name << ": ended at once";
    }
  }
}

// The seam the import's waits go through: the first judgement is at once,
// each later one an interval apart, the object (or its absence) is what the
// predicate judges and what the wait returns, and the bound holds.
TEST_F(Waits, WaitForJudgesEachReadOfTheObject) {
  struct Case {
    const char* name;
    int ready_after;  // the predicate holds from this read on (1-based); 0: never
    std::chrono::seconds ended;
    bool timed_out;
  } cases[] = {{"at once", 1, std::chrono::seconds(0), false},
               {"on the third read", 3, std::chrono::seconds(10), false},
               {"never", 0, std::chrono::seconds(60), true}};
  for (const auto& c : cases) {
    FakeClock clock;
    int reads = 0;
    auto got = WaitFor(
        client, kinds::ConfigMap, "cm",
        [&](const json* cm) -> Result<bool> {
          EXPECT_NE(cm, nullptr);
          return ++reads == c.ready_after;
        },
        std::chrono::seconds(5), std::chrono::minutes(1), clock);
    EXPECT_EQ(clock.Now() - FakeClock().Now(), c.ended) << c.name;
    if (c.timed_out) {
      ASSERT_FALSE(got) << c.name;
      EXPECT_TRUE(IsWaitTimeout(got.error())) << c.name;
      continue;
    }
    ASSERT_TRUE(got) << c.name << ": " << got.error().message;
    ASSERT_TRUE(got->is_object()) << c.name;
    EXPECT_EQ(NameOf(*got), "cm");
  }
  // An object that does not exist is judged as absent, not an error.
  FakeClock clock;
  auto gone = WaitFor(
      client, kinds::ConfigMap, "missing", [](const json* cm) -> Result<bool> { return cm == nullptr; },
      std::chrono::seconds(5), std::chrono::minutes(1), clock);
  ASSERT_TRUE(gone) << gone.error().message;
  EXPECT_TRUE(gone->is_null());
}

// With a clock that passes on its own the wait follows the object with a
// watch: it sees each change as it happens, although its interval (an hour)
// would never come round within its bound, and it survives the watch's
// expiry and breaks.
TEST_F(Waits, AWatchSeesEachChangeAsItHappens) {
  auto set = [&](const std::string& n) {
    auto cm = server->Get("v1", "ConfigMap", "ns1", "cm");
    ASSERT_TRUE(cm) << cm.error().message;
    (*cm)["data"]["n"] = n;
    ASSERT_TRUE(server->Put(*cm));
  };
  struct Case {
    const char* name;
    std::function<void()> before;  // after the first read, before the changes
    bool delete_it;                // the change awaited is the deletion
    std::chrono::milliseconds interval = std::chrono::hours(1);
  } cases[] = {
      {"three changes", [] {}, false},
      {"deleted", [] {}, true},
      {"the watch refused as expired",
       [&] {
         server->AddFault({.method = "GET", .path_regex = "/api/v1/namespaces/ns1/configmaps", .code = 410,
                           .reason = "Expired", .message = "too old resource version: 1 (2)"});
       },
       false},
      // The history is dropped after the read: the watch from the read's
      // version gets an ERROR event (410) and the wait reads again.
      {"the history compacted under it",
       [&] {
         ASSERT_TRUE(server->Create(json{{"apiVersion", "v1"}, {"kind", "ConfigMap"},
                                         {"metadata", {{"name", "other"}, {"namespace", "ns1"}}}}));
         server->store().Compact();
       },
       false},
      {"the watch cut halfway",
       [&] {
         server->AddFault({.method = "GET", .path_regex = "/api/v1/namespaces/ns1/configmaps", .code = 200,
                           .cut = "abort"});
       },
       false, std::chrono::milliseconds(100)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server->ClearFaults();
    (void)server->Delete("v1", "ConfigMap", "ns1", "other");
    if (!server->Get("v1", "ConfigMap", "ns1", "cm")) {
      ASSERT_TRUE(server->Create(json{{"apiVersion", "v1"}, {"kind", "ConfigMap"},
                                      {"metadata", {{"name", "cm"}, {"namespace", "ns1"}}}}));
    }
    set("0");
    std::jthread writer;
    int judged = 0;
    auto got = WaitFor(
        client, kinds::ConfigMap, "cm",
        [&](const json* cm) -> Result<bool> {
          if (++judged == 1) {
            c.before();
            writer = std::jthread([&] {
              if (c.delete_it) {
                ASSERT_TRUE(server->Delete("v1", "ConfigMap", "ns1", "cm"));
                return;
              }
              for (const char* n : {"1", "2", "3"}) set(n);
            });
          }
          if (c.delete_it) return cm == nullptr;
          const json* n = cm == nullptr ? nullptr : ::lumadm::json::At(*cm, {"data", "n"});
          return n != nullptr && *n == "3";
        },
        c.interval, std::chrono::seconds(30), SystemClock());
    writer = {};
    ASSERT_TRUE(got) << got.error().message;
    if (c.delete_it) {
      EXPECT_TRUE(got->is_null());
    } else {
      ASSERT_TRUE(got->is_object());
      EXPECT_EQ((*got)["data"]["n"], "3");
    }
  }
  server->ClearFaults();
}

// A wait over several objects judges them together: here the ConfigMaps a
// selector picks and one Secret by name, each changed by another writer.
TEST_F(Waits, AWaitFollowsSeveralObjectsAtOnce) {
  std::jthread writer;
  auto seen = WaitForObjects(
      client, {Watched{kinds::ConfigMap, "", "app=x"}, Watched{kinds::Secret, "s", ""}},
      [&](const Seen& s) -> Result<bool> {
        if (!writer.joinable()) {
          writer = std::jthread([&] {
            for (const char* name : {"a", "b"})
              ASSERT_TRUE(server->Create(json{{"apiVersion", "v1"}, {"kind", "ConfigMap"},
                                              {"metadata", {{"name", name}, {"namespace", "ns1"},
                                                            {"labels", {{"app", "x"}}}}}}));
            ASSERT_TRUE(server->Create(json{{"apiVersion", "v1"}, {"kind", "Secret"},
                                            {"metadata", {{"name", "s"}, {"namespace", "ns1"}}}}));
          });
        }
        return s[0].size() == 2 && s[1].size() == 1;
      },
      std::chrono::hours(1), std::chrono::seconds(30), SystemClock());
  writer = {};
  ASSERT_TRUE(seen) << seen.error().message;
  ASSERT_EQ(seen->size(), 2u);
  EXPECT_EQ((*seen)[0].size(), 2u);
  EXPECT_EQ(NameOf((*seen)[1].at(0)), "s");
}

// The bound holds with watches too, and a definite refusal of the watch
// (no right to watch) ends the wait with it.
TEST_F(Waits, AWatchedWaitKeepsItsBoundAndItsErrors) {
  auto never = [](const json*) -> Result<bool> { return false; };
  auto timed = WaitFor(client, kinds::ConfigMap, "cm", never, std::chrono::hours(1), std::chrono::seconds(1),
                       SystemClock());
  ASSERT_FALSE(timed);
  EXPECT_TRUE(IsWaitTimeout(timed.error())) << timed.error().message;

  server->AddFault({.method = "GET", .path_regex = "/api/v1/namespaces/ns1/configmaps", .nth = 2, .code = 403,
                    .reason = "Forbidden", .message = "configmaps is forbidden: cannot watch"});
  auto refused = WaitFor(client, kinds::ConfigMap, "cm", never, std::chrono::hours(1), std::chrono::seconds(30),
                         SystemClock());
  server->ClearFaults();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code, 403) << refused.error().message;
}

// --request-timeout bounds every request: a watch asks the server to end it
// a second before, so it ends cleanly rather than being cut by the client.
TEST_F(Waits, AWatchEndsBeforeTheRequestTimeout) {
  Settings settings = client.ConnectionSettings();
  settings.timeout = std::chrono::seconds(3);
  auto limited = Client::Open(settings, "ns1");
  ASSERT_TRUE(limited) << limited.error().message;
  server->ClearRequests();
  auto never = [](const json*) -> Result<bool> { return false; };
  auto timed = WaitFor(*limited, kinds::ConfigMap, "cm", never, std::chrono::hours(1), std::chrono::seconds(4),
                       SystemClock());
  ASSERT_FALSE(timed);
  EXPECT_TRUE(IsWaitTimeout(timed.error())) << timed.error().message;
  int watches = 0;
  for (const auto& r : server->Requests()) {
    if (r.query.find("watch=true") == std::string::npos) continue;
    ++watches;
    EXPECT_NE(r.query.find("timeoutSeconds=2"), std::string::npos) << r.query;
  }
  EXPECT_GE(watches, 1);
}

}  // namespace
}  // namespace lumadm::kube
