/*
 * Builds the command tree and derives names, paths and help texts from it. A parent owns its
 * subcommands and each child points back to it, so paths and output streams are found by walking
 * up, while command lists look one level down.
 */
#include "cli/command.h"

#include <algorithm>
#include <iostream>

namespace lumadm::cli {

Command::Command(std::string use_line, std::string short_text)
    : use(std::move(use_line)), short_desc(std::move(short_text)) {}

Command& Command::Add(std::unique_ptr<Command> child) {
  // The child stores this address, so the parent must stay in place. The returned reference
  // survives later additions because the vector holds pointers to commands, not the commands
  // themselves.
  child->parent_ = this;
  children_.push_back(std::move(child));
  return *children_.back();
}

std::ostream& Command::Out() const {
  if (out_) return *out_;
  return parent_ ? parent_->Out() : std::cout;
}

std::ostream& Command::Err() const {
  if (err_) return *err_;
  return parent_ ? parent_->Err() : std::cerr;
}

std::string Command::Name() const {
  // Without a space, find gives npos and substr returns the whole use line.
  size_t sp = use.find(' ');
  return use.substr(0, sp);
}

std::string Command::Path() const { return parent_ ? parent_->Path() + " " + Name() : Name(); }

std::string Command::UseLine() const {
  std::string line = parent_ ? parent_->Path() + " " + use : use;
  // A use line that already places [flags] itself is left alone.
  if (!flags_.Empty() && line.find("[flags]") == std::string::npos) line += " [flags]";
  return line;
}

// Finds hidden commands too, unlike Children, so they can still be run by name.
Command* Command::Child(std::string_view name) const {
  for (const auto& c : children_)
    if (c->Name() == name) return c.get();
  return nullptr;
}

std::vector<Command*> Command::Children() const {
  std::vector<Command*> out;
  for (const auto& c : children_)
    if (!c->hidden) out.push_back(c.get());
  std::sort(out.begin(), out.end(), [](Command* a, Command* b) { return a->Name() < b->Name(); });
  return out;
}

std::string Command::UsageText() const {
  std::string out = "Usage:\n  " + UseLine() + "\n";
  if (!example.empty()) out += "\nExamples:\n" + example + "\n";
  auto kids = Children();
  if (!kids.empty()) {
    size_t pad = 11;
    for (Command* c : kids) pad = std::max(pad, c->Name().size());
    out += "\nAvailable Commands:\n";
    for (Command* c : kids) {
      std::string name = c->Name();
      std::string line = "  " + name + std::string(pad - name.size(), ' ') + " " + c->short_desc;
      while (!line.empty() && line.back() == ' ') line.pop_back();
      out += line + "\n";
    }
  }
  if (!flags_.Empty()) out += "\nFlags:\n" + flags_.Usages();
  if (!kids.empty()) out += "\nUse \"" + Path() + " [command] --help\" for more information about a command.\n";
  return out;
}

std::string Command::HelpText() const {
  const std::string& head = long_desc.empty() ? short_desc : long_desc;
  std::string out;
  if (!head.empty()) out = head + "\n\n";
  return out + UsageText();
}

}  // namespace lumadm::cli
