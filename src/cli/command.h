// A small command tree in the manner of kubectl's command line: each command
// has a use line, texts, its own flag set, a run handler returning an error,
// and switches that keep the error line or the usage text quiet.
#pragma once

#include <functional>
#include <ostream>
#include <memory>
#include <string>
#include <vector>

#include "cli/flags.h"
#include "util/error.h"

namespace lumadm::cli {

class Command {
 public:
  using RunFunc = std::function<Result<>(Command&, const std::vector<std::string>& args)>;

  explicit Command(std::string use, std::string short_desc = {});
  Command(const Command&) = delete;
  Command& operator=(const Command&) = delete;

  std::string use;         // "commit <datacenter> [flags]": the first word is the name
  std::string short_desc;  // one line in the parent's command list and atop the help
  std::string long_desc;   // replaces the short text atop the help when set
  std::string example;     // printed as is under "Examples:"
  bool silence_errors = false;  // the layer prints no "Error: " line for a run error
  bool silence_usage = false;   // nor the usage text after it
  bool hidden = false;          // left out of lists and completion
  RunFunc run;                  // empty: a group, which prints its help

  FlagSet& Flags() { return flags_; }
  const FlagSet& Flags() const { return flags_; }

  // Attaches a subcommand and returns it.
  Command& Add(std::unique_ptr<Command> child);
  // Keeps an object alive as long as the command (the options record its flags write into).
  void Keep(std::shared_ptr<void> owned) { kept_.push_back(std::move(owned)); }

  std::string Name() const;
  std::string Path() const;  // "lumadm import init"
  std::string UseLine() const;
  Command* Parent() const { return parent_; }
  Command* Child(std::string_view name) const;
  // Visible subcommands, sorted by name.
  std::vector<Command*> Children() const;
  const std::vector<std::unique_ptr<Command>>& AllChildren() const { return children_; }
  bool HasChildren() const { return !children_.empty(); }
  bool Runnable() const { return static_cast<bool>(run); }

  // Where help and command-line errors go: the streams given to Execute.
  std::ostream& Out() const;
  std::ostream& Err() const;
  void SetStreams(std::ostream* out, std::ostream* err) {
    out_ = out;
    err_ = err;
  }

  std::string UsageText() const;
  std::string HelpText() const;

 private:
  FlagSet flags_;
  Command* parent_ = nullptr;
  std::vector<std::unique_ptr<Command>> children_;
  std::vector<std::shared_ptr<void>> kept_;
  std::ostream* out_ = nullptr;
  std::ostream* err_ = nullptr;
};

}  // namespace lumadm::cli
