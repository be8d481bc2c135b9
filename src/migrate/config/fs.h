// Small file-system helpers with the existence test the import relies on: a
// path exists, does not exist, or the query failed (permission denied...).
// Only "does not exist" counts as absence; every other failure is an error.
#pragma once

#include <cstddef>
#include <functional>
#include <initializer_list>
#include <string>
#include <string_view>

#include "util/error.h"

namespace lumadm::migrate::config {

// True when the path exists (symbolic links followed), false when it does not;
// an error "stat PATH: REASON" otherwise.
Result<bool> PathExists(const std::string& path);

// Joins the non-empty elements with "/" and cleans the result lexically
// ("a//b/../c/" -> "a/c"). No element at all gives "".
std::string JoinPath(std::initializer_list<std::string_view> elements);

// Lexical clean: one "/" between names, no "." names, ".." resolved where it can be.
std::string CleanPath(std::string_view path);

// The host's fixed locations (/usr/bin/nodetool, /etc/kelva, /usr/share/kelva,
// /var/lib/cassandra) seen under a root folder. The root is empty in lumadm;
// tests set it to lay those locations out in a temporary folder.
std::string FixedPath(std::string_view absolute);
void SetFixedPathRoot(std::string root);

// The largest configuration file read. Real ones are far smaller (a
// cassandra.yaml is about 70 KiB, and the API server holds the whole copy in
// one ConfigMap of at most 1 MiB); the cap keeps a file that never ends, such
// as a link to /dev/zero, from filling the memory.
inline constexpr size_t kMaxConfigFileBytes = 8 << 20;

// Reads a whole regular file of at most `limit` bytes. A FIFO, a device or a
// folder under that name is refused without being read (a FIFO would block,
// a device might never end); every error names the path.
Result<std::string> ReadFile(const std::string& path, size_t limit = kMaxConfigFileBytes);

// Reads a regular file line by line (line breaks removed), as ReadFile
// refuses and caps it. A line longer than `max_line` bytes ends the read as
// soon as that many bytes are in hand, so a huge file without line breaks
// costs neither the time nor the memory to read it whole. Lines are numbered
// from 1.
Result<void> ReadLines(const std::string& path, size_t max_line,
                       const std::function<Result<void>(std::string_view line, size_t number)>& each,
                       size_t limit = kMaxConfigFileBytes);

}  // namespace lumadm::migrate::config
