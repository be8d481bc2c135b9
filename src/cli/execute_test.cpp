/*
 * Drives a small command tree through Execute and Complete and compares the exit status, both
 * streams and the recorded call with the expected ones. The table-driven tests build a new Tree
 * for each case, because parsed values, the flags' changed marks and the run counter stay in the
 * tree between runs. Run wraps Execute with string streams; tests that need the hook or a failing
 * stream call Execute directly. The expected texts are exact, so a change in wording or spacing of
 * help and errors shows up here.
 */
#include "cli/execute.h"

#include <sstream>

#include <gtest/gtest.h>

namespace lumadm::cli {
namespace {

// A small tree: root > grp > {leaf, quiet}, root > req. Records what ran.
struct Tree {
  std::unique_ptr<Command> root = std::make_unique<Command>("tool [subcommand] [flags]");
  // The same flag name writes to a different field at each level, which lets a test tell whose
  // flag set received the value.
  std::string root_ns, grp_ns, leaf_ns, name;
  bool debug = false;
  std::vector<std::string> ran_args;
  int runs = 0;
  // What leaf returns after recording its call; success unless a test assigns a failure.
  Result<> leaf_result;

  // The flags and run callbacks keep pointers into this object, so a Tree must stay at the address
  // where it was built.
  Tree() {
    root->Flags().String("namespace", 'n', &root_ns, "", "ns");
    auto grp = std::make_unique<Command>("grp [subcommand] [flags]");
    grp->Flags().String("namespace", 'n', &grp_ns, "", "ns");
    auto leaf = std::make_unique<Command>("leaf <thing> [flags]", "does the thing");
    leaf->Flags().String("namespace", 'n', &leaf_ns, "", "ns");
    leaf->Flags().Bool("debug", 0, &debug, false, "debug");
    leaf->example = "  tool grp leaf x";
    leaf->run = [this](Command&, const std::vector<std::string>& args) -> Result<> {
      ++runs;
      ran_args = args;
      return leaf_result;
    };
    auto quiet = std::make_unique<Command>("quiet", "fails quietly");
    // With both switches on, a failure from run leaves only the exit status as a trace; erronly
    // below keeps its error line and drops just the usage text.
    quiet->silence_errors = quiet->silence_usage = true;
    quiet->Flags().Bool("debug", 0, &debug, false, "debug");
    quiet->run = [](Command&, const std::vector<std::string>&) -> Result<> { return Fail("quiet failure"); };
    auto errOnly = std::make_unique<Command>("erronly", "error line only");
    errOnly->silence_usage = true;
    errOnly->run = [](Command&, const std::vector<std::string>&) -> Result<> { return Fail("boom"); };
    grp->Add(std::move(leaf));
    grp->Add(std::move(quiet));
    grp->Add(std::move(errOnly));
    root->Add(std::move(grp));
    auto req = std::make_unique<Command>("req [flags]", "needs flags");
    req->long_desc = "A longer text.";
    req->Flags().String("name", 0, &name, "", "the name");
    req->Flags().MarkRequired("name");
    req->run = [this](Command&, const std::vector<std::string>&) -> Result<> {
      ++runs;
      return {};
    };
    root->Add(std::move(req));
  }

  struct Out {
    int status;
    std::string out, err;
  };
  // The streams are new for each call but the tree is not: a second Run on the same Tree sees the
  // values and marks left by the first.
  Out Run(std::vector<std::string> args) {
    std::ostringstream o, e;
    int st = Execute(*root, args, o, e);
    return {st, o.str(), e.str()};
  }
};

// In the first case root knows that -n takes a value, so "prod" is skipped and "grp" is the first
// subcommand name. In the last, --debug is a switch in leaf's set, so "x" after it stays
// positional.
TEST(Execute, FlagsBeforeAndAfterSubcommandNamesReachTheLeaf) {
  struct Case {
    std::vector<std::string> args;
    std::vector<std::string> positional;
  } cases[] = {
      {{"-n", "prod", "grp", "leaf", "x"}, {"x"}},
      {{"grp", "--namespace=prod", "leaf", "x"}, {"x"}},
      {{"grp", "leaf", "x", "-n", "prod"}, {"x"}},
      {{"--namespace", "prod", "grp", "leaf", "--debug", "x", "y"}, {"x", "y"}},
  };
  for (const auto& c : cases) {
    Tree t;
    auto r = t.Run(c.args);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(t.leaf_ns, "prod");
    EXPECT_EQ(t.root_ns, "");  // the leaf's own copy, not the root's
    EXPECT_EQ(t.ran_args, c.positional);
  }
}

// In {"-n", "x"} the "x" is the flag's value and not a command name, so root still has no
// subcommand and prints its help with status 0.
TEST(Execute, GroupsWithoutASubcommandPrintHelp) {
  for (auto args : std::vector<std::vector<std::string>>{{}, {"grp"}, {"-n", "x"}, {"grp", "--help"}, {"help", "grp"}}) {
    Tree t;
    auto r = t.Run(args);
    EXPECT_EQ(r.status, 0);
    EXPECT_NE(r.out.find("Usage:\n  tool"), std::string::npos) << r.out;
    EXPECT_EQ(r.err, "");
  }
}

// The children were added as leaf, quiet, erronly, so the expected order proves that the listing
// sorts them. The second run reaches leaf through "help" and must not execute it.
TEST(Execute, HelpListsCommandsSortedAndFlags) {
  Tree t;
  auto r = t.Run({"grp", "--help"});
  EXPECT_EQ(r.out,
            "Usage:\n"
            "  tool grp [subcommand] [flags]\n"
            "\n"
            "Available Commands:\n"
            "  erronly     error line only\n"
            "  leaf        does the thing\n"
            "  quiet       fails quietly\n"
            "\n"
            "Flags:\n"
            "  -h, --help               help for grp\n"
            "  -n, --namespace string   ns\n"
            "\n"
            "Use \"tool grp [command] --help\" for more information about a command.\n");
  auto leaf = t.Run({"help", "grp", "leaf"});
  EXPECT_EQ(leaf.out,
            "does the thing\n\n"
            "Usage:\n  tool grp leaf <thing> [flags]\n\n"
            "Examples:\n  tool grp leaf x\n\n"
            "Flags:\n"
            "      --debug              debug\n"
            "  -h, --help               help for leaf\n"
            "  -n, --namespace string   ns\n");
  EXPECT_EQ(t.runs, 0);
}

// These failures arise before a command's run, hence the zero run count. For req the parsing
// itself succeeds, and the unset required flag stops it.
TEST(Execute, CommandLineErrorsEndWithStatusOne) {
  struct Case {
    std::vector<std::string> args;
    std::string err_starts;
    bool usage;  // the usage text follows
  } cases[] = {
      {{"bogus"}, "Error: unknown command \"bogus\" for \"tool\"\nRun 'tool --help' for usage.\n", false},
      {{"grp", "laef"}, "Error: unknown command \"laef\" for \"tool grp\"\n\nDid you mean this?\n\tleaf\n\n", false},
      {{"grp", "leaf", "--bogus"}, "Error: unknown flag: --bogus\nUsage:", true},
      {{"--bogus"}, "Error: unknown flag: --bogus\nUsage:", true},
      {{"grp", "leaf", "-n"}, "Error: flag needs an argument: 'n' in -n\n", true},
      {{"req"}, "Error: required flag(s) \"name\" not set\nUsage:", true},
      {{"help", "nothing"}, "Error: unknown help topic \"nothing\"\n", true},
      // A command that keeps its own failures quiet still reports a bad command line.
      {{"grp", "quiet", "--bogus"}, "Error: unknown flag: --bogus\nRun 'tool grp quiet --help' for usage.\n", false},
  };
  for (const auto& c : cases) {
    Tree t;
    auto r = t.Run(c.args);
    EXPECT_EQ(r.status, 1) << c.err_starts;
    EXPECT_TRUE(r.err.starts_with(c.err_starts)) << r.err;
    // The short hint ends in "for usage.", which this case-sensitive search does not match; only
    // the full usage block counts.
    EXPECT_EQ(r.err.find("Usage:") != std::string::npos, c.usage) << r.err;
    EXPECT_EQ(t.runs, 0);
  }
}

TEST(Execute, RunErrorsFollowTheSilenceSwitches) {
  Tree t;
  t.leaf_result = Fail("it broke");
  auto loud = t.Run({"grp", "leaf"});
  EXPECT_EQ(loud.status, 1);
  EXPECT_TRUE(loud.err.starts_with("Error: it broke\nUsage:\n  tool grp leaf <thing> [flags]\n")) << loud.err;
  EXPECT_TRUE(loud.err.ends_with("\n\n"));

  // The temporary Tree is gone after this statement, but Out owns its strings, so reading them
  // below is fine.
  auto quiet = Tree().Run({"grp", "quiet"});
  EXPECT_EQ(quiet.status, 1);
  EXPECT_EQ(quiet.err, "");
  EXPECT_EQ(quiet.out, "");

  auto errOnly = Tree().Run({"grp", "erronly"});
  EXPECT_EQ(errOnly.status, 1);
  EXPECT_EQ(errOnly.err, "Error: boom\n");

  Tree ok;
  auto good = ok.Run({"req", "--name", "x"});
  EXPECT_EQ(good.status, 0);
  EXPECT_EQ(ok.runs, 1);
}

// The hook writes to the error stream itself, so its mark shows both that it ran and that it ran
// before the error text. Silenced failures and help must leave the stream empty.
TEST(Execute, RunsTheHookRightBeforeAnErrorLineOnly) {
  struct Case {
    std::vector<std::string> args;
    std::string want;  // the hook's mark, then what follows on the error stream
  } cases[] = {
      {{"grp", "erronly"}, "[hook]Error: boom\n"},
      {{"bogus"}, "[hook]Error: unknown command"},
      {{"grp", "leaf", "--bogus"}, "[hook]Error: unknown flag"},
      {{"grp", "quiet"}, ""},
      {{"grp", "--help"}, ""},
  };
  for (const auto& c : cases) {
    Tree t;
    std::ostringstream o, e;
    Execute(*t.root, c.args, o, e, [&e] { e << "[hook]"; });
    EXPECT_TRUE(e.str().starts_with(c.want)) << e.str();
    // Any string starts with an empty one, so the cases that want silence need this exact
    // comparison.
    if (c.want.empty()) {
      EXPECT_EQ(e.str(), "");
    }
  }
}

// Standard output on a full disk: every write fails.
struct FullBuf : std::streambuf {
  // No buffer area is set, so single characters arrive in overflow and strings in xsputn. Both
  // report failure, which puts the ostream into a failed state.
  int overflow(int) override { return traits_type::eof(); }
  std::streamsize xsputn(const char*, std::streamsize) override { return 0; }
};

// A failed write turns an otherwise successful command into status 1. The req case prints nothing
// and keeps status 0 on the same stream.
TEST(Execute, AFailedWriteOfStandardOutputFails) {
  struct Case {
    std::vector<std::string> args;
    int status;
  } cases[] = {
      {{"--help"}, 1},
      {{"completion", "bash"}, 1},
      {{"grp"}, 1},  // a group prints its help
      {{"__complete", "gr"}, 1},
      {{"req", "--name", "x"}, 0},  // writes nothing, so nothing failed
  };
  for (const auto& c : cases) {
    Tree t;
    FullBuf full;
    std::ostream o(&full);
    std::ostringstream e;
    EXPECT_EQ(Execute(*t.root, c.args, o, e), c.status) << c.args.front();
    if (c.status == 1) {
      EXPECT_TRUE(e.str().starts_with("Error: writing standard output failed")) << e.str();
    }
  }
}

// The byte 0x1b must come out as the four characters \x1b, whether it came from a command's
// failure or from an argument. The newline is kept, so messages of several lines stay readable.
TEST(Execute, ErrorLinesShowControlBytesEscaped) {
  Tree t;
  t.leaf_result = Fail("nodetool said \x1b]0;owned\x07 and \x1b[2J\nsecond line");
  auto r = t.Run({"grp", "leaf"});
  EXPECT_TRUE(r.err.starts_with("Error: nodetool said \\x1b]0;owned\\x07 and \\x1b[2J\nsecond line\n")) << r.err;
  auto unknown = Tree().Run({"\x1b[31mbogus"});
  EXPECT_TRUE(unknown.err.starts_with("Error: unknown command \"\\x1b[31mbogus\"")) << unknown.err;
}

// An empty last word matches every visible child, while "g" narrows the list to grp. A command
// without a description gets no tab. Where there are no candidates to offer, the directive is 0.
TEST(Complete, OffersCommandsAndFlagsForTheWordTyped) {
  struct Case {
    std::vector<std::string> args;
    std::string want;
  } cases[] = {
      {{""}, "completion\tGenerate the autocompletion script for the specified shell\ngrp\nhelp\tHelp about any command\nreq\tneeds flags\n:4\n"},
      {{"g"}, "grp\n:4\n"},
      {{"-n", "x", "grp", "l"}, "leaf\tdoes the thing\n:4\n"},
      {{"grp", "leaf", "--d"}, "--debug\tdebug\n:4\n"},
      {{"grp", "leaf", "-n", ""}, ":0\n"},  // a flag's value: leave it to the shell
      {{"grp", "leaf", ""}, ":0\n"},
      {{"nothing", ""}, ":0\n"},
  };
  for (const auto& c : cases) {
    Tree t;
    std::ostringstream out;
    Complete(*t.root, c.args, true, out);
    EXPECT_EQ(out.str(), c.want);
  }
  Tree t;
  // Goes through Execute this time; the variant without descriptions prints bare names even though
  // the commands have descriptions.
  auto r = t.Run({"__completeNoDesc", "grp", ""});
  EXPECT_EQ(r.out, "erronly\nleaf\nquiet\n:4\n");
}

}  // namespace
}  // namespace lumadm::cli
