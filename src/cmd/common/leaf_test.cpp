/*
 * Tests the leaf pattern by running small commands through cli::Execute and looking at the records
 * they filled. One record logs its steps and can fail at a chosen one, the other has a run step
 * and no connection flags. A harness puts both under one group and keeps shared ownership of them,
 * so a test can read them after the run. The last test registers the connection flags on a bare
 * flag set and checks their defaults.
 */
#include "cmd/common/leaf.h"

#include <sstream>

#include <gtest/gtest.h>

#include "cli/execute.h"

namespace lumadm::cmd {
namespace {

// Records the steps in the order they ran; fails at the step named by fail_at.
struct StepOptions : CommonOptions {
  std::string fail_at;
  std::string own;
  std::vector<std::string> steps;
  std::vector<std::string> args;

  void AddFlags(cli::FlagSet& f) { f.String("fail-at", 0, &fail_at, "", "step that fails"); }
  Result<> Complete(cli::Command&, const std::vector<std::string>& a) {
    // Stored before the step can fail, so the test can check the arguments in the "complete" case
    // too.
    args = a;
    return step("complete");
  }
  Result<> Validate() { return step("validate"); }
  Result<> Run() { return step("run"); }

  Result<> step(const std::string& name) {
    steps.push_back(name);
    // The step is logged before this check, so a failing step is still in the list. The code 404
    // differs from the expected exit status 1, which shows that the status is not taken from the
    // error.
    if (fail_at == name) return Fail(Error{"failed in " + name, 404, "NotFound"});
    return {};
  }
};

// A single run step and no connection flags.
struct BareOptions {
  std::string name;
  bool ran = false;
  void AddFlags(cli::FlagSet& f) {
    f.String("name", 0, &name, "", "a name");
    f.MarkRequired("name");
  }
  Result<> Run() {
    ran = true;
    return {};
  }
};

struct Harness {
  std::unique_ptr<cli::Command> root = NewGroup("tool [subcommand] [flags]");
  std::shared_ptr<StepOptions> steps = std::make_shared<StepOptions>();
  std::shared_ptr<BareOptions> bare = std::make_shared<BareOptions>();
  Harness() {
    // Both pointers stay null, which is enough because neither record reads or writes its streams.
    Streams s;
    root->Add(NewLeaf(LeafSpec{.use = "steps [flags]", .short_desc = "runs steps"}, steps, s));
    root->Add(NewLeaf(LeafSpec{.use = "bare [flags]"}, bare, s));
  }
  int Run(std::vector<std::string> args, std::string* err = nullptr) {
    std::ostringstream o, e;
    int st = cli::Execute(*root, args, o, e);
    if (err) *err = e.str();
    return st;
  }
};

TEST(Leaf, StepsRunInOrderAndTheFirstErrorEndsIt) {
  struct Case {
    std::string fail_at;
    std::vector<std::string> steps;
    int status;
  } cases[] = {
      {"", {"complete", "validate", "run"}, 0},
      {"complete", {"complete"}, 1},
      {"validate", {"complete", "validate"}, 1},
      {"run", {"complete", "validate", "run"}, 1},
  };
  for (const auto& c : cases) {
    // A fresh harness for each case, since the step list only grows and flag values stay in the
    // record.
    Harness h;
    std::string err;
    // One positional argument and one connection flag: "a" must reach Complete alone, and "prod"
    // must land in the record's own copy of the flags.
    std::vector<std::string> args = {"steps", "a", "-n", "prod"};
    // Without the flag, fail_at keeps its default "", which matches no step name.
    if (!c.fail_at.empty()) args.push_back("--fail-at=" + c.fail_at);
    EXPECT_EQ(h.Run(args, &err), c.status) << c.fail_at;
    EXPECT_EQ(h.steps->steps, c.steps);
    EXPECT_EQ(h.steps->conn.namespace_, "prod");
    EXPECT_EQ(h.steps->args, std::vector<std::string>{"a"});
    if (c.status == 1) {
      EXPECT_TRUE(err.starts_with("Error: failed in " + c.fail_at + "\n")) << err;
    }
  }
}

TEST(Leaf, ConnectionFlagsOnlyWhereTheRecordHasThem) {
  Harness h;
  EXPECT_NE(h.root->Child("steps")->Flags().Lookup("kubeconfig"), nullptr);
  std::string err;
  // The group above has its own --kubeconfig, yet the leaf refuses it: the group's connection
  // flags are not passed down.
  EXPECT_EQ(h.Run({"bare", "--name", "x", "--kubeconfig", "k"}, &err), 1);
  EXPECT_TRUE(err.starts_with("Error: unknown flag: --kubeconfig\n")) << err;
  EXPECT_FALSE(h.bare->ran);
  // The earlier run already gave --name to its harness, so the check for the missing flag starts
  // from a new one.
  Harness missing;
  EXPECT_EQ(missing.Run({"bare"}, &err), 1);
  EXPECT_TRUE(err.starts_with("Error: required flag(s) \"name\" not set\n")) << err;
  Harness good;
  EXPECT_EQ(good.Run({"bare", "--name", "x"}), 0);
  EXPECT_TRUE(good.bare->ran);
}

TEST(ConnectionFlags, DefaultsFollowTheEnvironment) {
  struct Case {
    const char* kubecachedir;
    const char* home;
    std::string want;
  } cases[] = {
      {"/var/cache/kube", "/home/ann", "/var/cache/kube"},
      {nullptr, "/home/ann", "/home/ann/.kube/cache"},
      {"", "/home/ann", "/home/ann/.kube/cache"},  // set but empty counts as unset
  };
  for (const auto& c : cases) {
    // The environment belongs to the whole process, so each case sets or clears the variable
    // itself instead of relying on the case before.
    if (c.kubecachedir) ::setenv("KUBECACHEDIR", c.kubecachedir, 1); else ::unsetenv("KUBECACHEDIR");
    ::setenv("HOME", c.home, 1);
    kube::ConnectionFlags flags;
    cli::FlagSet set;
    // No command line is parsed: registering the flags is what writes the defaults into the
    // record.
    AddConnectionFlags(set, &flags);
    EXPECT_EQ(flags.cache_dir, c.want);
    EXPECT_EQ(flags.request_timeout, "0");
    EXPECT_FALSE(flags.insecure_skip_tls_verify);
  }
  ::unsetenv("KUBECACHEDIR");
}

}  // namespace
}  // namespace lumadm::cmd
