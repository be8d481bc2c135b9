// Running a command tree with the process arguments.
//
// The words that name subcommands are found first, skipping flags (a flag the
// current level does not know is taken to have a value). The command found
// then parses every remaining argument against its own flags, so flags may
// stand before or after the subcommand names. Help, usage and "Error: " lines
// go to the given streams; the exit status is returned.
#pragma once

#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "cli/command.h"

namespace lumadm::cli {

// before_error runs before an "Error: " line is written (the entry point ends
// a running spinner's line there).
int Execute(Command& root, const std::vector<std::string>& args, std::ostream& out, std::ostream& err,
            const std::function<void()>& before_error = {});

// Adds "-h/--help" to every command, and "help" and "completion" to the root.
// Execute calls it; idempotent.
void AddDefaults(Command& root);

// The completion protocol behind the shell scripts: args are the words typed
// after the program name, the last one being the word to complete (maybe "").
// Writes one candidate per line ("value" or "value\tdescription"), then
// ":<directive>" (4: do not fall back to file names).
void Complete(Command& root, const std::vector<std::string>& args, bool descriptions, std::ostream& out);

std::string BashCompletion(const std::string& program);
std::string ZshCompletion(const std::string& program);
std::string FishCompletion(const std::string& program);

}  // namespace lumadm::cli
