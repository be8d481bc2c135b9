#include "kube/election.h"

#include <gtest/gtest.h>

#include "kube/lock.h"
#include "kube/nodes.h"

#include <condition_variable>
#include <gmock/gmock.h>
#include "kube/log.h"
#include <re2/re2.h>

#include "kube/testing.h"

namespace lumadm::kube {
namespace {
using nlohmann::json;
using testing::FakeServer;

// Leases with optimistic concurrency, as the API server keeps them.
class LeaseServer {
 public:
  // One handler plays discovery, create, read and update under mu, the same lock Spec and Put
  // take. The counter rv is shared by all Leases and grows with each write, so no two stored
  // objects carry the same resourceVersion.
  LeaseServer() {
    server.Handle([this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard l(mu);
      const std::string base = "/apis/coordination.k8s.io/v1/namespaces/ns/leases";
      auto status = [&](int code, const std::string& reason, const std::string& msg) {
        res.status = code;
        res.set_content(json{{"kind", "Status"}, {"status", "Failure"}, {"reason", reason}, {"message", msg}, {"code", code}}.dump(),
                        "application/json");
      };
      // Answers the client's discovery, from which it learns the resource name and scope of the
      // kind Lease.
      if (req.path == "/apis/coordination.k8s.io/v1")
        return res.set_content(R"({"resources":[{"name":"leases","kind":"Lease","namespaced":true}]})", "application/json");
      // Reads still work while this is set, so an elector gets its "not found" or its record and
      // then fails at the write.
      if (fail_writes && req.method != "GET") return status(500, "InternalError", "writes are failing");
      if (req.method == "POST" && req.path == base) {
        json obj = json::parse(req.body);
        std::string name = obj["metadata"]["name"];
        if (leases.contains(name)) return status(409, "AlreadyExists", "leases.coordination.k8s.io \"" + name + "\" already exists");
        obj["metadata"]["resourceVersion"] = std::to_string(++rv);
        leases[name] = obj;
        res.status = 201;
        return res.set_content(obj.dump(), "application/json");
      }
      // The rest of the path after the base and one slash is the name: ".../leases/lock" gives
      // "lock".
      std::string name = req.path.substr(base.size() + 1);
      if (!leases.contains(name)) return status(404, "NotFound", "leases.coordination.k8s.io \"" + name + "\" not found");
      if (req.method == "GET") return res.set_content(leases[name].dump(), "application/json");
      if (req.method == "PUT") {
        json obj = json::parse(req.body);
        // The version sent must equal the stored one. A body without a version counts as "" and is
        // refused too, since stored versions are numbers from 1 up.
        if (obj["metadata"].value("resourceVersion", "") != leases[name]["metadata"]["resourceVersion"])
          return status(409, "Conflict", "Operation cannot be fulfilled on leases.coordination.k8s.io \"" + name +
                                             "\": the object has been modified; please apply your changes to the latest version and try again");
        obj["metadata"]["resourceVersion"] = std::to_string(++rv);
        leases[name] = obj;
        return res.set_content(obj.dump(), "application/json");
      }
      status(405, "MethodNotAllowed", "no");
    });
  }
  Client Open() {
    Settings s;
    s.server = server.Url();
    return *Client::Open(s, "ns");
  }
  json Spec(const std::string& name) {
    std::lock_guard l(mu);
    return leases.at(name)["spec"];
  }
  // Stores a Lease directly, past the create and version checks, to set up a holder that no
  // elector in the test stands for. It still takes a new version, so later updates are checked as
  // usual.
  void Put(const std::string& name, json spec) {
    std::lock_guard l(mu);
    leases[name] = {{"apiVersion", "coordination.k8s.io/v1"}, {"kind", "Lease"},
                    {"metadata", {{"name", name}, {"namespace", "ns"}, {"resourceVersion", std::to_string(++rv)}}},
                    {"spec", spec}};
  }

  FakeServer server;
  std::mutex mu;
  std::map<std::string, json> leases;
  int rv = 0;
  bool fail_writes = false;
};

// Every elector made here contends for the same Lease, ns/lock, with the default 10 s lease, 5 s
// deadline and 2 s retry.
LeaderElector Elector(LeaseServer& s, const std::string& id, FakeClock& clock, std::function<void()> started = {}) {
  return LeaderElector(LeaseLock(s.Open(), "lock", id), ElectionConfig{}, clock, std::move(started));
}

TEST(Election, CreateTakeOverAfterExpiryAndRelease) {
  LeaseServer s;
  FakeClock clock;
  auto a = Elector(s, "host-a", clock);
  auto b = Elector(s, "host-b", clock);

  ASSERT_TRUE(a.TryAcquireOrRenew());  // no Lease: created
  json spec = s.Spec("lock");
  EXPECT_EQ(spec["holderIdentity"], "host-a");
  EXPECT_EQ(spec["leaseDurationSeconds"], 10);
  EXPECT_EQ(spec["leaseTransitions"], 0);
  EXPECT_TRUE(RE2::FullMatch(spec["renewTime"].get<std::string>(), R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}Z)"));

  // A holder that stops renewing: taken over only once its record has been
  // unchanged for the lease duration on the taker's clock.
  EXPECT_FALSE(b.TryAcquireOrRenew());
  // The elector b first saw the record at 0 s. At 9.9 s it is still unexpired, and this second
  // refusal does not restart the count because the record has not changed.
  clock.Advance(std::chrono::milliseconds(9900));
  EXPECT_FALSE(b.TryAcquireOrRenew());
  // Now 10.1 s have passed since b first saw the record, more than its 10 s, so b may take it.
  clock.Advance(std::chrono::milliseconds(200));
  ASSERT_TRUE(b.TryAcquireOrRenew());
  spec = s.Spec("lock");
  EXPECT_EQ(spec["holderIdentity"], "host-b");
  EXPECT_EQ(spec["leaseTransitions"], 1);

  // Renewing keeps acquireTime and transitions.
  std::string acquired = spec["acquireTime"];
  // Two seconds is well inside b's own lease, so this renewal takes the path that updates without
  // reading first.
  clock.Advance(std::chrono::seconds(2));
  ASSERT_TRUE(b.TryAcquireOrRenew());
  EXPECT_EQ(s.Spec("lock")["acquireTime"], acquired);
  EXPECT_EQ(s.Spec("lock")["leaseTransitions"], 1);

  // Release: empty holder, duration 1, transitions unchanged; taken at once.
  ASSERT_TRUE(b.Release());
  spec = s.Spec("lock");
  EXPECT_EQ(spec["holderIdentity"], "");
  EXPECT_EQ(spec["leaseDurationSeconds"], 1);
  EXPECT_EQ(spec["leaseTransitions"], 1);
  // The elector a still has itself as the last observed holder, but from 0 s, and the clock is at
  // 12.1 s. Its own lease is therefore over, so it reads the Lease, finds the holder empty and
  // takes it without a wait.
  ASSERT_TRUE(a.TryAcquireOrRenew());
  EXPECT_EQ(s.Spec("lock")["leaseTransitions"], 2);
}

TEST(Election, OfTwoConcurrentTakersOneWins) {
  LeaseServer s;
  s.Put("lock", {{"holderIdentity", ""}, {"leaseDurationSeconds", 1}, {"leaseTransitions", 4}});
  FakeClock clock;
  // Both read the same record; the second write carries a stale resourceVersion.
  LeaseLock la(s.Open(), "lock", "a"), lb(s.Open(), "lock", "b");
  ASSERT_TRUE(la.Get());
  ASSERT_TRUE(lb.Get());
  LeaderElectionRecord ra{"a", 10, MicroTimeNow(), MicroTimeNow(), 5}, rb{"b", 10, MicroTimeNow(), MicroTimeNow(), 5};
  // This write moves the stored version from 1 to 2, while lb still holds the object with version
  // 1.
  ASSERT_TRUE(la.Update(ra));
  auto lost = lb.Update(rb);
  ASSERT_FALSE(lost);
  // The error must be recognisable as a conflict, not just a failure, and the check below shows
  // that the losing write changed nothing.
  EXPECT_TRUE(IsConflict(lost.error()));
  EXPECT_EQ(s.Spec("lock")["holderIdentity"], "a");
}

TEST(Election, RunLogsAcquiresSignalsAndReleasesOnCancel) {
  LeaseServer s;
  // No process stands behind this holder, so its record never changes and can only run out.
  s.Put("lock", {{"holderIdentity", "dead-host"}, {"leaseDurationSeconds", 10}, {"leaseTransitions", 0}});
  std::vector<std::string> records;
  SetLogSinkForTesting([&](const std::string& level, const std::string& msg) { records.push_back(level + " " + msg); });
  FakeClock clock;
  std::stop_source stop;
  auto start = clock.Now();
  Clock::duration waited{};
  // The callback notes the time of acquisition and then requests the stop. Run reaches Renew with
  // the stop already set, so it renews nothing and goes straight to the release.
  auto e = Elector(s, "me", clock, [&] {
    waited = clock.Now() - start;
    stop.request_stop();
  });
  e.Run(stop.get_token());
  // The sink refers to the local records, so it is removed before they go out of scope.
  SetLogSinkForTesting({});
  // Retries are 2 to 4.4 s apart, so the dead holder's 10 s pass after 3 to 5 waits.
  EXPECT_GE(waited, std::chrono::seconds(10));
  // The longest case is an attempt just before 10 s that is refused, followed by one longest wait:
  // 10 + 4.4 = 14.4 s.
  EXPECT_LE(waited, std::chrono::milliseconds(14400));
  EXPECT_EQ(s.Spec("lock")["holderIdentity"], "");
  // The takeover raised the count from 0 to 1, and the release kept it.
  EXPECT_EQ(s.Spec("lock")["leaseTransitions"], 1);
  ASSERT_GE(records.size(), 2u);
  EXPECT_EQ(records[0], "I attempting to acquire leader lease ns/lock...");
  EXPECT_EQ(records[1], "I successfully acquired lease ns/lock");
}

TEST(Election, FailuresAreLoggedAndRetried) {
  LeaseServer s;
  s.fail_writes = true;
  std::vector<std::string> records;
  SetLogSinkForTesting([&](const std::string& level, const std::string& msg) { records.push_back(level + " " + msg); });
  FakeClock clock;
  auto e = Elector(s, "me", clock);
  // The read finds no Lease, so the attempt goes on to Create, which fails with the 500 answer.
  EXPECT_FALSE(e.TryAcquireOrRenew());
  s.fail_writes = false;
  EXPECT_TRUE(e.TryAcquireOrRenew());
  s.fail_writes = true;
  // The release tries an update and reports its failure to the caller as well as to the log.
  EXPECT_FALSE(e.Release());
  SetLogSinkForTesting({});
  // Exactly two: the successful attempt in between logs nothing, as the success message comes from
  // Acquire and not from TryAcquireOrRenew.
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0], "E error initially creating leader election record: writes are failing");
  EXPECT_EQ(records[1], "E Failed to release lock: writes are failing");
}

TEST(Election, ConfigValidation) {
  // The defaults pass: 10 s is more than 5 s, and 5 s is more than 2 * 1.2 = 2.4 s.
  EXPECT_TRUE(ValidateElectionConfig({}));
  // Equal lease and renew times fail, as the lease must be strictly longer.
  EXPECT_FALSE(ValidateElectionConfig({std::chrono::seconds(5), std::chrono::seconds(5), std::chrono::seconds(2)}));
  // Here the renew deadline of 2 s is below the 2.4 s that the retry period asks for.
  EXPECT_FALSE(ValidateElectionConfig({std::chrono::seconds(10), std::chrono::seconds(2), std::chrono::seconds(2)}));
}

// Read as empty, a wrongly typed holder would free a lock another run holds.
TEST(Election, AWronglyTypedLeaseIsRefused) {
  struct Case {
    const char* spec;
    const char* error;
  } cases[] = {
      {R"({"holderIdentity":7})", "Lease x spec: \"holderIdentity\" is a number, not a string"},
      {R"({"holderIdentity":"a","renewTime":{}})", "Lease x spec: \"renewTime\" is an object, not a string"},
      {R"({"leaseDurationSeconds":"15"})", "Lease x spec: \"leaseDurationSeconds\" is a string, not a whole number"},
      {R"({"leaseTransitions":4294967296})", "Lease x spec: \"leaseTransitions\" is out of range: 4294967296"},
  };
  for (const auto& c : cases) {
    auto r = LeaderElectionRecord::FromSpec(nlohmann::json::parse(c.spec), "Lease x spec");
    ASSERT_FALSE(r) << c.spec;
    EXPECT_EQ(r.error().message, c.error);
  }
  // Members that are absent are no error, unlike members of the wrong type: this spec has no times
  // and no transitions.
  auto ok = LeaderElectionRecord::FromSpec(nlohmann::json::parse(R"({"holderIdentity":"a","leaseDurationSeconds":15})"), "");
  ASSERT_TRUE(ok) << ok.error().message;
  EXPECT_EQ(ok->holder_identity, "a");
  EXPECT_EQ(ok->lease_duration_seconds, 15);
}

// A holder that has lost the Lease must find out before it acts: renewals
// refused past the renew deadline end the hold (Lost), and a Lease another
// run took while this one could not renew (suspended past the lease
// duration) fails the fence at once, before the background election notices.
class HeldLockTest : public ::testing::Test {
 protected:
  // Short durations so the renew deadline passes within moments.
  static ElectionConfig Short() {
    return {std::chrono::milliseconds(900), std::chrono::milliseconds(450), std::chrono::milliseconds(100)};
  }
  // The default durations unless a test needs the deadline to pass soon, so
  // a loaded machine cannot lose the lock where the test does not expect it.
  HeldLock Acquire(const ElectionConfig& config = {}) {
    auto held = AcquireLock({}, s.Open(), "lock", SystemClock(), config);
    EXPECT_TRUE(held) << held.error().message;
    return std::move(*held);
  }
  static bool LostWithin(std::stop_token lost, std::chrono::seconds limit) {
    std::mutex m;
    std::condition_variable_any cv;
    std::unique_lock l(m);
    cv.wait_for(l, lost, limit, [] { return false; });
    return lost.stop_requested();
  }
  // The holders' background releases end before the server goes.
  void TearDown() override { WaitForReleases(std::chrono::seconds(10)); }
  LeaseServer s;
};

TEST_F(HeldLockTest, AFenceRenewsWhileTheLeaseIsStillHeld) {
  HeldLock held = Acquire();
  const std::string holder = s.Spec("lock")["holderIdentity"];
  ASSERT_FALSE(holder.empty());
  ASSERT_TRUE(held.Holding("the drain"));
  auto fenced = held.Fence("the drain");
  ASSERT_TRUE(fenced) << fenced.error().message;
  EXPECT_EQ(s.Spec("lock")["holderIdentity"], holder);
  EXPECT_FALSE(held.Lost().stop_requested());
}

TEST_F(HeldLockTest, RenewalsRefusedPastTheDeadlineLoseTheLock) {
  HeldLock held = Acquire(Short());
  {
    std::lock_guard l(s.mu);
    s.fail_writes = true;
  }
  ASSERT_TRUE(LostWithin(held.Lost(), std::chrono::seconds(30)));
  auto holding = held.Holding("the drain of this host's database");
  ASSERT_FALSE(holding);
  EXPECT_EQ(holding.error().message,
            "the migrator lock was lost (its renewals failed for longer than the renew deadline); the drain of this "
            "host's database not started");
  EXPECT_FALSE(held.Fence("the drain"));
}

TEST_F(HeldLockTest, ALeaseTakenByAnotherRunFailsTheFence) {
  HeldLock held = Acquire();
  // What a second run writes once this holder's renewals stopped for longer
  // than the lease (a suspended process): the background election has not
  // looked yet, the fence must.
  s.Put("lock", {{"holderIdentity", "other"}, {"leaseDurationSeconds", 10}, {"leaseTransitions", 1}});
  auto fenced = held.Fence("the drain");
  ASSERT_FALSE(fenced);
  EXPECT_THAT(fenced.error().message, ::testing::StartsWith("the migrator lock was lost ("));
  EXPECT_THAT(fenced.error().message, ::testing::EndsWith("); the drain not started"));
  EXPECT_TRUE(held.Lost().stop_requested());
  EXPECT_EQ(s.Spec("lock")["holderIdentity"], "other");  // never taken back
}

// The holder's whole process stops (SIGSTOP, a paused VM): here its
// election's clock stops, so no renewal is sent. Another run takes the
// Lease once it has expired; when the holder goes on, its fence fails
// before anything irrevocable.
TEST_F(HeldLockTest, AHolderSuspendedPastTheLeaseFailsItsFence) {
  class PausableClock : public Clock {
   public:
    time_point Now() override { return SystemClock().Now(); }
    void Sleep(duration d) override {
      std::unique_lock l(mu);
      cv.wait(l, [&] { return !paused; });
      l.unlock();
      SystemClock().Sleep(d);
    }
    void Pause(bool p) {
      std::lock_guard l(mu);
      paused = p;
      cv.notify_all();
    }
    std::mutex mu;
    std::condition_variable cv;
    bool paused = false;
  } suspended;
  auto held = AcquireLock({}, s.Open(), "lock", suspended, Short());
  ASSERT_TRUE(held) << held.error().message;
  const std::string holder = s.Spec("lock")["holderIdentity"];
  suspended.Pause(true);

  auto taker = AcquireLock({}, s.Open(), "lock", SystemClock(), Short());
  ASSERT_TRUE(taker) << taker.error().message;
  EXPECT_NE(s.Spec("lock")["holderIdentity"], holder);

  suspended.Pause(false);
  auto fenced = held->Fence("the drain of this host's database");
  ASSERT_FALSE(fenced);
  EXPECT_THAT(fenced.error().message, ::testing::EndsWith("; the drain of this host's database not started"));
  EXPECT_NE(s.Spec("lock")["holderIdentity"], holder);  // the new holder keeps it
  held->Release();
  taker->Release();
}

TEST(Nodes, InternalAddressesToNames) {
  FakeServer server;
  server.Handle([](const httplib::Request& req, httplib::Response& res) {
    // The kind is marked as not namespaced, so the namespace "any" given to Open must not show up
    // in the request path checked at the end.
    if (req.path == "/api/v1")
      return res.set_content(R"({"resources":[{"name":"nodes","kind":"Node","namespaced":false}]})", "application/json");
    res.set_content(R"({"items":[
      {"metadata":{"name":"n1"},"status":{"addresses":[{"type":"InternalIP","address":"10.0.0.1"},{"type":"ExternalIP","address":"1.2.3.4"},{"type":"Hostname","address":"n1"}]}},
      {"metadata":{"name":"n2"},"status":{"addresses":[{"type":"InternalIP","address":"10.0.0.2"},{"type":"InternalIP","address":"fd00::2"}]}},
      {"metadata":{"name":"n3"},"status":{"addresses":[{"type":"InternalIP","address":"10.0.0.2"}]}},
      {"metadata":{"name":"n4"}}]})",
                    "application/json");
  });
  Settings s;
  s.server = server.Url();
  Client c = *Client::Open(s, "any");
  auto ips = GetAllKubernetesNodeIPAddresses(c);
  ASSERT_TRUE(ips) << ips.error().message;
  EXPECT_EQ(*ips, (std::map<std::string, std::string>{{"10.0.0.1", "n1"}, {"10.0.0.2", "n3"}, {"fd00::2", "n2"}}));
  EXPECT_EQ(server.Requests().back().path, "/api/v1/nodes");
}

// An answer the API server would never send is refused, naming the field,
// rather than leaving a host without its Node.
TEST(Nodes, WronglyTypedAddressesAreRefused) {
  struct Case {
    const char* items;
    const char* error;
  } cases[] = {
      {R"([5])", "the server's list of nodes: \"items[0]\" is a number, not an object"},
      {R"([{"metadata":{"name":"n1"},"status":"Ready"}])", "Node n1: \"status\" is a string, not an object"},
      {R"([{"metadata":{"name":"n1"},"status":{"addresses":{}}}])",
       "Node n1 status: \"addresses\" is an object, not an array"},
      {R"([{"metadata":{"name":"n1"},"status":{"addresses":["10.0.0.1"]}}])",
       "Node n1 status: \"addresses[0]\" is a string, not an object"},
      {R"([{"metadata":{"name":"n1"},"status":{"addresses":[{"type":"InternalIP","address":167772161}]}}])",
       "Node n1 status.addresses[0]: \"address\" is a number, not a string"},
  };
  // Each case puts the wrong type one step deeper, from the item down to the address itself, and
  // the message must name that step. A new server per case keeps the answers apart.
  for (const auto& c : cases) {
    FakeServer server;
    std::string body = std::string(R"({"items":)") + c.items + "}";
    server.Handle([body](const httplib::Request& req, httplib::Response& res) {
      if (req.path == "/api/v1")
        return res.set_content(R"({"resources":[{"name":"nodes","kind":"Node","namespaced":false}]})", "application/json");
      res.set_content(body, "application/json");
    });
    Settings s;
    s.server = server.Url();
    Client client = *Client::Open(s, "any");
    auto ips = GetAllKubernetesNodeIPAddresses(client);
    ASSERT_FALSE(ips) << c.items;
    EXPECT_EQ(ips.error().message, c.error);
  }
}

}  // namespace
}  // namespace lumadm::kube
