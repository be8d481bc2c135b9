// A password for the host's tools from one of its sources. The flag stays for
// the scripts that use it, but shows in the process list of a database host;
// an environment variable or a file does not.
#pragma once

#include <istream>
#include <string>

#include "util/error.h"

namespace lumadm::cmd {

struct SecretSources {
  std::string what;        // "the database password", for errors
  std::string flag;        // "password"
  bool flag_set = false;   // given on the command line (even if empty)
  std::string flag_value;
  std::string env;         // "LUMADM_PASSWORD"
  std::string file_flag;   // "password-file"
  std::string file;        // a path, or "-" for standard input; empty: not given
};

// The value from the one source given (empty when none is). Given by two
// sources is an error naming both. A file gives its first line, without the
// line break; standard input may be read only once per run (stdin_used).
Result<std::string> ResolveSecret(const SecretSources& s, std::istream& in, bool& stdin_used);

}  // namespace lumadm::cmd
