/*
 * Runs Printable over a table of inputs, from plain lines to broken UTF-8, and compares the exact
 * output.
 */
#include "ports/ports.h"

#include <gtest/gtest.h>

namespace lumadm::ports {
namespace {

// Control characters and broken sequences are escaped byte by byte: the two bytes of the C1
// control become \xc2\x9b. A doubled backslash in `want` is literal text, so "ping\\n" is six
// characters while "ping\n" is five.
TEST(PrintableTest, EscapesWhatATerminalWouldInterpret) {
  struct Case {
    std::string name, in;
    bool keep_lf;
    std::string want;
  } cases[] = {
      {"plain line keeps its line feed", "ping\n", true, "ping\n"},
      {"line feed escaped when not kept", "ping\n", false, "ping\\n"},
      {"inner line feed", "a\nb\n", true, "a\\nb\n"},
      {"escape sequence", "\x1b[2Jx", true, "\\x1b[2Jx"},
      {"carriage return and tab", "a\rb\tc", true, "a\\rb\tc"},
      {"nul and del", std::string("\0\x7f", 2), true, "\\x00\\x7f"},
      {"utf-8 text", "caf\xc3\xa9 \xe2\x82\xac", true, "caf\xc3\xa9 \xe2\x82\xac"},
      {"C1 control (CSI)", "\xc2\x9b" "31m", true, "\\xc2\\x9b31m"},
      {"invalid bytes", "\xff\xfe", true, "\\xff\\xfe"},
      {"truncated sequence", "\xe2\x82", true, "\\xe2\\x82"},
      {"surrogate", "\xed\xa0\x80", true, "\\xed\\xa0\\x80"},
      {"empty", "", true, ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Printable(c.in, c.keep_lf), c.want) << c.name;
  }
}

}  // namespace
}  // namespace lumadm::ports
