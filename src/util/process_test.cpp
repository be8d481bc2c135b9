/*
 * Runs real child processes through RunProcess and compares their captured output, exit text and
 * flags with exact expectations. Small shell scripts provoke each situation: output beyond the
 * bounds, unread input, signals, time limits and grandchildren that outlive their parent. The
 * environment tests change this process's own variables before starting a child, since inheritance
 * is what they measure. The group test also reads /proc to learn whether a grandchild really died,
 * so it depends on Linux.
 */
#include "util/process.h"
#include "util/secret_env.h"

#include <signal.h>
#include <stdlib.h>

#include <cstdio>
#include <string>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace lumadm::util {
namespace {

using ::testing::HasSubstr;
using namespace std::chrono_literals;

// The script's shell is the program under test here; stream settings keep their defaults, so
// standard error is dropped unless a test asks for it.
ProcessSpec Sh(std::string script) { return ProcessSpec{.argv = {"/bin/sh", "-c", std::move(script)}}; }

TEST(RunProcess, EndsAndOutputs) {
  // The printf case starts its program directly: "$(echo hi)" and "a b;c" come back literally only
  // if no shell reads them on the way.
  struct Case {
    std::string name;
    ProcessSpec spec;
    std::string out, err, exit_text;
  } cases[] = {
      {"stdout_captured_stderr_dropped", Sh("echo out; echo err >&2"), "out\n", "", "exit status 0"},
      {"stderr_captured", [] { auto s = Sh("echo out; echo err >&2; exit 3"); s.err = Stream::Capture; return s; }(),
       "out\n", "err\n", "exit status 3"},
      {"signal", Sh("kill -9 $$"), "", "", "signal: Killed"},
      {"no_shell_between", ProcessSpec{.argv = {"printf", "%s|%s", "$(echo hi)", "a b;c"}}, "$(echo hi)|a b;c", "",
       "exit status 0"},
      {"stdin_fed", [] { auto s = Sh("tr a-z A-Z"); s.in = Stream::Capture; s.stdin_data = "hello\n"; return s; }(),
       "HELLO\n", "", "exit status 0"},
      {"empty_stdin_is_end_of_file", [] { auto s = Sh("wc -c"); s.in = Stream::Capture; return s; }(), "0\n", "",
       "exit status 0"},
  };
  for (const auto& c : cases) {
    auto r = RunProcess(c.spec);
    ASSERT_TRUE(r) << c.name << ": " << r.error().message;
    EXPECT_EQ(r->out, c.out) << c.name;
    EXPECT_EQ(r->err, c.err) << c.name;
    EXPECT_EQ(r->ExitText(), c.exit_text) << c.name;
    // Success must agree with the text: "exit status 3" and "signal: Killed" both have to make
    // ok() false.
    EXPECT_EQ(r->ok(), c.exit_text == "exit status 0") << c.name;
  }
}

TEST(RunProcess, BoundsWhatItKeeps) {
  // More output than the bounds and than a pipe holds: the child must not
  // block, stdout keeps its head and stderr its tail.
  auto spec = Sh("i=0; while [ $i -lt 3000 ]; do echo \"line $i\"; echo \"err $i\" >&2; i=$((i+1)); done");
  spec.err = Stream::Capture;
  spec.stdout_limit = 12;
  // "err 2998\n" and "err 2999\n" are 9 bytes each, so the last 18 bytes are exactly two whole
  // lines.
  spec.stderr_limit = 18;
  auto r = RunProcess(spec);
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->out, "line 0\nline ");
  EXPECT_TRUE(r->out_truncated);
  EXPECT_EQ(r->err, "err 2998\nerr 2999\n");
  EXPECT_TRUE(r->err_truncated);
  EXPECT_TRUE(r->ok());

  // Large input to a child that reads only part of it, or none.
  std::string big(1 << 20, 'x');
  // The child closes its input while most of the 1 MiB is still unwritten; that broken pipe must
  // neither end the test process nor turn the run into an error.
  for (std::string script : {"head -c 10", "exit 0"}) {
    auto s = Sh(script);
    s.in = Stream::Capture;
    s.stdin_data = big;
    auto got = RunProcess(s);
    ASSERT_TRUE(got) << script << ": " << got.error().message;
    EXPECT_TRUE(got->ok()) << script << ": " << got->ExitText();
  }
  // cat writes while it still reads, and 1 MiB overfills a pipe in both directions: feeding all
  // input before draining output would deadlock. The echo stays below the default 8 MiB stdout
  // limit, so it must return whole.
  auto cat = ProcessSpec{.argv = {"cat"}, .in = Stream::Capture, .stdin_data = big};
  auto echoed = RunProcess(cat);
  ASSERT_TRUE(echoed);
  EXPECT_EQ(echoed->out, big);
}

TEST(RunProcess, Environment) {
  ::setenv("LUMADM_PROCESS_TEST", "parent", 1);
  struct Case {
    std::string name;
    EnvMode mode;
    std::vector<std::string> env;
    std::string want;
  } cases[] = {
      {"inherited", EnvMode::Inherit, {}, "parent|"},
      {"added_wins_over_inherited", EnvMode::Inherit, {"LUMADM_PROCESS_TEST=child", "EXTRA=1"}, "child|1"},
      {"replaced", EnvMode::Replace, {"EXTRA=2"}, "|2"},
  };
  for (const auto& c : cases) {
    // The shell prints an unset variable as nothing, so a replaced environment shows as "|2". The
    // absolute /bin/sh needs no PATH, which Replace does not pass on.
    auto spec = ProcessSpec{.argv = {"/bin/sh", "-c", "printf '%s|%s' \"$LUMADM_PROCESS_TEST\" \"$EXTRA\""},
                            .env = c.env,
                            .env_mode = c.mode};
    auto r = RunProcess(spec);
    ASSERT_TRUE(r) << c.name << ": " << r.error().message;
    EXPECT_EQ(r->out, c.want) << c.name;
  }
  ::unsetenv("LUMADM_PROCESS_TEST");
}

// The passwords lumadm reads from its environment stay with lumadm; the
// rest of the environment is inherited as it is.
TEST(RunProcess, HeldSecretsStayOutOfTheChildsEnvironment) {
  ::setenv("LUMADM_PASSWORD", "db-secret", 1);
  ::setenv("LUMADM_JMX_PASSWORD", "jmx-secret", 1);
  ::setenv("LUMADM_PROCESS_TEST", "kept", 1);
  // Must come after the variables are set and before the child starts; the values are read back
  // below through SecretVariable.
  HoldSecretVariables();
  auto r = RunProcess({.argv = {"/bin/sh", "-c", "printf '%s|%s|%s' \"$LUMADM_PASSWORD\" \"$LUMADM_JMX_PASSWORD\" "
                                                 "\"$LUMADM_PROCESS_TEST\""}});
  ::unsetenv("LUMADM_PROCESS_TEST");
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->out, "||kept");
  EXPECT_EQ(SecretVariable("LUMADM_PASSWORD"), "db-secret");
  EXPECT_EQ(SecretVariable("LUMADM_JMX_PASSWORD"), "jmx-secret");
  EXPECT_EQ(SecretVariable("LUMADM_UNSET_SECRET"), std::nullopt);
}

TEST(RunProcess, TimeLimitKillsTheChild) {
  // exec turns the shell itself into sleep, so killing the one child is enough without a group of
  // its own. The text echoed before the kill must still be returned.
  auto spec = Sh("echo started; exec sleep 30");
  spec.timeout = 300ms;
  auto r = RunProcess(spec);
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_TRUE(r->timed_out);
  EXPECT_FALSE(r->ok());
  EXPECT_EQ(r->out, "started\n");
  EXPECT_EQ(r->ExitText(), "timed out after 300ms: signal: Killed");
}

// /proc/<pid>/stat's state letter, or 0 once the process is gone.
char ProcessState(pid_t pid) {
  FILE* f = std::fopen(("/proc/" + std::to_string(pid) + "/stat").c_str(), "r");
  if (!f) return 0;
  char buf[512] = {};
  size_t n = std::fread(buf, 1, sizeof buf - 1, f);
  std::fclose(f);
  std::string stat(buf, n);
  // The program name stands in parentheses and may itself hold spaces or ")", so the search runs
  // from the end: in "42 (a) b) S 1" the state is two characters past the last ")".
  auto paren = stat.rfind(')');
  return paren != std::string::npos && paren + 2 < stat.size() ? stat[paren + 2] : 0;
}

TEST(RunProcess, TimeLimitKillsTheChildsOwnGroupWhole) {
  // A child that hangs waiting for its own child (helm and its plugins).
  auto spec = Sh("sleep 60 & echo $!; wait");
  // Without its own group only the shell would be killed, and the background sleep, whose pid the
  // script prints, would run on.
  spec.own_group = true;
  spec.timeout = 2s;
  auto r = RunProcess(spec);
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_TRUE(r->timed_out);
  ASSERT_FALSE(r->out.empty()) << "the child did not start within its time limit";
  pid_t grandchild = std::stoi(r->out);
  // Killed with its parent: gone, or a zombie until its new parent reaps it.
  char state = ProcessState(grandchild);
  // Death by signal is not instantly visible in /proc, so this looks again every 10 ms, for about
  // 10 seconds at most.
  for (int i = 0; i < 1000 && state != 0 && state != 'Z'; ++i) {
    std::this_thread::sleep_for(10ms);
    state = ProcessState(grandchild);
  }
  EXPECT_TRUE(state == 0 || state == 'Z') << "the grandchild lives on, state " << state;
  // Leaves no sleeper behind when the expectation above has failed.
  if (state != 0 && state != 'Z') ::kill(grandchild, SIGKILL);
}

TEST(RunProcess, DoesNotWaitForTheChildsChildren) {
  // The grandchild keeps the output pipe open; the run ends with the child.
  auto spec = Sh("sleep 30 & echo $!");
  // Shorter than the grandchild's 30 seconds: a run that waited for the pipe to close would hit
  // this limit and report timed_out.
  spec.timeout = 20s;
  auto r = RunProcess(spec);
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_FALSE(r->timed_out);
  EXPECT_TRUE(r->ok());
  ::kill(std::stoi(r->out), SIGKILL);
}

TEST(RunProcess, StartFailures) {
  // fopen creates the file without execute permission, so it exists but cannot be started, which
  // must not count as "not found".
  std::string plain = ::testing::TempDir() + "/process-test-not-executable";
  { FILE* f = std::fopen(plain.c_str(), "w"); ASSERT_NE(f, nullptr); std::fclose(f); }
  struct Case {
    std::vector<std::string> argv;
    std::string error;
    bool not_found;
  } cases[] = {
      {{"no-such-program-lumadm"}, "unable to run no-such-program-lumadm: No such file or directory", true},
      {{"/nonexistent/dir/tool"}, "unable to run /nonexistent/dir/tool: No such file or directory", true},
      {{plain}, "unable to run " + plain + ": Permission denied", false},
      {{}, "no program to run", false},
  };
  for (const auto& c : cases) {
    // An empty argv has no program to name, so its error lacks the "unable to run" prefix.
    auto r = RunProcess({.argv = c.argv});
    ASSERT_FALSE(r) << c.error;
    EXPECT_EQ(r.error().message, c.error);
    EXPECT_EQ(IsProgramNotFound(r.error()), c.not_found) << c.error;
  }
}

}  // namespace
}  // namespace lumadm::util
