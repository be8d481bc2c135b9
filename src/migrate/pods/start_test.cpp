#include "migrate/pods/reads.h"
#include "migrate/pods/start.h"

#include <atomic>
#include <mutex>
#include <thread>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "kube/testing.h"
#include "migrate/pods/testing.h"
#include "tests/support/kubesim.h"
#include "util/poll.h"

namespace lumadm::migrate::pods {
namespace {

using nlohmann::json;
using ::lumadm::kube::testing::FakeServer;
using testing::MakePod;
using testing::MgmtApi;
using ::testing::HasSubstr;

// Members are initialised in the order of their declaration, and client_ takes its reference from
// sim_, so sim_ has to stay above it. The simulator itself starts in SetUp, before a test body
// uses the client.
class PodsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(sim_.Start({.namespaces = {"ns1"}}));
  }
  // Created first, then replaced with its status (a create resets the status).
  void Put(const json& pod) {
    ASSERT_TRUE(sim_->Put(pod));
    ASSERT_TRUE(sim_->Put(pod));
  }
  json Stored(const std::string& name) { return *sim_->Get("v1", "Pod", "ns1", name); }
  // Reads the stored pod back and changes one flag, so labels and the rest of the status survive
  // the write. Tests call it while StartPod is polling, which then sees the pod ready at its next
  // check.
  void SetReady(const std::string& name) {
    json pod = Stored(name);
    pod["status"]["containerStatuses"][0]["ready"] = true;
    ASSERT_TRUE(sim_->Put(pod));
  }

  ::lumadm::testing::KubeSim sim_;
  ::lumadm::kube::Client& client_ = sim_.client();
  MgmtClient mgmt_;
};

TEST(MgmtClient, WireProtocol) {
  MgmtApi api;
  MgmtClient mgmt;
  json pod = MakePod("p", "dc1", api.server.port(), "running", false);
  // Features succeeds with a 2xx answer or 404, so the fake must be told to answer 200 before the
  // call is asserted.
  api.features_status = 200;
  ASSERT_TRUE(mgmt.Features(pod, std::chrono::seconds(5)));
  ASSERT_TRUE(mgmt.Start(pod));
  auto seen = api.server.Requests();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].method, "GET");
  EXPECT_EQ(seen[0].path, "/api/v0/metadata/versions/features");
  EXPECT_EQ(seen[1].method, "POST");
  EXPECT_EQ(seen[1].path, "/api/v0/lifecycle/start");
  for (const auto& s : seen) {
    EXPECT_EQ(s.Header("connection"), "close") << s.method;
    EXPECT_EQ(s.body, "") << s.method;
    EXPECT_EQ(s.Header("content-type"), "") << s.method;
  }
}

TEST(MgmtClient, AnswersAndFailures) {
  MgmtApi api;
  MgmtClient mgmt;
  json pod = MakePod("p", "dc1", api.server.port(), "running", false);
  // The two calls part ways at 404: Features takes it as an API without the list, while Start has
  // nothing to fall back on and fails.
  struct Case {
    int status;
    bool features_ok;
    bool start_ok;
  } cases[] = {{200, true, true}, {204, true, true}, {404, true, false}, {500, false, false}, {503, false, false}};
  for (const auto& c : cases) {
    api.features_status = c.status;
    api.start_status = c.status;
    auto f = mgmt.Features(pod, std::chrono::seconds(5));
    EXPECT_EQ(bool(f), c.features_ok) << c.status;
    // Of the statuses in the table, 500 and 503 get here. The status must be readable from the
    // error's code and reason, since IsMgmtApiRunning decides by them and not by the text.
    if (!f) {
      EXPECT_EQ(f.error().message, fmt::format("incorrect status code of {} when calling endpoint", c.status));
      EXPECT_TRUE(IsMgmtStatus(f.error(), c.status));
      EXPECT_FALSE(IsNotFound(f.error()));
    }
    EXPECT_EQ(bool(mgmt.Start(pod)), c.start_ok) << c.status;
  }

  // The last argument is the pod's IP. Without one there is no address to connect to, and the
  // error says so instead of reporting a failed connection.
  json no_ip = MakePod("p", "dc1", api.server.port(), "running", false, "");
  EXPECT_EQ(mgmt.Features(no_ip, std::chrono::seconds(5)).error().message, "pod p has no IP");
  json refused = MakePod("p", "dc1", 1, "running", false);
  EXPECT_FALSE(mgmt.Features(refused, std::chrono::seconds(5)));
}

TEST(MgmtClient, SilentApiDoesNotHang) {
  // Accepts the connection and never answers.
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  // The port stays zero, which lets the system pick a free one at bind; getsockname below reads
  // back which it was.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  // Listening is enough for a client to connect, because the kernel completes the handshake from
  // the backlog without an accept call. The request is then left waiting until the client's own
  // limit of 300 ms ends it.
  ASSERT_EQ(listen(fd, 4), 0);
  socklen_t len = sizeof addr;
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  MgmtClient mgmt;
  auto r = mgmt.Features(MakePod("p", "dc1", ntohs(addr.sin_port), "running", false), std::chrono::milliseconds(300));
  close(fd);
  ASSERT_FALSE(r);
  // A timeout must not look like an answer of 500, which would be taken as a database waiting for
  // its start.
  EXPECT_FALSE(IsMgmtStatus(r.error(), 500));
}

TEST(IsMgmtApiRunning, OnlyAnAnswerOf500) {
  MgmtApi api;
  MgmtClient mgmt;
  int port = api.server.port();
  // `asked` tells whether a request reached the API. It separates a "no" that the API gave from
  // one decided by the pod's own fields: the last four cases would answer 500, so the result is
  // false there just because nothing is sent.
  struct Case {
    const char* name;
    json pod;
    int features;
    bool want;
    bool asked;
  } cases[] = {
      {"stopped database", MakePod("p", "dc1", port, "running", false), 500, true, true},
      {"database runs", MakePod("p", "dc1", port, "running", false), 200, false, true},
      {"features missing", MakePod("p", "dc1", port, "running", false), 404, false, true},
      {"unavailable", MakePod("p", "dc1", port, "running", false), 503, false, true},
      {"container waiting", MakePod("p", "dc1", port, "waiting", false), 500, false, false},
      {"container terminated", MakePod("p", "dc1", port, "terminated", false), 500, false, false},
      {"no container status", MakePod("p", "dc1", port, "", false), 500, false, false},
      {"no pod IP", MakePod("p", "dc1", port, "running", false, ""), 500, false, false},
  };
  for (const auto& c : cases) {
    // The fake is shared by the cases and its count keeps growing, so the check compares with the
    // count before the call.
    int before = api.Count("/api/v0/metadata/versions/features");
    api.features_status = c.features;
    EXPECT_EQ(IsMgmtApiRunning(c.pod, mgmt), c.want) << c.name;
    EXPECT_EQ(api.Count("/api/v0/metadata/versions/features") > before, c.asked) << c.name;
  }
  // Nothing listens on port 5000 here: the refusal mentions 5000, which is not an answer of 500.
  EXPECT_FALSE(IsMgmtApiRunning(MakePod("p", "dc1", 5000, "running", false), mgmt));
}

TEST_F(PodsTest, NotReadyPodsOfOneDatacenter) {
  MgmtApi stopped;  // database stopped
  MgmtApi running;
  running.features_status = 200;
  // Two of the six pods should remain. b-up is dropped because it is ready, c-starting because its
  // API answers 200, d-waiting because its container does not run, and f-other-dc by the label
  // selector.
  Put(MakePod("a-down", "DC1", stopped.server.port(), "running", false));
  Put(MakePod("b-up", "DC1", running.server.port(), "running", true));
  Put(MakePod("c-starting", "DC1", running.server.port(), "running", false));
  Put(MakePod("d-waiting", "DC1", stopped.server.port(), "waiting", false));
  Put(MakePod("e-down", "DC1", stopped.server.port(), "running", false));
  Put(MakePod("f-other-dc", "dc2", stopped.server.port(), "running", false));

  // The label-safe form of "DC 1" is "DC1".
  auto got = NotReadyPods(client_, mgmt_, "DC 1");
  ASSERT_TRUE(got) << got.error().message;
  std::vector<std::string> names;
  for (const auto& p : *got) names.push_back(p["metadata"]["name"]);
  EXPECT_THAT(names, ::testing::ElementsAre("a-down", "e-down"));

  auto none = NotReadyPods(client_, mgmt_, "dc9");
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());

  // The labels are collected in a map, so the extra pair overwrites the value made from "DC1" and
  // the selector asks for dc2 alone.
  auto extra = DatacenterPods(client_, "DC1", {{kDatacenterLabel, "dc2"}});
  ASSERT_TRUE(extra);
  ASSERT_EQ(extra->size(), 1u);
  EXPECT_EQ((*extra)[0]["metadata"]["name"], "f-other-dc");
}

TEST_F(PodsTest, NotReadyPodsListError) {
  // This 500 comes from the Kubernetes API, not from a pod's management API, so it has to surface
  // as an error and not as an empty list of pods.
  sim_->AddFault({.method = "GET", .path_regex = "/api/v1/namespaces/ns1/pods", .code = 500, .reason = "InternalError",
                  .message = "etcd is down"});
  auto got = NotReadyPods(client_, mgmt_, "dc1");
  ASSERT_FALSE(got);
  EXPECT_THAT(got.error().message, HasSubstr("failed to call DatacenterPods "));
  EXPECT_THAT(got.error().message, HasSubstr("etcd is down"));
}

TEST_F(PodsTest, StartPodStartsWaitsAndLabels) {
  MgmtApi api;
  Put(MakePod("p0", "dc1", api.server.port(), "running", false));
  // The pod turns ready as a result of the start request and of nothing else, so StartPod can
  // finish only if it really sent one.
  api.on_start = [&] { SetReady("p0"); };
  FakeClock clock;
  console::Spinner spinner;
  ASSERT_TRUE(StartPod(client_, mgmt_, "ns1", "p0", spinner, clock));
  EXPECT_EQ(api.Count("/api/v0/lifecycle/start"), 1);
  json pod = Stored("p0");
  EXPECT_EQ(pod["metadata"]["labels"][kNodeStateLabel], "Started");
  EXPECT_EQ(pod["metadata"]["labels"][kDatacenterLabel], "dc1");  // other labels kept
}

TEST_F(PodsTest, StartPodWaitsForTheApiThenForReadiness) {
  MgmtApi api;
  api.features_status = 503;  // API still coming up
  Put(MakePod("p0", "dc1", api.server.port(), "running", false));
  // Each check of the fake clock moves the pod one step on: the API is
  // asked every half second, the pod read every 5 s.
  ScriptedClock clock;
  clock.on_sleep = [&](int n) {
    if (n == 3) api.features_status = 500;  // API up, database stopped
    if (n == 6) SetReady("p0");
  };
  console::Spinner spinner;
  ASSERT_TRUE(StartPod(client_, mgmt_, "ns1", "p0", spinner, clock));
  EXPECT_EQ(api.Count("/api/v0/metadata/versions/features"), 4);
  EXPECT_EQ(clock.Now() - Clock::time_point{}, 3 * kMgmtPollInterval + 3 * kPollInterval);
}

TEST_F(PodsTest, StartPodTimeouts) {
  struct Case {
    const char* name;
    int features_status, start_status;
    bool timed_out;
    std::chrono::minutes waited;
    int starts;
    const char* error;  // when not a time-out
  } cases[] = {
      // A pod whose database runs but is not ready is never ready to start.
      {"running", 200, 201, true, std::chrono::minutes(10), 0, ""},
      // Started but never ready: 15 more minutes, no label.
      {"stuck", 500, 201, true, std::chrono::minutes(15), 1, ""},
      // A refused start is returned as it is.
      {"refused", 500, 503, false, std::chrono::minutes(0), 1, "incorrect status code of 503 when calling endpoint"},
  };
  console::Spinner spinner;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    MgmtApi api;
    api.features_status = c.features_status;
    api.start_status = c.start_status;
    Put(MakePod(c.name, "dc1", api.server.port(), "running", false));
    FakeClock clock;
    auto r = StartPod(client_, mgmt_, "ns1", c.name, spinner, clock);
    ASSERT_FALSE(r);
    EXPECT_EQ(api.Count("/api/v0/lifecycle/start"), c.starts);
    if (c.timed_out) {
      EXPECT_TRUE(IsWaitTimeout(r.error())) << r.error().message;
      EXPECT_EQ(clock.Now() - Clock::time_point{}, c.waited);
      EXPECT_EQ(Stored(c.name)["metadata"]["labels"][kNodeStateLabel], "Ready-to-Start");
    } else {
      EXPECT_EQ(r.error().message, c.error);
    }
  }
  // The management API is asked every half second while the first wait lasts.
  MgmtApi polled;
  polled.features_status = 200;
  Put(MakePod("polled", "dc1", polled.server.port(), "running", false));
  FakeClock clock;
  ASSERT_FALSE(StartPod(client_, mgmt_, "ns1", "polled", spinner, clock));
  // (The last request gets what is left of the wait, a millisecond, and
  // may end before it is sent.)
  EXPECT_GE(polled.Count("/api/v0/metadata/versions/features"), kReadyToStartTimeout / kMgmtPollInterval);
}

// A pod found ready runs its database already (an earlier run started it and
// stopped before labelling it): it is taken as started, not waited for.
TEST_F(PodsTest, StartPodOfAPodAlreadyRunning) {
  MgmtApi api;
  // An answer of 200 never counts as ready to start, so the pod's ready flag alone can end the
  // first wait here.
  api.features_status = 200;
  Put(MakePod("up", "dc1", api.server.port(), "running", true));
  FakeClock clock;
  console::Spinner spinner;
  ASSERT_TRUE(StartPod(client_, mgmt_, "ns1", "up", spinner, clock));
  EXPECT_EQ(api.Count("/api/v0/lifecycle/start"), 0);
  EXPECT_EQ(Stored("up")["metadata"]["labels"][kNodeStateLabel], "Started");
  // The first check is made before any sleep, so a pod that is already ready costs no waiting.
  EXPECT_EQ(clock.Now() - Clock::time_point{}, std::chrono::seconds(0));
}

// The API server stumbles or hangs during the waits: a transient failure is
// tried again until the wait's bound, and a hung request ends with the time
// left in the wait (at most 30 s), so the wait keeps its bound.
TEST_F(PodsTest, StartPodWaitsThroughAStumblingServer) {
  MgmtApi api;
  Put(MakePod("p0", "dc1", api.server.port(), "running", false));
  api.on_start = [&] { SetReady("p0"); };
  for (int code : {503, 500, 429}) {
    sim_->AddFault({.method = "GET", .path_regex = "/api/v1/namespaces/ns1/pods", .code = code,
                    .reason = "ServiceUnavailable", .message = "try again"});
  }
  FakeClock clock;
  console::Spinner spinner;
  ASSERT_TRUE(StartPod(client_, mgmt_, "ns1", "p0", spinner, clock));
  EXPECT_EQ(Stored("p0")["metadata"]["labels"][kNodeStateLabel], "Started");

  // A definite answer still ends the wait at once.
  Put(MakePod("p1", "dc1", api.server.port(), "running", false));
  sim_->AddFault({.method = "GET", .path_regex = "/api/v1/namespaces/ns1/pods", .code = 403,
                  .reason = "Forbidden", .message = "no"});
  FakeClock other;
  auto r = StartPod(client_, mgmt_, "ns1", "p1", spinner, other);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, 403);
  EXPECT_EQ(other.Now() - Clock::time_point{}, std::chrono::seconds(0));
}

TEST_F(PodsTest, StartPodOfAMissingPod) {
  console::Spinner spinner;
  FakeClock clock;
  // The lookup ahead of the waits fails and its error is handed on as it is, so callers can still
  // recognise a missing pod.
  auto r = StartPod(client_, mgmt_, "ns1", "nope", spinner, clock);
  ASSERT_FALSE(r);
  EXPECT_TRUE(IsNotFound(r.error()));
}

// The kubelet writes the pod's status while the label is set: a conflict is
// read and written again; only a conflict that never ends is returned.
TEST_F(PodsTest, StartPodLabelUpdateConflict) {
  struct Case {
    const char* name;
    int conflicts;
    bool ok;
  } cases[] = {{"one conflict", 1, true}, {"endless conflicts", 1000, false}};
  for (const auto& c : cases) {
    MgmtApi api;
    // The simulator and its faults outlive one round of the loop, so the cases use different pods:
    // the fault for p0 does not match p1's path.
    const std::string name = c.ok ? "p0" : "p1";
    Put(MakePod(name, "dc1", api.server.port(), "running", false));
    api.on_start = [&] { SetReady(name); };
    sim_->AddFault({.method = "PUT", .path_regex = "/api/v1/namespaces/ns1/pods/" + name, .times = c.conflicts,
                    .code = 409, .reason = "Conflict", .message = "the object has been modified"});
    FakeClock clock;
    console::Spinner spinner;
    auto r = StartPod(client_, mgmt_, "ns1", name, spinner, clock);
    EXPECT_EQ(bool(r), c.ok) << c.name;
    if (!r) {
      EXPECT_TRUE(IsConflict(r.error())) << c.name;
    }
    // After endless conflicts the database runs although the label still says otherwise. Running
    // StartPod again would find the pod ready, send no second start and go straight to the label.
    EXPECT_EQ(Stored(name)["metadata"]["labels"][kNodeStateLabel], c.ok ? "Started" : "Ready-to-Start") << c.name;
  }
}

}  // namespace
}  // namespace lumadm::migrate::pods
