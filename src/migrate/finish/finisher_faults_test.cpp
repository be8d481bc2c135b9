// The commit against an API server that misbehaves while it creates the
// StatefulSets and the cluster resource and while it waits for them: each
// run ends with a clear error or completes, and a rerun once the server is
// healthy leaves what an undisturbed commit leaves.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/support/finish_world.h"

namespace lumadm::migrate {
namespace {

using finishtest::FinisherTest;
using finishtest::TestFinisher;
using finishtest::kNs;
using nlohmann::json;

constexpr const char* kRacks[] = {"testcluster-dc1-r1-sts", "testcluster-dc1-r2-sts"};

class FinisherFaults : public FinisherTest {
 protected:
  // A fresh world with the record, configuration and pods stored, and the
  // cluster's controllers reduced to what the commit waits for.
  void Prepare() {
    StartWorld({.tls = false, .anonymous = true});
    store();
    runControllersOnSleep();
  }

  Result<void> Commit() {
    TestFinisher f(*this, client(), clock_);
    console::Spinner none;
    ::testing::internal::CaptureStdout();
    auto r = f.FinishInstallation(none);
    ::testing::internal::GetCapturedStdout();
    return r;
  }

  // What a commit leaves: the StatefulSets' and the cluster resource's specs
  // and labels.
  json Left() {
    json out = json::object();
    for (const char* sts : kRacks) {
      auto s = server_->Get("apps/v1", "StatefulSet", kNs, sts);
      out[sts] = s ? json{{"labels", (*s)["metadata"]["labels"]}, {"spec", (*s)["spec"]}} : json();
    }
    auto c = server_->Get("lumidor.vantrel.com/v1beta2", "LumidorCluster", kNs, "testcluster");
    out["cluster"] = c ? json{{"labels", (*c)["metadata"].value("labels", json())}, {"spec", (*c)["spec"]}} : json();
    return out;
  }
};

TEST_F(FinisherFaults, EndClearlyAndARerunConverges) {
  Prepare();
  ASSERT_TRUE(Commit());
  const json want = Left();
  ASSERT_FALSE(want["cluster"].is_null());

  const std::string sts = "/apis/apps/v1/namespaces/import/statefulsets";
  const std::string clusters = "/apis/lumidor.vantrel.com/v1beta2/namespaces/import/lumidorclusters";
  const std::string dcs = "/apis/cassandra.vantrel.com/v1beta1/namespaces/import/cassandradatacenters";
  struct Case {
    const char* name;
    kubesim::FaultRule fault;
    std::string error;  // empty: the commit completes
  } cases[] = {
      {"500 creating the second StatefulSet", {.method = "POST", .path_regex = sts, .nth = 2}, "injected fault"},
      {"wrongly typed StatefulSet while waiting",
       {.method = "GET", .path_regex = sts, .times = 0, .code = 200,
        .raw_body = R"({"apiVersion":"apps/v1","kind":"StatefulSetList","metadata":{"resourceVersion":"1"},)"
                    R"("items":[{"metadata":{"name":"testcluster-dc1-r1-sts","resourceVersion":"1"},)"
                    R"("status":{"readyReplicas":"all"}}]})",
        .content_type = "application/json"},
       "StatefulSet testcluster-dc1-r1-sts status: \"readyReplicas\" is a string, not a whole number"},
      {"500 creating the cluster resource", {.method = "POST", .path_regex = clusters}, "injected fault"},
      // One stumble inside a wait: the wait goes on.
      {"503 reading the StatefulSet while waiting",
       {.method = "GET", .path_regex = sts, .nth = 2, .code = 503,
        .reason = "ServiceUnavailable", .message = "etcd leader changed"},
       ""},
      {"connection cut reading the StatefulSet while waiting",
       {.method = "GET", .path_regex = sts, .nth = 3, .code = 200, .cut = "abort"}, ""},
      {"503 waiting for the datacenter to appear",
       {.method = "GET", .path_regex = dcs, .code = 503, .reason = "ServiceUnavailable", .message = "busy"},
       ""},
      {"502 waiting for the datacenter to be ready",
       {.method = "GET", .path_regex = dcs, .nth = 3, .code = 502, .reason = "InternalError",
        .message = "bad gateway"},
       ""},
      {"429 with Retry-After reading the datacenter",
       {.method = "GET", .path_regex = dcs, .times = 2, .code = 429, .reason = "TooManyRequests",
        .message = "slow down", .retry_after_seconds = 1},
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Prepare();
    server_->AddFault(c.fault);
    auto r = Commit();
    server_->ClearFaults();
    if (c.error.empty()) {
      EXPECT_TRUE(r) << r.error().message;
    } else {
      ASSERT_FALSE(r);
      EXPECT_THAT(r.error().message, ::testing::HasSubstr(c.error));
      auto again = Commit();
      EXPECT_TRUE(again) << again.error().message;
    }
    EXPECT_EQ(Left(), want);
  }
}

}  // namespace
}  // namespace lumadm::migrate
