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

// Outside bytes made safe to show on a terminal: printable text, tabs and
// UTF-8 stay; control bytes, C1 controls and invalid UTF-8 become escapes
// (\n, \r, \xNN). With keep_line_feeds, line feeds stay as they are (a
// message of several lines).
std::string EscapeControls(std::string_view text, bool keep_line_feeds = false);

// True when the text is well-formed UTF-8 (no overlong forms, surrogates or
// code points past U+10FFFF).
bool IsValidUTF8(std::string_view text);

// The text with every byte that is not part of well-formed UTF-8 replaced by
// U+FFFD, so it can be stored or sent as JSON.
std::string ToValidUTF8(std::string_view text);

// The character that starts at text[at]: its code point and its size in
// bytes. A byte that starts no well-formed character reads as U+FFFD, one
// byte long.
struct UTF8Char {
  char32_t code_point;
  size_t size;
};
UTF8Char NextUTF8(std::string_view text, size_t at);

}  // namespace lumadm
