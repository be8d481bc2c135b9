/*
 * Runs a command line against a command tree. Execute sets the output streams, adds the default
 * help and completion commands, walks the words down to a command, parses the remaining arguments
 * with that command's flags, and either prints help or calls its run handler, returning 0 or 1 as
 * the status. The same walk serves Complete, which prints candidates for the shell scripts instead
 * of running a handler. The defaults must be in place before the walk, since the help flags and
 * added commands take part in it.
 */
#include "cli/execute.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>

#include <fmt/format.h>

#include "util/strings.h"

namespace lumadm::cli {
namespace {

constexpr int kNoFileComp = 4;

// Index of the first argument that is not a flag or a flag's value, judged by
// cmd's own flags. None after "--".
std::optional<size_t> firstWord(const std::vector<std::string>& args, const FlagSet& flags) {
  // An unknown flag such as --name without = is assumed to take a value, so the argument after it
  // is skipped rather than mistaken for a command. A lone - counts as a word.
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "--") return std::nullopt;
    if (a.starts_with("--")) {
      if (a.find('=') != std::string::npos) continue;
      const Flag* f = flags.Lookup(std::string_view(a).substr(2));
      if (f == nullptr || f->takes_value) ++i;
      continue;
    }
    if (a.size() > 1 && a[0] == '-') {
      if (a.size() == 2) {
        const Flag* f = flags.LookupShort(a[1]);
        if (f == nullptr || f->takes_value) ++i;
      }
      continue;
    }
    return i;
  }
  return std::nullopt;
}

struct Found {
  Command* cmd;
  std::vector<std::string> rest;
  std::string unknown;  // a word that names no subcommand of a group
};

Found find(Command& root, std::vector<std::string> args) {
  Command* cmd = &root;
  while (cmd->HasChildren()) {
    auto idx = firstWord(args, cmd->Flags());
    if (!idx) break;
    Command* child = cmd->Child(args[*idx]);
    if (child == nullptr) {
      // A command that can run keeps the unmatched word as a positional argument; only a pure
      // group reports it as unknown.
      if (!cmd->Runnable()) return Found{cmd, args, args[*idx]};
      break;
    }
    // Only the matched word is removed, so flags given before it stay and are parsed by the
    // command finally reached. With "import --force init", where --force is a flag of import that
    // takes no value, the walk ends at init with --force left over.
    args.erase(args.begin() + static_cast<long>(*idx));
    cmd = child;
  }
  return Found{cmd, std::move(args), {}};
}

// Edit distance counting insertions, deletions and replacements, with two rows in place of a full
// table: comit to commit is 1. After each swap prev holds the finished row, and its initial
// contents are already the answer when a is empty.
size_t distance(std::string_view a, std::string_view b) {
  std::vector<size_t> prev(b.size() + 1), cur(b.size() + 1);
  for (size_t j = 0; j <= b.size(); ++j) prev[j] = j;
  for (size_t i = 1; i <= a.size(); ++i) {
    cur[0] = i;
    for (size_t j = 1; j <= b.size(); ++j) {
      cur[j] = std::min({prev[j] + 1, cur[j - 1] + 1, prev[j - 1] + (a[i - 1] == b[j - 1] ? 0 : 1)});
    }
    std::swap(prev, cur);
  }
  return prev[b.size()];
}

std::string suggestions(const Command& cmd, std::string_view word) {
  std::vector<std::string> names;
  for (Command* c : cmd.Children()) {
    std::string n = c->Name();
    if (distance(n, word) <= 2 || (!word.empty() && n.starts_with(word))) names.push_back(n);
  }
  if (names.empty()) return "";
  std::string out = "\n\nDid you mean this?\n";
  for (const auto& n : names) out += "\t" + n + "\n";
  return out;
}

// Errors of the command line itself (flags, unknown commands) are always
// shown: a user must learn why nothing ran, even from a command that keeps
// its own failures quiet.
int commandLineError(const Command& cmd, const std::string& message, std::ostream& err,
                     const std::function<void()>& before_error) {
  if (before_error) before_error();
  err << "Error: " << EscapeControls(message, true) << "\n";
  // Here silence_usage shortens the usage text to a hint instead of removing it, and
  // silence_errors is not consulted.
  if (cmd.silence_usage) {
    err << "Run '" << cmd.Path() << " --help' for usage.\n";
  } else {
    err << cmd.UsageText() << "\n";
  }
  return 1;
}

// Skips the flag where a command already has one, so repeated calls change nothing. The flag
// writes into a bool that the command keeps alive, and the short form h is taken only where it is
// free.
void addHelpFlags(Command& cmd) {
  if (cmd.Flags().Lookup("help") == nullptr) {
    auto help = std::make_shared<bool>(false);
    cmd.Keep(help);
    cmd.Flags().Bool("help", cmd.Flags().LookupShort('h') ? 0 : 'h', help.get(), false, "help for " + cmd.Name());
  }
  for (const auto& c : cmd.AllChildren()) addHelpFlags(*c);
}

std::unique_ptr<Command> newHelpCommand(Command& root) {
  auto cmd = std::make_unique<Command>("help [command]", "Help about any command");
  Command* top = &root;
  cmd->run = [top](Command& self, const std::vector<std::string>& args) -> Result<> {
    Command* target = top;
    for (const auto& a : args) {
      Command* next = target->Child(a);
      if (next == nullptr) return Failf("unknown help topic \"{}\"", fmt::join(args, " "));
      target = next;
    }
    self.Out() << target->HelpText();
    return {};
  };
  return cmd;
}

std::unique_ptr<Command> newCompletionCommand(const std::string& program) {
  auto group = std::make_unique<Command>("completion [command]", "Generate the autocompletion script for the specified shell");
  group->long_desc =
      "Generate the autocompletion script for " + program + " for the specified shell.\n"
      "For example, to load completions in the current bash session:\n\n"
      "  source <(" + program + " completion bash)";
  struct Shell {
    const char* name;
    std::string (*script)(const std::string&);
  };
  for (Shell sh : {Shell{"bash", BashCompletion}, Shell{"zsh", ZshCompletion}, Shell{"fish", FishCompletion}}) {
    auto leaf = std::make_unique<Command>(sh.name, fmt::format("Generate the autocompletion script for {}", sh.name));
    auto script = sh.script;
    leaf->run = [program, script](Command& self, const std::vector<std::string>& args) -> Result<> {
      if (!args.empty()) return Failf("unexpected argument \"{}\"", args.front());
      self.Out() << script(program);
      return {};
    };
    group->Add(std::move(leaf));
  }
  return group;
}

}  // namespace

// Can run repeatedly, as it does when Execute leads to Complete, because each addition is first
// looked up by name. The help flags go last so that the commands just added get them too.
void AddDefaults(Command& root) {
  if (root.HasChildren()) {
    if (root.Child("help") == nullptr) root.Add(newHelpCommand(root));
    if (root.Child("completion") == nullptr) root.Add(newCompletionCommand(root.Name()));
  }
  addHelpFlags(root);
}

namespace {

int execute(Command& root, const std::vector<std::string>& args, std::ostream& out, std::ostream& err,
            const std::function<void()>& before_error) {
  root.SetStreams(&out, &err);
  AddDefaults(root);

  if (!args.empty() && (args[0] == "__complete" || args[0] == "__completeNoDesc")) {
    Complete(root, std::vector<std::string>(args.begin() + 1, args.end()), args[0] == "__complete", out);
    return 0;
  }

  Found found = find(root, args);
  Command& cmd = *found.cmd;
  if (!found.unknown.empty()) {
    if (before_error) before_error();
    err << "Error: unknown command \"" << EscapeControls(found.unknown) << "\" for \"" << cmd.Path() << "\""
        << suggestions(cmd, found.unknown) << "\n";
    err << "Run '" << cmd.Path() << " --help' for usage.\n";
    return 1;
  }

  auto positional = cmd.Flags().Parse(found.rest);
  if (!positional) return commandLineError(cmd, positional.error().message, err, before_error);
  // The walk does not look past --, so a group without a handler can still receive a word here, as
  // in "prog -- foo".
  if (!cmd.Runnable() && !positional->empty() && !cmd.Flags().Changed("help")) {
    if (before_error) before_error();
    err << "Error: unknown command \"" << EscapeControls(positional->front()) << "\" for \"" << cmd.Path()
        << "\"\n";
    err << "Run '" << cmd.Path() << " --help' for usage.\n";
    return 1;
  }
  // Help comes before the check for required flags, so --help works without them.
  if (cmd.Flags().Changed("help") || !cmd.Runnable()) {
    out << cmd.HelpText();
    return 0;
  }
  if (std::string missing = cmd.Flags().MissingRequired(); !missing.empty()) {
    return commandLineError(cmd, fmt::format("required flag(s) {} not set", missing), err, before_error);
  }

  Result<> r;
  try {
    r = cmd.run(cmd, *positional);
  } catch (const std::exception& e) {
    // A last line of defence: data that no check foresaw ends the command
    // with a clear error instead of an abort.
    r = Failf("unexpected failure: {}", e.what());
  }
  if (r) return 0;
  // The two switches act separately: a command may hide its error line and still print its usage.
  if (!cmd.silence_errors) {
    if (before_error) before_error();
    err << "Error: " << EscapeControls(r.error().message, true) << "\n";
  }
  if (!cmd.silence_usage) err << cmd.UsageText() << "\n";
  return 1;
}

}  // namespace

int Execute(Command& root, const std::vector<std::string>& args, std::ostream& out, std::ostream& err,
            const std::function<void()>& before_error) {
  int status = execute(root, args, out, err, before_error);
  // Output that never arrived (a full disk, a closed file) is a failure,
  // even when the command itself succeeded.
  errno = 0;
  out.flush();
  if (!out.good()) {
    // The stream also remembers writes that failed earlier; errno may then be 0, and the message
    // goes out without a cause. The value is saved at once because the callback and further output
    // can change it.
    int e = errno;
    if (before_error) before_error();
    err << "Error: writing standard output failed" << (e != 0 ? std::string(": ") + std::strerror(e) : "") << "\n";
    return 1;
  }
  return status;
}

void Complete(Command& root, const std::vector<std::string>& args, bool descriptions, std::ostream& out) {
  AddDefaults(root);
  std::vector<std::string> words = args;
  std::string partial;
  // The last argument is the word being typed, possibly empty; only the finished words before it
  // steer the walk.
  if (!words.empty()) {
    partial = words.back();
    words.pop_back();
  }
  Found found = find(root, words);
  Command& cmd = *found.cmd;

  std::vector<std::pair<std::string, std::string>> candidates;
  int directive = 0;
  if (partial.starts_with("-")) {
    directive = kNoFileComp;
    if (partial.find('=') == std::string::npos) {
      for (const Flag* f : cmd.Flags().Sorted()) {
        std::string longName = "--" + f->name;
        if (longName.starts_with(partial)) candidates.emplace_back(longName, f->help);
        if (partial == "-" && f->shorthand) candidates.emplace_back(std::string("-") + f->shorthand, f->help);
      }
    }
  } else {
    bool flagValue = false;
    if (!words.empty()) {
      const std::string& last = words.back();
      const Flag* f = nullptr;
      if (last.starts_with("--") && last.find('=') == std::string::npos) {
        f = cmd.Flags().Lookup(std::string_view(last).substr(2));
      } else if (last.size() == 2 && last[0] == '-') {
        f = cmd.Flags().LookupShort(last[1]);
      }
      // Right after a flag that wants a value, no subcommand fits, so nothing is offered and the
      // directive stays 0, which lets the shells fall back to files.
      flagValue = f != nullptr && f->takes_value;
    }
    if (!flagValue && found.unknown.empty() && cmd.HasChildren()) {
      // Set even when no name matches, so a mistyped subcommand does not bring up file names.
      directive = kNoFileComp;
      for (Command* c : cmd.Children())
        if (c->Name().starts_with(partial)) candidates.emplace_back(c->Name(), c->short_desc);
    }
  }
  for (const auto& [value, desc] : candidates) {
    std::string line = value;
    // The scripts expect one candidate per line, so just the first line of a description is kept.
    if (descriptions && !desc.empty()) line += "\t" + desc.substr(0, desc.find('\n'));
    out << line << "\n";
  }
  out << ":" << directive << "\n";
}

}  // namespace lumadm::cli
