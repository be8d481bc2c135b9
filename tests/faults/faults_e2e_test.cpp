// The commands against an API server that misbehaves: errors, throttling,
// slow, cut, garbled, wrongly typed and oversized answers, endless conflicts.
// Every run must end (completed, or failed with a clear error) well within
// its time limit, and a rerun once the server is healthy must store what an
// undisturbed run stores.
#include <sys/inotify.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "faults.h"
#include "util/base64.h"

namespace lumadm::testing {
namespace {

using nlohmann::json;
using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::Not;

// GoogleTest builds a new fixture for every test, so each one starts with a World of its own,
// which goes away with the fixture.
class Faults : public ::testing::Test {
 protected:
  void SetUp() override { world_ = World::Start(); }

  // What is stored in the namespace, without the server's bookkeeping.
  json Stored(const std::string& ns) {
    json out = json::object();
    for (const char* kind : {"clusterconfigs.vantrel.com", "configmaps", "secrets", "services", "endpoints"}) {
      json list = world_->KubectlJson({"get", kind, "-n", ns});
      json items = json::array();
      // Strip removes status and metadata, and with it the namespace, so what two namespaces hold
      // can be compared. The arrays keep the server's order, and that order counts in the
      // comparison.
      for (const auto& item : list.value("items", json::array())) items.push_back(Strip(item));
      out[kind] = items;
    }
    return out;
  }

  std::unique_ptr<World> world_;
};

// Rule() puts the case's namespace in for NS. The optional tail lets the pattern match both the
// collection and single objects in it.
const std::string kRecord = "/apis/vantrel.com/v1alpha1/namespaces/NS/clusterconfigs(/.*)?";

// Takes a reference result from an undisturbed run, then gives each fault a namespace of its own:
// one run under the fault, checked for its outcome, and one rerun without it, which must store the
// same as the reference. A failed run may therefore leave partial objects behind, as long as the
// next run can finish from them.
TEST_F(Faults, ImportInitEndsClearlyAndARerunConverges) {
  const std::vector<std::string> creds = {"--username", "dbadmin", "--password", "db-test-pw",
                                          "--jmxusername", "jmxadmin", "--jmxpassword", "jmx-test-pw"};
  json d = ThreeNodeCluster();
  d["credentials"] = {{"username", "dbadmin"}, {"password", "db-test-pw"},
                      {"jmx_username", "jmxadmin"}, {"jmx_password", "jmx-test-pw"}};
  std::string host = world_->CreateHost(d, 0);
  auto init = [&](const std::string& ns, std::vector<std::string> flags) {
    std::vector<std::string> args = {"import", "init", "-n", ns};
    args.insert(args.end(), creds.begin(), creds.end());
    args.insert(args.end(), flags.begin(), flags.end());
    return world_->Lumadm(host, args);
  };
  // Runs before any fault is added, as its result is the yardstick for all cases.
  ProcessResult undisturbed = init("reference", {});
  ASSERT_EQ(undisturbed.status, 0) << undisturbed.out << undisturbed.err;
  const json want = Stored("reference");

  const std::string ns_path = "/api/v1/namespaces/NS";
  // Fields left out keep Fault's defaults: the first matching request, once, with code 200. A case
  // with an empty error must complete, as with the two 429 answers that carry a Retry-After of 1;
  // a 429 without one ends the run with the server's message. A delay of 8000 ms against a
  // --request-timeout of 2s forces the timeout, and 200 MiB unpacked exceeds the limit of 128 MiB.
  const Case cases[] = {
      {"500 once", {.method = "POST", .path = ns_path + "/configmaps", .code = 500}, {}, "injected fault"},
      {"429 with Retry-After", {.method = "GET", .path = kRecord, .times = 2, .code = 429,
                                .reason = "TooManyRequests", .message = "slow down", .retry_after = 1},
       {}, ""},
      {"429 without Retry-After", {.method = "POST", .path = ns_path + "/secrets", .code = 429,
                                   .reason = "TooManyRequests", .message = "slow down"},
       {}, "slow down"},
      // Waits are capped, so a huge Retry-After costs seconds, not days.
      {"huge Retry-After, capped", {.method = "POST", .path = ns_path + "/services", .code = 429,
                                    .reason = "TooManyRequests", .message = "slow down", .retry_after = 999999},
       {}, ""},
      {"huge Retry-After past --request-timeout",
       {.method = "POST", .path = ns_path + "/services", .times = 0, .code = 429, .reason = "TooManyRequests",
        .message = "slow down", .retry_after = 999999},
       {"--request-timeout", "3s"}, "slow down"},
      {"slow answer past --request-timeout", {.method = "GET", .path = ns_path, .delay_ms = 8000},
       {"--request-timeout", "2s"}, "timed out"},
      {"reset mid-body", {.method = "GET", .path = ns_path, .cut = "abort"}, {}, "Get \""},
      {"truncated body", {.method = "GET", .path = kRecord, .cut = "truncate"}, {}, "Get \""},
      {"non-JSON body", {.method = "GET", .path = ns_path, .raw_body = "<html>bad gateway</html>"}, {}, "JSON"},
      {"wrongly typed body",
       {.method = "GET", .path = kRecord,
        .raw_body = R"({"apiVersion":"vantrel.com/v1alpha1","kind":"ClusterConfig",)"
                    R"("metadata":{"name":"cluster-migrate-config"},"spec":{"nodeinfos":"three"}})",
        .content_type = "application/json"},
       {}, "nodeinfos"},
      {"wrongly typed metadata",
       {.method = "GET", .path = ns_path, .raw_body = R"({"apiVersion":"v1","kind":"Namespace","metadata":5})",
        .content_type = "application/json"},
       {}, "\"metadata\" is a number, not an object"},
      {"gzip bomb", {.method = "GET", .path = ns_path, .gzip_bomb_mib = 200}, {}, "larger than 128 MiB"},
      {"endless 409", {.method = "", .path = kRecord, .times = 0, .code = 409, .reason = "Conflict",
                       .message = "the object has been modified"},
       {}, "the object has been modified"},
  };
  int i = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new namespace each time, fault1, fault2 and so on, so what one case leaves behind cannot
    // help or hinder the next.
    std::string ns = "fault" + std::to_string(++i);
    world_->Server().AddFault(Rule(c.fault, ns));
    // The fatal check in ExpectOutcome returns only from ExpectOutcome itself, so the rerun below
    // happens even when that check fails.
    ExpectOutcome(c, init(ns, c.flags));
    // Without this, a rule with times 0, as in the endless 409 case, would also hit the rerun.
    world_->Server().ClearFaults();
    ProcessResult rerun = init(ns, {});
    ASSERT_EQ(rerun.status, 0) << rerun.out << rerun.err;
    EXPECT_EQ(Stored(ns), want);
  }
}

// Same pattern as for import init, but all registrations go to the lumidor namespace, so cases are
// told apart by the name of the destination.
TEST_F(Faults, RegisterEndsClearlyAndARerunConverges) {
  // Both sides on one server, through its two users.
  auto reg = [&](const std::string& name) {
    return RunProcess({BinaryPath("lumadm"), "register", "--source-context", "kubesim", "--dest-context",
                       "kubesim-cert", "--source-kubeconfig", world_->Kubeconfig(), "--dest-kubeconfig",
                       world_->Kubeconfig(), "--destination-name", name},
                      {"HOME=" + world_->Dir(), "NO_COLOR=1"});
  };
  auto stored = [&](const std::string& name) {
    json secret = world_->KubectlJson({"get", "secret", name, "-n", "lumidor"});
    json config = world_->KubectlJson({"get", "clientconfigs.config.k8ssandra.io", name, "-n", "lumidor"});
    // The stored kubeconfig, with this registration's name taken out.
    std::string kubeconfig = Base64Decode(secret["data"].value("kubeconfig", "")).value_or("");
    // The replacement text contains no registration name, so each round leaves one fewer and the
    // loop ends. Without it, a kubeconfig that holds its own name could never equal the reference.
    for (auto at = kubeconfig.find(name); at != std::string::npos; at = kubeconfig.find(name))
      kubeconfig.replace(at, name.size(), "<name>");
    // dump() writes object keys in sorted order, so equal specs give equal text.
    std::string spec = config.value("spec", json::object()).dump();
    for (auto at = spec.find(name); at != std::string::npos; at = spec.find(name)) spec.replace(at, name.size(), "<name>");
    return json{{"kubeconfig", kubeconfig}, {"spec", spec}};
  };
  ProcessResult undisturbed = reg("reference");
  ASSERT_EQ(undisturbed.status, 0) << undisturbed.out << undisturbed.err;
  const json want = stored("reference");
  // A missing or undecodable kubeconfig reads as an empty string in stored(), and two empty
  // strings would compare equal, so the reference must be shown to hold a token.
  ASSERT_THAT(want["kubeconfig"].get<std::string>(), HasSubstr("token: ")) << want.dump(2);

  // Contains no NS, so Rule() leaves it as it is, and the name passed there changes nothing.
  const std::string secrets = "/api/v1/namespaces/lumidor/secrets(/.*)?";
  // Faults that must end the run have times 0 here, since register repeats failed attempts and
  // gets past a single 500, which import init reports as an error.
  const Case cases[] = {
      {"500 once", {.method = "POST", .path = secrets, .code = 500}, {}, ""},  // register tries again itself
      {"429 with Retry-After", {.method = "GET", .path = secrets, .times = 2, .code = 429,
                                .reason = "TooManyRequests", .message = "slow down", .retry_after = 1},
       {}, ""},
      {"endless 429 without Retry-After", {.method = "GET", .path = secrets, .times = 0, .code = 429,
                                           .reason = "TooManyRequests", .message = "slow down"},
       {}, "slow down"},
      {"reset mid-body", {.method = "GET", .path = secrets, .times = 0, .cut = "abort"}, {}, "Get \""},
      {"non-JSON body", {.method = "GET", .path = secrets, .times = 0, .raw_body = "<html>oops</html>"}, {}, "JSON"},
      {"wrongly typed body",
       {.method = "GET", .path = secrets, .times = 0,
        .raw_body = R"({"apiVersion":"v1","kind":"Secret","type":5,"data":{"token":7}})",
        .content_type = "application/json"},
       {}, "the server's list of secrets has no items"},
      {"gzip bomb", {.method = "GET", .path = secrets, .times = 0, .gzip_bomb_mib = 200}, {},
       "larger than 128 MiB"},
      {"endless 409", {.method = "POST", .path = secrets, .times = 0, .code = 409, .reason = "Conflict",
                       .message = "the object has been modified"},
       {}, "the object has been modified"},
  };
  int i = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string name = "fault" + std::to_string(++i);
    world_->Server().AddFault(Rule(c.fault, name));
    ExpectOutcome(c, reg(name));
    world_->Server().ClearFaults();
    ProcessResult rerun = reg(name);
    ASSERT_EQ(rerun.status, 0) << rerun.out << rerun.err;
    EXPECT_EQ(stored(name), want);
  }
}

// "Connected" is said only once the server has answered: with credentials it
// refuses, each command's connection step fails instead.
TEST_F(Faults, ConnectedOnlyAfterTheServerAnswered) {
  std::string host = world_->CreateHost(ThreeNodeCluster(), 0);
  const std::vector<std::vector<std::string>> commands = {
      {"import", "init"}, {"import", "add"}, {"import", "commit", "dc1"}};
  for (auto args : commands) {
    SCOPED_TRACE(args[1]);
    // The token is wrong on purpose; the run must get as far as the server's answer and stop
    // there.
    args.insert(args.end(), {"-n", "refused", "--token", "not-the-token"});
    ProcessResult r = world_->Lumadm(host, args);
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    // Contains compares whole lines here, leading spaces included, so both texts must follow the
    // wording of the commands to the letter.
    EXPECT_THAT(Lines(r.out), Not(Contains(" SUCCESS  Connected to Kubernetes node"))) << r.out;
    EXPECT_THAT(Lines(r.out),
                Contains("  ERROR   Failed to connect to Kubernetes node: unable to retrieve the server's API list: "
                         "Unauthorized"))
        << r.out;
  }
}

// A whole `import init` opens the kubeconfig once: the namespace, the
// settings, the clients and the lock's client all come from one reading.
TEST_F(Faults, ImportInitReadsTheKubeconfigOnce) {
  json d = ThreeNodeCluster();
  d["credentials"] = {{"username", "dbadmin"}, {"password", "db-test-pw"},
                      {"jmx_username", "jmxadmin"}, {"jmx_password", "jmx-test-pw"}};
  std::string host = world_->CreateHost(d, 0);
  // Non-blocking, so that the reading loop below stops when the queue is empty instead of waiting
  // for another event.
  int fd = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  ASSERT_GE(fd, 0);
  // Added only now, after the host is set up, so opens before the run do not count. The watch sees
  // opens by any process, so nothing else may touch the kubeconfig until the events are read.
  ASSERT_GE(inotify_add_watch(fd, world_->Kubeconfig().c_str(), IN_OPEN), 0);
  ProcessResult r = world_->Lumadm(host, {"import", "init", "-n", "once", "--username", "dbadmin", "--password",
                                          "db-test-pw", "--jmxusername", "jmxadmin", "--jmxpassword", "jmx-test-pw"});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  int opens = 0;
  // The buffer is read as inotify_event records, so it needs their alignment.
  alignas(inotify_event) char buf[4096];
  // read returns -1 once nothing is queued, and otherwise whole events only.
  for (ssize_t n; (n = read(fd, buf, sizeof buf)) > 0;) {
    // Records vary in size: each is the fixed header plus len bytes of name, so p moves by both.
    for (char* p = buf; p < buf + n; p += sizeof(inotify_event) + reinterpret_cast<inotify_event*>(p)->len) ++opens;
  }
  close(fd);
  EXPECT_EQ(opens, 1);
}

// Every output, log and command line of these runs, searched for the secrets
// they used: the database and JMX passwords, the kubeconfig's token and the
// data plane's service-account token. Runs stopped by SIGTERM and SIGINT in
// the middle of a tool call count too, with what they left in the temporary
// folder.
TEST_F(Faults, SecretsNeverShow) {
  namespace fs = std::filesystem;
  // These are looked for by substring search at the end, so they must not occur in ordinary
  // output.
  const std::string db_pw = "db-secret-pw-0x5eed", jmx_pw = "jmx-secret-pw-0x5eed";
  json d = ThreeNodeCluster();
  d["credentials"] = {{"username", "dbadmin"}, {"password", db_pw}, {"jmx_username", "jmxadmin"},
                      {"jmx_password", jmx_pw}};
  std::string host = world_->CreateHost(d, 0);
  // The temporary folder the runs (and their tools) inherit.
  std::string tmp = world_->Dir() + "/tmp";
  fs::create_directories(tmp);
  const char* old_tmp = std::getenv("TMPDIR");
  // Copied before setenv, which may invalidate the pointer from getenv. Unset and empty look the
  // same here, and both are restored as unset.
  std::string saved_tmp = old_tmp ? old_tmp : "";
  setenv("TMPDIR", tmp.c_str(), 1);
  setenv("LUMADM_PASSWORD", db_pw.c_str(), 1);
  setenv("LUMADM_JMX_PASSWORD", jmx_pw.c_str(), 1);

  std::vector<std::pair<std::string, std::string>> seen;  // where, what
  auto keep = [&](const std::string& where, const ProcessResult& r) {
    seen.emplace_back(where + " stdout", r.out);
    seen.emplace_back(where + " stderr", r.err);
  };
  const std::vector<std::string> init = {"import", "init", "-n", "secrets", "--username", "dbadmin",
                                         "--jmxusername", "jmxadmin"};
  ProcessResult ok = world_->Lumadm(host, init);
  EXPECT_EQ(ok.status, 0) << ok.out << ok.err;
  keep("import init", ok);

  // A nodetool that stops its caller while the credential files exist.
  const std::string nodetool = host + "/kelva/resources/cassandra/bin/nodetool";
  ASSERT_TRUE(fs::exists(nodetool));
  for (const char* sig : {"TERM", "INT"}) {
    std::string wrapper = world_->Dir() + "/nodetool-" + sig;
    // The script sends the signal to its parent, waits a second so that the parent can act on it,
    // then turns into the real nodetool with the same arguments.
    WriteFile(wrapper, fmt::format("#!/bin/sh\nkill -{} $PPID\nsleep 1\nexec {} \"$@\"\n", sig, nodetool));
    fs::permissions(wrapper, fs::perms::owner_all);
    std::vector<std::string> args = init;
    args.insert(args.end(), {"--nodetool-path", wrapper});
    args[3] = fmt::format("secrets-{}", sig);
    ProcessResult stopped = world_->Lumadm(host, args);
    EXPECT_NE(stopped.status, 0) << sig << ": " << stopped.out << stopped.err;
    keep(std::string("import init stopped by SIG") + sig, stopped);
  }

  ProcessResult reg = RunProcess({BinaryPath("lumadm"), "register", "--source-context", "kubesim", "--dest-context",
                                  "kubesim-cert", "--source-kubeconfig", world_->Kubeconfig(), "--dest-kubeconfig",
                                  world_->Kubeconfig(), "--destination-name", "secrets"},
                                 {"HOME=" + world_->Dir(), "NO_COLOR=1"});
  EXPECT_EQ(reg.status, 0) << reg.out << reg.err;
  keep("register", reg);

  if (saved_tmp.empty()) unsetenv("TMPDIR"); else setenv("TMPDIR", saved_tmp.c_str(), 1);
  unsetenv("LUMADM_PASSWORD");
  unsetenv("LUMADM_JMX_PASSWORD");

  // The request log, the tools' command lines, and every file left behind
  // in the temporary folder and the discovery cache.
  std::string requests;
  for (const auto& req : world_->Server().Requests()) requests += req.ToJson().dump() + "\n";
  seen.emplace_back("request log", requests);
  for (const json& call : world_->ToolCalls(host)) seen.emplace_back("tool call", call.dump());
  // recursive_directory_iterator throws on a missing folder, so both must exist by now.
  for (const std::string& dir : {tmp, world_->Dir() + "/cache"}) {
    for (const auto& entry : fs::recursive_directory_iterator(dir)) {
      if (entry.is_regular_file()) seen.emplace_back(entry.path().string(), ReadFile(entry.path().string()));
    }
  }
  // Checked after the loop above, so the content of a leftover file has been collected for the
  // search as well.
  EXPECT_TRUE(fs::is_empty(tmp)) << "a run left files in the temporary folder";

  std::vector<std::string> secrets = {db_pw, jmx_pw};
  std::string config = ReadFile(world_->Kubeconfig());
  auto at = config.find("token: ");
  ASSERT_NE(at, std::string::npos);
  // "token: " is 7 characters, so the value starts at at + 7 and runs to the end of the line. For
  // "token: abc" with at = 10 the line feed is at 20, and 20 - 10 - 7 = 3 characters are taken.
  secrets.push_back(config.substr(at + 7, config.find('\n', at) - at - 7));
  json token_secret = world_->KubectlJson({"get", "secret", "lumidor-secret", "-n", "lumidor"});
  auto sa_token = Base64Decode(token_secret["data"].value("token", ""));
  // An empty string is a substring of every text, so an empty token would fail every check below.
  ASSERT_TRUE(sa_token && !sa_token->empty());
  secrets.push_back(*sa_token);
  for (const auto& [where, text] : seen) {
    for (const auto& secret : secrets) {
      EXPECT_THAT(text, Not(HasSubstr(secret))) << where << " shows a secret";
    }
  }
}

}  // namespace
}  // namespace lumadm::testing
