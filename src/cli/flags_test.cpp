/*
 * Checks FlagSet without a command tree. Register binds one set of flags to a Target, Parse runs
 * on a word list, and the fields, the returned positionals or the error text are compared. The
 * table tests use a new FlagSet and Target for each case, since parsed values and changed marks
 * persist. The last test covers required flags and the help lines.
 */
#include "cli/flags.h"

#include <gtest/gtest.h>

namespace lumadm::cli {
namespace {

struct Target {
  std::string ns;
  std::string config;
  bool debug = false;
  bool verbose = false;
  std::vector<std::string> groups;
  int port = 0;
};

// The setters keep the addresses of t's fields, so t must stay alive and in place while f parses.
void Register(FlagSet& f, Target& t) {
  f.String("namespace", 'n', &t.ns, "", "namespace");
  f.String("kubeconfig", 0, &t.config, "", "kubeconfig");
  f.Bool("debug", 'd', &t.debug, false, "debug");
  f.Bool("verbose", 'v', &t.verbose, false, "verbose");
  f.StringArray("as-group", 'g', &t.groups, {}, "groups");
  // A default other than zero shows whether the declaration itself filled the field.
  f.Int("port", 0, &t.port, 7000, "port");
}

TEST(FlagParse, AcceptsEveryFlagForm) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::string ns;
    bool debug;
    std::vector<std::string> groups;
    std::vector<std::string> positional;
    // Equals the registered default, so only the case that passes --port has to name a port.
    int port = 7000;
  } cases[] = {
      {"long with separate value", {"--namespace", "prod"}, "prod", false, {}, {}},
      {"long with equals", {"--namespace=prod"}, "prod", false, {}, {}},
      {"equals keeps later equals", {"--namespace=a=b"}, "a=b", false, {}, {}},
      {"shorthand separate", {"-n", "prod"}, "prod", false, {}, {}},
      {"shorthand attached", {"-nprod"}, "prod", false, {}, {}},
      {"shorthand equals", {"-n=prod"}, "prod", false, {}, {}},
      {"switch alone", {"--debug"}, "", true, {}, {}},
      {"switch explicit false", {"--debug=false"}, "", false, {}, {}},
      {"grouped switches then value", {"-dvn", "x"}, "x", true, {}, {}},
      {"interspersed positionals", {"dc1", "-n", "x", "extra"}, "x", false, {}, {"dc1", "extra"}},
      {"repeatable flag collects", {"--as-group", "a", "-g", "b"}, "", false, {"a", "b"}, {}},
      {"double dash ends flags", {"-n", "x", "--", "--debug", "-n"}, "x", false, {}, {"--debug", "-n"}},
      {"single dash is positional", {"-"}, "", false, {}, {"-"}},
      {"empty value allowed", {"--namespace="}, "", false, {}, {}},
      {"int value", {"--port", "9042"}, "", false, {}, {}, 9042},
      {"last one wins", {"-n", "a", "--namespace", "b"}, "b", false, {}, {}},
  };
  for (const auto& c : cases) {
    FlagSet f;
    Target t;
    Register(f, t);
    auto got = f.Parse(c.args);
    // Has to be an ASSERT, because *got is read below; a failure ends the whole test, and the case
    // name tells which row it was.
    ASSERT_TRUE(got.has_value()) << c.name << ": " << got.error().message;
    EXPECT_EQ(t.ns, c.ns) << c.name;
    EXPECT_EQ(t.debug, c.debug) << c.name;
    EXPECT_EQ(t.groups, c.groups) << c.name;
    EXPECT_EQ(t.port, c.port) << c.name;
    EXPECT_EQ(*got, c.positional) << c.name;
  }
}

// The message for "--bogus=1" names the flag without its value. In "-dx" the d is accepted first,
// and the error then shows the offending letter together with the whole word.
TEST(FlagParse, ReportsWhatWasWrong) {
  struct Case {
    std::vector<std::string> args;
    std::string want;
  } cases[] = {
      {{"--bogus"}, "unknown flag: --bogus"},
      {{"--bogus=1"}, "unknown flag: --bogus"},
      {{"-x"}, "unknown shorthand flag: 'x' in -x"},
      {{"-dx"}, "unknown shorthand flag: 'x' in -dx"},
      {{"--namespace"}, "flag needs an argument: --namespace"},
      {{"-n"}, "flag needs an argument: 'n' in -n"},
      {{"--debug=maybe"}, "invalid argument \"maybe\" for \"--debug\" flag: invalid syntax"},
      {{"--port", "70x"}, "invalid argument \"70x\" for \"--port\" flag: invalid syntax"},
  };
  for (const auto& c : cases) {
    FlagSet f;
    Target t;
    Register(f, t);
    auto got = f.Parse(c.args);
    // Stops here on an unexpected success, since error() is read next.
    ASSERT_FALSE(got.has_value()) << c.want;
    EXPECT_EQ(got.error().message, c.want);
  }
}

TEST(FlagSet, RequiredFlagsAndUsageLines) {
  FlagSet f;
  std::string a, b, ns;
  bool sw = false;
  std::vector<std::string> groups;
  f.String("source-context", 0, &a, "", "source context");
  f.String("dest-context", 0, &b, "", "destination context");
  f.String("namespace", 'n', &ns, "default", "the namespace");
  f.Bool("insecure", 0, &sw, false, "skip checks");
  f.StringArray("as-group", 0, &groups, {}, "groups");
  f.MarkRequired("source-context");
  f.MarkRequired("dest-context");
  // Parsing succeeds although source-context is absent; only MissingRequired reports the gap.
  ASSERT_TRUE(f.Parse({"--dest-context", "x"}).has_value());
  EXPECT_EQ(f.MissingRequired(), "\"source-context\"");
  EXPECT_TRUE(f.Changed("dest-context"));
  // The default sits in ns from the declaration on, yet the flag does not count as changed.
  EXPECT_FALSE(f.Changed("namespace"));
  EXPECT_EQ(ns, "default");
  // The widest left column is "      --source-context string" with 29 characters. "
  // --insecure" has 16, so 13 spaces of padding and the gap of 3 precede its help. Only namespace
  // has a default worth showing, as empty strings, false and empty lists are left out.
  EXPECT_EQ(f.Usages(),
            "      --as-group stringArray    groups\n"
            "      --dest-context string     destination context\n"
            "      --insecure                skip checks\n"
            "  -n, --namespace string        the namespace (default \"default\")\n"
            "      --source-context string   source context\n");
}

}  // namespace
}  // namespace lumadm::cli
