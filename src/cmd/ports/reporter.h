// The ports check's log and output, pointed at the console.
#pragma once

#include <string_view>

#include "console/console.h"
#include "ports/ports.h"

namespace lumadm::cmd {

class ConsoleReporter : public ports::Reporter {
 public:
  // A record is one line; the line feed some messages end with is that line's end.
  void Info(std::string_view message) override { console::diag::Info(chomp(message)); }
  void Error(std::string_view message) override { console::diag::Error(chomp(message)); }
  // Through the console, so the text replaces the spinner line instead of
  // landing in the middle of it.
  bool Print(std::string_view text) override {
    console::Write(console::Target::Stdout, text);
    auto sink = console::GetSink(console::Target::Stdout);
    return sink.stream != nullptr && sink.stream->good();
  }

 private:
  static std::string_view chomp(std::string_view m) {
    if (m.ends_with('\n')) m.remove_suffix(1);
    return m;
  }
};

}  // namespace lumadm::cmd
