/*
 * Checks how the database host's tools are started, what their endings become and what happens to
 * the credential files. The plain tests compare argument vectors and summary text; the SimHostTest
 * ones run simulated tools under a temporary folder and read the log of calls those tools leave.
 * Others put a small shell script in the place of nodetool or cqlsh, to see the files while the
 * child runs or to end a process by a signal. TMPDIR and PATH are changed for the whole process,
 * so tests within it must run one after another.
 */
#include "migrate/exec/runner.h"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "console/log.h"
#include "console/testing.h"
#include "migrate/exec/secret_files.h"
#include "migrate/exec/status.h"
#include "sim/host/host.h"

namespace lumadm::migrate::exec {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

using Args = std::vector<std::string>;

// With no JMX user the command comes first; with one, exactly four arguments precede it. Other
// tests here rely on these positions, such as the script that reads the password file as its
// fourth argument.
TEST(NodetoolArgs, BuildsTheVector) {
  struct Case {
    std::string name;
    std::string user, pwfile, command;
    Args extra, want;
  } cases[] = {
      {"no_jmx_user", "", "", "status", {}, {"status", "-Dcom.sun.jndi.rmiURLParsing=legacy"}},
      {"jmx_user_gets_password_file",
       "jmx",
       "/tmp/x/jmxremote.password",
       "sjk",
       {"mx", "-b", "java.lang:type=Runtime", "-mg", "-f", "SpecVersion"},
       {"-u", "jmx", "-pwf", "/tmp/x/jmxremote.password", "sjk", "-Dcom.sun.jndi.rmiURLParsing=legacy", "mx", "-b",
        "java.lang:type=Runtime", "-mg", "-f", "SpecVersion"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(NodetoolArgs(c.command, c.extra, c.user, c.pwfile), c.want) << c.name;
  }
}

TEST(CqlshArgs, BuildsTheVector) {
  EXPECT_EQ(CqlshArgs("10.0.0.1", {"-e", "select 1;"}, ""), (Args{"10.0.0.1", "-e", "select 1;"}));
  EXPECT_EQ(CqlshArgs("", {"-e", "q"}, "/t/cqlshrc"), (Args{"", "--cqlshrc", "/t/cqlshrc", "-e", "q"}));
}

TEST(CqlshLocation, SitsBesideNodetool) {
  struct Case {
    std::string nodetool, want;
  } cases[] = {
      {"/opt/kelva/resources/cassandra/bin/nodetool", "/opt/kelva/resources/cassandra/bin/cqlsh"},
      {"/opt/bin/", "/opt/bin/cqlsh"},
      {"nodetool", "cqlsh"},
      {"bin/nodetool", "bin/cqlsh"},
      {"", "cqlsh"},
  };
  for (const auto& c : cases) EXPECT_EQ(cqlShLocation(c.nodetool), c.want) << c.nodetool;
}

TEST(MaskedArgs, HidesPasswordValues) {
  EXPECT_EQ(MaskedArgs({"-u", "jmx", "-pw", "secret", "status"}), "[-u jmx -pw ****** status]");
  EXPECT_EQ(MaskedArgs({"h", "--user", "u", "--password", "secret"}), "[h --user u --password ******]");
  EXPECT_EQ(MaskedArgs({}), "[]");
}

// A simulated three-node cluster with JMX and CQL authentication, one host laid out.
class SimHostTest : public ::testing::Test {
 protected:
  // cluster.json describes the cluster, h1 is the root of the first node's host, and tmp takes the
  // credential folders. The one planned fault makes `nodetool describecluster` exit with status 2
  // after writing to both streams.
  void SetUp() override {
    dir_ = fs::path(::testing::TempDir()) / ("runner-" + std::to_string(::getpid()) + "-" +
                                              ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_ / "tmp");
    nlohmann::json desc = {
        {"cluster_name", "Test Cluster"},
        {"credentials", {{"username", "dba"}, {"password", "cql pass"}, {"jmx_username", "jmx"}, {"jmx_password", "jmx-Secret1"}}},
        {"nodes",
         {{{"address", "10.0.0.1"}, {"rack", "r1"}, {"host_id", "11111111-1111-4111-8111-111111111111"}},
          {{"address", "10.0.0.2"}, {"rack", "r2"}, {"host_id", "22222222-2222-4222-8222-222222222222"}},
          {{"address", "10.0.0.3"}, {"rack", "r1"}, {"host_id", "33333333-3333-4333-8333-333333333333"}}}},
        {"faults", {{"nodetool describecluster", {{"exit", 2}, {"stdout", "partial\n"}, {"stderr", "error: boom\n"}}}}}};
    std::ofstream(dir_ / "cluster.json") << desc.dump();
    auto host = simhost::CreateHost({.description = (dir_ / "cluster.json").string(), .root = (dir_ / "h1").string(), .node = 0});
    ASSERT_TRUE(host) << host.error().message;
    paths_ = *host;
    // An unset TMPDIR is remembered as empty, and TearDown then unsets it again. Without the
    // restore, later tests would look for a folder that is gone.
    old_tmpdir_ = std::getenv("TMPDIR") ? std::getenv("TMPDIR") : "";
    ::setenv("TMPDIR", (dir_ / "tmp").c_str(), 1);
  }
  void TearDown() override {
    if (old_tmpdir_.empty()) ::unsetenv("TMPDIR");
    else ::setenv("TMPDIR", old_tmpdir_.c_str(), 1);
    fs::remove_all(dir_);
  }

  // Holds both logins, so a test can also show that neither tool is given the other's.
  ToolCredentials Jmx() const { return {"dba", "cql pass", "jmx", "jmx-Secret1"}; }

  // Every command line the host's tools were started with.
  std::vector<nlohmann::json> Calls() const {
    std::vector<nlohmann::json> out;
    std::ifstream in(paths_.calls_log);
    std::string line;
    while (std::getline(in, line)) out.push_back(nlohmann::json::parse(line));
    return out;
  }

  bool TmpEmpty() const { return fs::is_empty(dir_ / "tmp"); }

  fs::path dir_;
  simhost::HostPaths paths_;
  std::string old_tmpdir_;
};

TEST_F(SimHostTest, NodetoolWithJmxCredentialsNeverShowsThePassword) {
  console::ScopedCapture capture;
  // The command line is logged as a debug record, so the level has to be lowered for the capture
  // to hold it.
  console::diag::SetLevel(console::LogLevel::Debug);
  auto nodes = RetrieveStatusFromNodetool(paths_.nodetool, Jmx());
  // Set back before the first ASSERT, which leaves the test on failure and would skip it.
  console::diag::SetLevel(console::LogLevel::Info);
  ASSERT_TRUE(nodes) << nodes.error().message;
  ASSERT_EQ(nodes->size(), 3u);
  EXPECT_EQ((*nodes)[2].ordinal, "1");

  auto calls = Calls();
  ASSERT_EQ(calls.size(), 1u);
  std::string cmdline = calls[0]["cmdline"].dump();
  EXPECT_THAT(cmdline, Not(HasSubstr("jmx-Secret1")));
  EXPECT_THAT(cmdline, Not(HasSubstr("cql pass")));
  // The list is -u, jmx, -pwf, the file, the command and the JNDI setting. The file's path varies
  // between runs, so args[3] is not compared but checked for being gone.
  auto args = calls[0]["args"].get<Args>();
  ASSERT_EQ(args.size(), 6u);
  EXPECT_EQ(args[0], "-u");
  EXPECT_EQ(args[1], "jmx");
  EXPECT_EQ(args[2], "-pwf");
  EXPECT_EQ(args[4], "status");
  EXPECT_EQ(args[5], "-Dcom.sun.jndi.rmiURLParsing=legacy");
  EXPECT_FALSE(fs::exists(args[3])) << "password file left behind";
  EXPECT_TRUE(TmpEmpty());

  EXPECT_THAT(capture.Err(), HasSubstr("Executing nodetool from path: " + paths_.nodetool +
                                       " with the following params: [-u jmx -pwf "));
  EXPECT_THAT(capture.Err(), Not(HasSubstr("jmx-Secret1")));
}

TEST_F(SimHostTest, CqlshGetsCredentialsThroughAPrivateCqlshrc) {
  auto out = ExecCQLSH(paths_.nodetool, "10.0.0.1", {"-e", "select * from system_schema.keyspaces;"}, Jmx());
  ASSERT_TRUE(out) << out.error().message;
  EXPECT_THAT(*out, HasSubstr("system_auth"));
  auto calls = Calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_THAT(calls[0]["cmdline"].dump(), Not(HasSubstr("cql pass")));
  EXPECT_THAT(calls[0]["cmdline"].dump(), Not(HasSubstr("jmx")));
  EXPECT_EQ(calls[0]["args"][1], "--cqlshrc");
  EXPECT_TRUE(TmpEmpty());
}

// The runs are held as functions, so each one happens in the loop and the check for leftovers
// follows it directly. An expected text matches any part of the message. Two cases pass the other
// tool's login, or a password without its user name, showing that just the tool's own user name
// decides whether a login is sent.
TEST_F(SimHostTest, FailuresAreWrappedAsTheToolEnded) {
  struct Case {
    std::string name;
    std::function<Result<std::string>()> run;
    std::string error;  // empty: success
  } cases[] = {
      {"nodetool_wrong_jmx_password",
       [&] { return ExecNodetool(paths_.nodetool, "info", {}, {"", "", "jmx", "wrong"}); },
       "unable to execute nodetool: nodetool: Failed to connect to '127.0.0.1:7199' - SecurityException: 'Authentication failed! Invalid username or password'.: exit status 1"},
      {"nodetool_without_credentials",
       [&] { return ExecNodetool(paths_.nodetool, "info", {}, {"dba", "cql pass", "", ""}); },
       "unable to execute nodetool: nodetool: Failed to connect to '127.0.0.1:7199' - SecurityException: 'Authentication failed! Credentials required'.: exit status 1"},
      {"nodetool_exit_2_is_not_wrapped",
       [&] { return ExecNodetool(paths_.nodetool, "describecluster", {}, Jmx()); }, "exit status 2"},
      // cqlsh's reason is on standard error only.
      {"cqlsh_bad_credentials",
       [&] { return ExecCQLSH(paths_.nodetool, "10.0.0.1", {"-e", "select 1;"}, {"dba", "nope", "", ""}); },
       "unable to execute cqlsh: Connection error: ('Unable to connect to any servers', {'10.0.0.1:9042': "
       "AuthenticationFailed('Failed to authenticate to 10.0.0.1:9042: Error from server: code=0100 [Bad credentials]"},
      {"cqlsh_no_credentials",
       [&] { return ExecCQLSH(paths_.nodetool, "", {"-e", "select 1;"}, {"", "pw", "jmx", "jmx-Secret1"}); },
       "unable to execute cqlsh: Connection error: ('Unable to connect to any servers'"},
      {"missing_program",
       [&] { return ExecNodetool((dir_ / "nowhere/nodetool").string(), "info", {}, {}); },
       "No such file or directory"},
  };
  for (const auto& c : cases) {
    auto got = c.run();
    ASSERT_FALSE(got) << c.name;
    EXPECT_THAT(got.error().message, HasSubstr(c.error)) << c.name;
    EXPECT_TRUE(TmpEmpty()) << c.name;
  }
  // exit status 2 keeps exactly the exit text
  auto two = ExecNodetool(paths_.nodetool, "describecluster", {}, Jmx());
  // Compared whole, as the substring match above would also accept a wrapped message. The fault's
  // "partial" and "boom" texts must not appear.
  EXPECT_EQ(two.error().message, "exit status 2");
}

// The steps depend on each other: the wrong login is tried while the database still answers, drain
// needs it running, and only after stopdaemon can the connection be refused.
TEST_F(SimHostTest, DrainAndStopdaemonStopTheNode) {
  // A database that answers with a refused login is not a stopped one.
  auto refused = ExecNodetool(paths_.nodetool, "info", {}, {"", "", "jmx", "wrong-one"});
  ASSERT_FALSE(refused);
  EXPECT_FALSE(IsNoDatabase(refused.error())) << refused.error().message;
  ASSERT_TRUE(ExecNodetool(paths_.nodetool, "drain", {}, Jmx()));
  auto stop = ExecNodetool(paths_.nodetool, "stopdaemon", {}, Jmx());
  ASSERT_TRUE(stop) << stop.error().message;
  auto after = ExecNodetool(paths_.nodetool, "info", {}, Jmx());
  ASSERT_FALSE(after);
  EXPECT_EQ(after.error().message,
            "unable to execute nodetool: nodetool: Failed to connect to '127.0.0.1:7199' - ConnectException: "
            "'Connection refused (Connection refused)'.: exit status 1");
  EXPECT_TRUE(IsNoDatabase(after.error()));
  auto cql = ExecCQLSH(paths_.nodetool, "10.0.0.1", {"-e", "select 1;"}, Jmx());
  EXPECT_FALSE(cql);
}

TEST_F(SimHostTest, DisableServiceThroughSudo) {
  // The simulated folder goes first in PATH, so `sudo` is found there and the machine's own
  // services are left alone. PATH is put back before the assertions, which may leave the test
  // early.
  std::string old_path = std::getenv("PATH");
  ::setenv("PATH", (paths_.bin + ":" + old_path).c_str(), 1);
  auto ok = DisableService("kelva");
  auto bad = DisableService("cassandra");
  ::setenv("PATH", old_path.c_str(), 1);
  ASSERT_TRUE(ok) << ok.error().message;
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message, "unable to disable KELVA systemd service: exit status 1");
  auto calls = Calls();
  // One request leaves two records, sudo's own and that of the systemctl it started, so the first
  // two belong to the kelva call.
  ASSERT_GE(calls.size(), 2u);
  EXPECT_EQ(calls[0]["args"], nlohmann::json({"systemctl", "disable", "kelva"}));
  EXPECT_EQ(calls[1]["tool"], "systemctl");
}

// The credential files as the child sees them: private, and gone afterwards.
// A database still starting: the real tool's message and stack trace, on
// either exit status, are told apart from a failure.
TEST_F(SimHostTest, AStartingDatabaseIsToldApart) {
  // Status 2 would be returned as bare exit text and status 1 as an ordinary failure if the
  // message were not looked for first.
  for (int exit : {1, 2}) {
    SCOPED_TRACE(exit);
    // The host already exists at this point, so the fault takes effect because the simulated tools
    // read the description when they are called. The second pass overwrites the key set by the
    // first.
    nlohmann::json desc = nlohmann::json::parse(std::ifstream(dir_ / "cluster.json"));
    desc["faults"]["nodetool status"] = {{"exit", exit},
                                         {"stderr", "error: Server is not initialized yet\n-- StackTrace --\n"
                                                    "java.lang.RuntimeException: Server is not initialized yet\n"
                                                    "\tat org.apache.cassandra.service.StorageService.getLocalHostId\n"}};
    std::ofstream(dir_ / "cluster.json") << desc.dump();
    auto got = ExecNodetool(paths_.nodetool, "status", {}, {});
    ASSERT_FALSE(got);
    EXPECT_TRUE(IsStarting(got.error())) << got.error().message;
    EXPECT_FALSE(IsNoDatabase(got.error()));
    EXPECT_THAT(got.error().message, HasSubstr("still starting"));
  }
}

// The same three secrets serve every case; the empty one must change nothing. In last_five_lines
// seven lines are non-blank, so 1 and 2 drop out and "  7  " is trimmed. In
// long_line_keeps_its_end 3003 characters are cut to the last 1000, which are 997 x's and END.
TEST(StderrSummary, SaysWhatWentWrongWithoutSecrets) {
  struct Case {
    std::string name, err;
    std::string want;
  } cases[] = {
      {"empty", "", ""},
      {"one_line", "nodetool: Failed to connect\n", "nodetool: Failed to connect"},
      {"stack_trace_dropped", "error: No nodes present\n-- StackTrace --\njava.lang.RuntimeException: x\n\tat a.b(c)\n",
       "error: No nodes present"},
      {"last_five_lines", "1\n2\n\n3\n4\n5\n6\n  7  \n", "3; 4; 5; 6; 7"},
      {"secrets_masked", "login jmx-Secret1 refused for dba/cql pass\n", "login ****** refused for dba/******"},
      {"control_characters", "bad \x1b[31mred\x1b[0m\n", "bad ?[31mred?[0m"},
      {"long_line_keeps_its_end", std::string(3000, 'x') + "END\n", "..." + std::string(997, 'x') + "END"},
  };
  for (const auto& c : cases) EXPECT_EQ(StderrSummary(c.err, {"jmx-Secret1", "cql pass", ""}), c.want) << c.name;
}

// The script plays nodetool: it prints the modes of its fourth argument, the password file, and of
// the folder around it, then the file's content. The expected output is those three lines: 600 for
// the file, 700 for the folder, then user and password.
TEST(SecretFiles, ArePrivateWhileTheToolRuns) {
  fs::path dir = fs::path(::testing::TempDir()) / ("secret-" + std::to_string(::getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir / "tmp");
  fs::path script = dir / "nodetool";
  std::ofstream(script) << "#!/bin/sh\n"
                           "stat -c '%a' \"$4\" \"$(dirname \"$4\")\"\n"
                           "cat \"$4\"\n";
  fs::permissions(script, fs::perms(0755));
  ::setenv("TMPDIR", (dir / "tmp").c_str(), 1);
  auto out = ExecNodetool(script.string(), "status", {}, {"", "", "jmx", "p@ss"});
  ::unsetenv("TMPDIR");
  ASSERT_TRUE(out) << out.error().message;
  EXPECT_EQ(*out, "600\n700\njmx p@ss\n");
  EXPECT_TRUE(fs::is_empty(dir / "tmp"));
  fs::remove_all(dir);
}

// Stopped while the tool runs (Ctrl-C, a kill, a closed terminal): the
// credentials are removed before the process ends as the signal says.
TEST(SecretFiles, AreRemovedWhenTheRunIsStoppedBySignal) {
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) {
    SCOPED_TRACE(strsignal(sig));
    fs::path dir = fs::path(::testing::TempDir()) / ("secret-sig-" + std::to_string(::getpid()));
    fs::remove_all(dir);
    fs::create_directories(dir / "tmp");
    fs::path script = dir / "nodetool";
    // $PPID is the process that started the script, here the forked child below, so the test
    // itself is not hit. The sleep keeps the tool running while the signal arrives.
    std::ofstream(script) << "#!/bin/sh\nkill -" << sig << " $PPID\nsleep 1\n";
    fs::permissions(script, fs::perms(0755));
    // ExecNodetool has to run in a process of its own, as the signal ends it. If it survived,
    // _exit(0) would end it normally and the WIFSIGNALED check would fail.
    pid_t pid = ::fork();
    if (pid == 0) {
      ::setenv("TMPDIR", (dir / "tmp").c_str(), 1);
      (void)ExecNodetool(script.string(), "status", {}, {"", "", "jmx", "p@ss"});
      ::_exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    // An exit with a code such as 130 does not count: the process has to die of the signal itself,
    // so that its parent sees why it stopped.
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == sig) << status;
    EXPECT_TRUE(fs::is_empty(dir / "tmp")) << (fs::is_empty(dir / "tmp") ? "" : fs::directory_iterator(dir / "tmp")->path().string());
    fs::remove_all(dir);
  }
}

// A run killed outright leaves its folder; the next run removes it, and
// leaves alone the folder of a run that is still going.
TEST(SecretFiles, TheNextRunRemovesWhatAKilledRunLeft) {
  fs::path dir = fs::path(::testing::TempDir()) / ("secret-left-" + std::to_string(::getpid()));
  fs::remove_all(dir);
  // A child that has ended and been waited for gives a process ID that no longer belongs to a
  // running process.
  pid_t gone = ::fork();
  if (gone == 0) ::_exit(0);
  ::waitpid(gone, nullptr, 0);
  // The folder name carries the ID of the run that made it, which is how a later run tells an
  // abandoned folder from one in use. The test's parent, used for the second folder, is still
  // running.
  fs::path left = dir / "tmp" / ("lumadm-" + std::to_string(gone) + "-Ab12Cd");
  fs::path alive = dir / "tmp" / ("lumadm-" + std::to_string(::getppid()) + "-Ef34Gh");
  for (const auto& d : {left, alive}) {
    fs::create_directories(d);
    std::ofstream(d / "jmxremote.password") << "jmx p@ss\n";
  }
  fs::path script = dir / "nodetool";
  std::ofstream(script) << "#!/bin/sh\necho ok\n";
  fs::permissions(script, fs::perms(0755));
  ::setenv("TMPDIR", (dir / "tmp").c_str(), 1);
  auto out = ExecNodetool(script.string(), "status", {}, {"", "", "jmx", "p@ss"});
  ::unsetenv("TMPDIR");
  ASSERT_TRUE(out) << out.error().message;
  EXPECT_FALSE(fs::exists(left));
  EXPECT_TRUE(fs::exists(alive / "jmxremote.password"));
  fs::remove_all(dir);
}

// The JMX file separates user and password by a blank, so it can hold neither a blank within a
// value nor an empty password. The cqlshrc takes both, but a line break would end the value early
// and blanks at either end would be lost in reading.
TEST(SecretFiles, RefuseCredentialsTheFormatsCannotHold) {
  struct Case {
    std::string user, password;
    bool jmx_ok, cqlsh_ok;
  } cases[] = {
      {"u", "p@ss=:#%;", true, true},
      {"u", "two words", false, true},
      {"u v", "pw", false, true},
      {"u", "", false, true},
      {"u", "line\nbreak", false, false},
      {"u", " padded", false, false},
      {"u ", "pw", false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(JmxPasswordFile(c.user, c.password).has_value(), c.jmx_ok) << c.user << "/" << c.password;
    EXPECT_EQ(CqlshrcFile(c.user, c.password).has_value(), c.cqlsh_ok) << c.user << "/" << c.password;
  }
  EXPECT_EQ(CqlshrcFile("dba", "p w").value(), "[authentication]\nusername = dba\npassword = p w\n");
}

// The private cqlshrc replaces the user's own file, so it carries every
// setting of it; only the login is lumadm's.
TEST(SecretFiles, CqlshrcKeepsTheUsersSettings) {
  // A login section is added at the end when the user has none. Otherwise the new login goes
  // directly under the existing header and the old one is removed: option names match in any
  // letter case and with ":" as well as "=", and the indented line goes with the password it
  // continues.
  struct Case {
    const char* name;
    std::string user_settings, want;
  } cases[] = {
      {"no file of the user's", "", "[authentication]\nusername = dba\npassword = pw\n"},
      {"port and TLS kept, login added", "[connection]\nport = 9142\nssl = true\n\n[ssl]\ncertfile = /etc/ca.pem\n",
       "[connection]\nport = 9142\nssl = true\n\n[ssl]\ncertfile = /etc/ca.pem\n\n[authentication]\nusername = dba\n"
       "password = pw\n"},
      {"the user's login replaced, keyspace and comments kept",
       "[authentication]\n; mine\nUserName: someone\npassword = old\n  continued\nkeyspace = ks\n[auth_provider]\n"
       "module = cassandra.auth\n",
       "[authentication]\nusername = dba\npassword = pw\n; mine\nkeyspace = ks\n[auth_provider]\n"
       "module = cassandra.auth\n"},
  };
  for (const auto& c : cases) {
    auto got = CqlshrcFile("dba", "pw", c.user_settings);
    ASSERT_TRUE(got) << c.name;
    EXPECT_EQ(*got, c.want) << c.name;
  }
}

TEST(SecretFiles, CredentialErrorsStopTheRunBeforeItStarts) {
  // The program does not exist, so a message about white space proves that the credentials were
  // checked before an attempt to start it.
  auto got = ExecNodetool("/nonexistent/nodetool", "status", {}, {"", "", "jmx", "a b"});
  ASSERT_FALSE(got);
  EXPECT_THAT(got.error().message, HasSubstr("JMX password contains white space"));
}

TEST(ChildEnd, SignalIsReturnedUnchanged) {
  fs::path dir = fs::path(::testing::TempDir()) / ("signal-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  fs::path script = dir / "cqlsh";
  std::ofstream(script) << "#!/bin/sh\nkill -9 $$\n";
  fs::permissions(script, fs::perms(0755));
  auto got = ExecCQLSH((dir / "nodetool").string(), "", {}, {});
  ASSERT_FALSE(got);
  // Compared whole, since the prefix for a failed cqlsh must be absent when a signal ended it.
  EXPECT_EQ(got.error().message, "signal: Killed");
  fs::remove_all(dir);
}

}  // namespace
}  // namespace lumadm::migrate::exec
