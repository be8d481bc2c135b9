// The import on a real control plane as administrators bound to exactly the
// rules of deploy/rbac/: each command succeeds with them and touches nothing
// beyond them (the audit log says), and with any one right taken away it is
// refused, naming that right, before it has changed anything.
#include <thread>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "harness.h"
#include "migrate/action/rights.h"
#include "rbac_support.h"

namespace lumadm::testing {
namespace {

using kube::Access;
using nlohmann::json;
using ::testing::HasSubstr;
namespace action = migrate::action;

const std::string kNs = "rbac";

class RealRbac : public ::testing::Test {
 protected:
  void SetUp() override {
    world_ = World::StartReal();
    hosts_ = world_->CreateHosts(RealCluster(2, 1));
    ASSERT_EQ(world_->Kubectl({"create", "namespace", kNs}).status, 0);
  }
  void TearDown() override {
    if (HasFailure() && world_) std::cerr << world_->RealLogs();
  }

  ProcessResult Run(size_t host, const std::string& user, std::vector<std::string> args) {
    args.insert(args.end(), {"-n", kNs, "--as", user});
    return world_->Lumadm(hosts_[host], args, std::chrono::seconds(600));
  }

  bool Drained(size_t host) {
    for (const auto& call : world_->ToolCalls(hosts_[host]))
      for (const auto& a : call.value("args", json::array()))
        if (a == "drain") return true;
    return false;
  }

  // The command with each of its rights taken away in turn: refused, naming
  // exactly that right, with nothing changed. Then with all of them: it
  // succeeds and asks for nothing else.
  // `import status` checks nothing first (it changes nothing): the API
  // server's refusal names the right, and a user who may not list Nodes
  // gets the report without that check.
  void Check(const std::string& step, size_t host, const std::vector<std::string>& args,
             const std::vector<Access>& rights, const std::vector<std::string>& files, const std::string& user,
             bool checked_first = true) {
    SCOPED_TRACE(step);
    const bool drained_before = Drained(host);
    for (size_t i = 0; i < rights.size(); ++i) {
      BindUser(*world_, fmt::format("{}-{}", step, i), files, kNs, &rights[i]);
    }
    for (size_t i = 0; i < rights.size(); ++i) {
      const Access& r = rights[i];
      SCOPED_TRACE(kube::Describe(r));
      const std::string who = fmt::format("{}-{}", step, i);
      const std::string want =
          r.cluster_scoped ? kube::Describe(r)
                           : fmt::format("{} in namespace \"{}\"", kube::Describe(r), r.namespace_.empty() ? kNs : r.namespace_);
      const size_t from = AuditSize(*world_);
      ProcessResult got;
      std::string refused;
      // The authorizer learns new bindings from a watch: until it has, more
      // rights than the one taken away are refused.
      const std::string server_says = fmt::format("cannot {} resource \"{}\"", r.verb, r.resource);
      const bool optional = !checked_first && r.verb == "list" && r.resource == "nodes";
      for (int attempt = 0; attempt < 100; ++attempt) {
        got = Run(host, who, args);
        if (checked_first) {
          const size_t at = got.out.find("does not have: ");
          const size_t end = got.out.find(" (the rules in", at);
          refused = at == std::string::npos || end == std::string::npos ? "" : got.out.substr(at + 15, end - at - 15);
          if (got.status == 0 || refused == want) break;
        } else if (optional ? got.status == 0 : (got.out + got.err).find(server_says) != std::string::npos) {
          break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
      }
      EXPECT_EQ(got.status, optional ? 0 : 1) << got.out << got.err;
      if (checked_first) {
        EXPECT_EQ(refused, want) << got.out;
      } else if (!optional) {
        EXPECT_THAT(got.out + got.err, HasSubstr(server_says));
      }
      for (const Seen& s : SeenOf(*world_, who, from, kNs)) EXPECT_FALSE(s.write) << Show(s.access);
      EXPECT_EQ(Drained(host), drained_before);
    }
    const size_t from = AuditSize(*world_);
    ProcessResult ok = Run(host, user, args);
    ASSERT_EQ(ok.status, 0) << ok.out << ok.err;
    for (const Seen& s : SeenOf(*world_, user, from, kNs))
      EXPECT_TRUE(Holds(rights, s.access)) << step << " asked for " << Show(s.access) << ", which it does not check first";
  }

  std::unique_ptr<World> world_;
  std::vector<std::string> hosts_;
};

TEST_F(RealRbac, EachCommandWithExactlyItsRules) {
  const std::vector<std::string> host = {"import-host.yaml", "image-config.yaml"};
  const std::vector<std::string> commit = {"import-commit.yaml", "image-config.yaml"};
  BindUser(*world_, "importer", host, kNs);
  BindUser(*world_, "committer", commit, kNs);
  Check("init", 0, {"import", "init"}, action::InitRights(), host, "importer");
  Check("add", 0, {"import", "add"}, action::AddRights(), host, "importer");
  Check("status", 0, {"import", "status"}, action::StatusRights(), host, "importer", false);
  Check("rollback", 0, {"import", "rollback"}, action::RollbackRights(), host, "importer");
  for (size_t h : {0u, 1u}) {
    ProcessResult add = Run(h, "importer", {"import", "add"});
    ASSERT_EQ(add.status, 0) << add.out << add.err;
  }
  Check("start", 0, {"import", "start"}, action::StartRights(), host, "importer");
  Check("commit", 0, {"import", "commit"}, action::CommitRights(), commit, "committer");
  ProcessResult status = Run(0, "importer", {"import", "status"});
  EXPECT_EQ(status.status, 0) << status.out << status.err;
}

}  // namespace
}  // namespace lumadm::testing
