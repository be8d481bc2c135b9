// Flags of one command: each flag writes straight into a field of the
// command's options record. Every level of the tree has its own set; nothing
// is inherited, so a flag reaches exactly the command that declares it.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "util/error.h"

namespace lumadm::cli {

struct Flag {
  std::string name;
  char shorthand = 0;
  std::string type;  // "string", "bool", "stringArray", "int": shown in help
  std::string help;
  std::string default_text;  // shown as (default ...) unless the zero value
  bool takes_value = true;   // false for switches: "--debug" alone sets it
  bool required = false;
  bool hidden = false;
  bool changed = false;  // given on the command line
  std::function<Result<>(std::string_view)> set;
};

class FlagSet {
 public:
  void String(std::string name, char shorthand, std::string* target, std::string def, std::string help);
  void Bool(std::string name, char shorthand, bool* target, bool def, std::string help);
  // Repeatable: every occurrence appends one value.
  void StringArray(std::string name, char shorthand, std::vector<std::string>* target,
                   std::vector<std::string> def, std::string help);
  void Int(std::string name, char shorthand, int* target, int def, std::string help);

  // The command refuses to run until the flag is given.
  void MarkRequired(std::string_view name);
  void MarkHidden(std::string_view name);

  Flag* Lookup(std::string_view name);
  const Flag* Lookup(std::string_view name) const;
  Flag* LookupShort(char shorthand);
  const Flag* LookupShort(char shorthand) const;
  bool Changed(std::string_view name) const;
  bool Empty() const { return flags_.empty(); }

  // Visible flags, sorted by name.
  std::vector<const Flag*> Sorted() const;
  // The "Flags:" block of the help: one aligned line per visible flag.
  std::string Usages() const;

  // Parses args against this set: flags anywhere, "--" ends them. Returns the
  // positional arguments in order.
  Result<std::vector<std::string>> Parse(const std::vector<std::string>& args);
  // Names of required flags that were not given, as `"a", "b"`; empty if none.
  std::string MissingRequired() const;

 private:
  Flag& add(Flag f);
  std::vector<std::unique_ptr<Flag>> flags_;
};

}  // namespace lumadm::cli
