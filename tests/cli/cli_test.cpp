// The built lumadm from the outside: help, exit status, errors, completion.
#include <algorithm>

#include <gtest/gtest.h>

#include "tests/support/process.h"

namespace lumadm {
namespace {

const std::string kLumadm = testing::BinaryPath("lumadm");

// A clean environment: no kubeconfig, no colour preferences.
std::vector<std::string> Env() { return {"HOME=/nonexistent", "PATH=/usr/bin:/bin"}; }

testing::ProcessResult Lumadm(std::vector<std::string> args) {
  args.insert(args.begin(), kLumadm);
  return testing::RunProgram(args, Env());
}

TEST(Cli, GroupsWithoutASubcommandPrintTheirHelp) {
  struct Case {
    std::vector<std::string> args;
    std::string usage;
  } cases[] = {
      {{}, "  lumadm [subcommand] [flags]\n"},
      {{"--help"}, "  lumadm [subcommand] [flags]\n"},
      {{"help"}, "  lumadm [subcommand] [flags]\n"},
      {{"import"}, "  lumadm import [subcommand] [flags]\n"},
      {{"ports"}, "  lumadm ports [subcommand] [flags]\n"},
      {{"-n", "prod", "import"}, "  lumadm import [subcommand] [flags]\n"},
      {{"--kubeconfig", "/tmp/cfg", "ports", "--namespace=x"}, "  lumadm ports [subcommand] [flags]\n"},
      {{"help", "import"}, "  lumadm import [subcommand] [flags]\n"},
      {{"completion"}, "  lumadm completion [command] [flags]\n"},
  };
  for (const auto& c : cases) {
    auto r = Lumadm(c.args);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("Usage:\n" + c.usage), std::string::npos) << r.out;
    EXPECT_EQ(r.err, "");
    // Output to a file carries no escape codes.
    EXPECT_EQ(r.out.find('\x1b'), std::string::npos);
  }
}

TEST(Cli, EveryLevelCarriesTheConnectionFlags) {
  for (auto args : std::vector<std::vector<std::string>>{{"--help"}, {"import", "--help"}, {"ports", "--help"}}) {
    auto r = Lumadm(args);
    for (const char* flag :
         {"      --kubeconfig string ", "  -n, --namespace string ", "  -s, --server string ",
          "      --as-group stringArray ", "      --insecure-skip-tls-verify ", "(default \"0\")",
          "      --cache-dir string               Default cache directory (default \"/nonexistent/.kube/cache\")"}) {
      EXPECT_NE(r.out.find(flag), std::string::npos) << args[0] << " lacks " << flag;
    }
  }
}

TEST(Cli, CommandLineMistakesEndWithStatusOne) {
  struct Case {
    std::vector<std::string> args;
    std::string err;
  } cases[] = {
      {{"bogus"}, "Error: unknown command \"bogus\" for \"lumadm\"\nRun 'lumadm --help' for usage.\n"},
      {{"imprt"}, "Error: unknown command \"imprt\" for \"lumadm\"\n\nDid you mean this?\n\timport\n\n"},
      {{"import", "nothing"}, "Error: unknown command \"nothing\" for \"lumadm import\"\n"},
      {{"--bogus"}, "Error: unknown flag: --bogus\nUsage:\n  lumadm [subcommand] [flags]\n"},
      {{"ports", "-x"}, "Error: unknown shorthand flag: 'x' in -x\n"},
      {{"import", "--namespace"}, "Error: flag needs an argument: --namespace\n"},
      {{"--insecure-skip-tls-verify=maybe"}, "Error: invalid argument \"maybe\" for \"--insecure-skip-tls-verify\" flag"},
      {{"completion", "tcsh"}, "Error: unknown command \"tcsh\" for \"lumadm completion\"\n"},
  };
  for (const auto& c : cases) {
    auto r = Lumadm(c.args);
    EXPECT_EQ(r.status, 1) << c.args[0];
    EXPECT_TRUE(r.err.starts_with(c.err)) << r.err;
    EXPECT_EQ(r.out, "");
  }
}

// The first refusal of a name the API server would refuse comes before any
// connection is made, so nothing can have been written.
TEST(Cli, ANamespaceThatCannotBeUsedIsRefusedFirst) {
  for (const std::string& ns : std::vector<std::string>{"\xff", "Prod", std::string(64, 'n')}) {
    auto r = Lumadm({"import", "init", "-n", ns, "--server", "https://127.0.0.1:1"});
    EXPECT_EQ(r.status, 1) << ns;
    EXPECT_TRUE(r.err.starts_with("Error: invalid namespace \"")) << r.err;
    EXPECT_EQ(r.err.find("\xff"), std::string::npos) << "the raw byte reached the terminal";
    EXPECT_EQ(r.out, "");
  }
}

// Output that could not be written is a failure, as for any other tool.
TEST(Cli, AFailedWriteOfStandardOutputEndsWithStatusOne) {
  for (std::string args : {"completion bash", "--help", "help import"}) {
    auto env = Env();
    env.push_back("LUMADM=" + kLumadm);
    auto r = testing::RunProgram({"/bin/bash", "--norc", "-c", "\"$LUMADM\" " + args + " >/dev/full"}, env);
    EXPECT_EQ(r.status, 1) << args;
    EXPECT_EQ(r.err, "Error: writing standard output failed: No space left on device\n") << args;
  }
}

// Sources the bash script in a real bash and asks it for the completions of
// a partly typed command line; with_helpers loads the bash-completion
// package first, as an interactive shell usually has.
std::string BashComplete(const std::string& line, bool with_helpers) {
  std::string script =
      std::string(with_helpers ? "source /usr/share/bash-completion/bash_completion || exit 4\n" : "") +
      "source <(\"$LUMADM\" completion bash) || exit 3\n"
      "read -ra COMP_WORDS <<< \"$LINE\"\n"
      "[[ $LINE == *' ' ]] && COMP_WORDS+=('')\n"
      "COMP_WORDS[0]=$LUMADM\n"
      "COMP_CWORD=$(( ${#COMP_WORDS[@]} - 1 ))\n"
      "COMP_LINE=$LUMADM${LINE#lumadm}; COMP_POINT=${#COMP_LINE}\n"
      "__lumadm_complete\n"
      "printf '%s\\n' \"${COMPREPLY[@]}\"\n";
  auto env = Env();
  env.push_back("LUMADM=" + kLumadm);
  env.push_back("LINE=" + line);
  auto r = testing::RunProgram({"/bin/bash", "--norc", "--noprofile", "-c", script}, env);
  EXPECT_EQ(r.status, 0) << r.err;
  return r.out;
}

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> out;
  std::string line;
  for (char c : text) {
    if (c == '\n') {
      if (!line.empty()) out.push_back(line);
      line.clear();
    } else {
      line += c;
    }
  }
  return out;
}

// Exactly the wanted candidates are offered, in any order: a command that
// disappears from the tree fails here, and so does one added without joining
// these lists.
TEST(Cli, BashCompletionOffersCommandsAndFlags) {
  struct Case {
    std::string line;
    std::vector<std::string> want;
  } cases[] = {
      {"lumadm im", {"import"}},
      {"lumadm ", {"completion", "help", "import", "install", "list", "ports", "register", "uninstall", "version"}},
      {"lumadm import ", {"add", "commit", "init", "rollback", "start", "status"}},
      {"lumadm import st", {"start", "status"}},
      {"lumadm import status --o", {"--output"}},
      {"lumadm import commit --dr", {"--dry-run"}},
      {"lumadm import init --dr", {"--dry-run"}},
      {"lumadm import rollback --dr", {"--dry-run"}},
      {"lumadm import add --dr", {"--dry-run"}},
      {"lumadm ports ", {"client", "server"}},
      {"lumadm -n prod po", {"ports"}},
      {"lumadm --kubeconfig /tmp/cfg i", {"import", "install"}},
      {"lumadm import --kubec", {"--kubeconfig"}},
      {"lumadm ports --insecure", {"--insecure-skip-tls-verify"}},
      {"lumadm completion ", {"bash", "fish", "zsh"}},
      {"lumadm zzz", {}},  // nothing to offer
  };
  for (bool helpers : {false, true}) {
    for (const auto& c : cases) {
      auto got = Lines(BashComplete(c.line, helpers));
      std::sort(got.begin(), got.end());
      auto want = c.want;
      std::sort(want.begin(), want.end());
      EXPECT_EQ(got, want) << c.line << " helpers=" << helpers;
    }
  }
}

}  // namespace
}  // namespace lumadm
