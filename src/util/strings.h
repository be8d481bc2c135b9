// Small text helpers used when reading tool output and building names.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace lumadm {

// Without leading and trailing white space.
std::string_view TrimSpace(std::string_view s);
std::string ToLower(std::string_view s);
// Split at every separator; an empty text gives one empty part.
std::vector<std::string> Split(std::string_view s, std::string_view sep);
// The lines of a text, without their line breaks ("\n" or "\r\n"); a final
// line break does not start an empty line.
std::vector<std::string> SplitLines(std::string_view s);
// Words separated by runs of white space.
std::vector<std::string> Fields(std::string_view s);
std::string ReplaceAll(std::string_view s, std::string_view from, std::string_view to);

}  // namespace lumadm
