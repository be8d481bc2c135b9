// Small file-system helpers with the existence test the import relies on: a
// path exists, does not exist, or the query failed (permission denied...).
// Only "does not exist" counts as absence; every other failure is an error.
#pragma once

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

// Reads a whole file; the error names the path.
Result<std::string> ReadFile(const std::string& path);

}  // namespace lumadm::migrate::config
