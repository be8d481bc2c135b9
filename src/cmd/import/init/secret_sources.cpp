/*
 * Resolves one secret from a flag, an environment variable or a file. ResolveSecret first counts
 * the sources given, so a conflict is refused before any input is read, and firstLine then serves
 * both files and standard input.
 */
#include "cmd/import/init/secret_sources.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <vector>

#include <fmt/format.h>

#include "util/secret_env.h"

namespace lumadm::cmd {

namespace {

constexpr size_t kMaxLine = 64 * 1024;

// The first line of a stream, read no further than needed (a pipe from a
// password manager stays usable) and no longer than the limit.
Result<std::string> firstLine(std::istream& in, const std::string& source) {
  std::string line;
  char c;
  while (in.get(c)) {
    if (c == '\n') break;
    // Checked before appending: a line of exactly 65536 bytes passes and one more byte fails. A
    // trailing carriage return counts, as it is removed later.
    if (line.size() == kMaxLine) return Failf("{}: the first line is longer than 64 KiB", source);
    line += c;
  }
  // Tests bad() because reaching the end also sets failbit; empty input or a last line without a
  // line feed is valid.
  if (in.bad()) return Failf("read {}: {}", source, std::strerror(errno));
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return line;
}

}  // namespace

Result<std::string> ResolveSecret(const SecretSources& s, std::istream& in, bool& stdin_used) {
  const std::optional<std::string> env = util::SecretVariable(s.env);
  std::vector<std::string> given;
  if (s.flag_set) given.push_back("--" + s.flag);
  if (env) given.push_back("$" + s.env);
  if (!s.file.empty()) given.push_back("--" + s.file_flag);
  if (given.size() > 1) {
    return Failf("{} is given twice: by {} and by {}", s.what, given[0], given[1]);
  }
  if (s.flag_set) return s.flag_value;
  if (env) return *env;
  if (s.file.empty()) return std::string();
  if (s.file == "-") {
    if (stdin_used) return Failf("--{} -: standard input was already read for another value", s.file_flag);
    // Set before reading, so even a failed read uses up standard input.
    stdin_used = true;
    return firstLine(in, "standard input");
  }
  std::ifstream file(s.file, std::ios::binary);
  if (!file) return Failf("--{}: open {}: {}", s.file_flag, s.file, std::strerror(errno));
  return firstLine(file, s.file);
}

}  // namespace lumadm::cmd
