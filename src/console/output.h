// Where console output goes and how it is drawn. Standard output and standard
// error are process-wide sinks; tests swap in string streams. A sink is styled
// (colours, spinner animation, carriage returns) only when it is a terminal
// and NO_COLOR is not set, so a captured log reads cleanly.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <ostream>
#include <string>
#include <string_view>

namespace lumadm::console {

struct Sink {
  std::ostream* stream = nullptr;
  bool styled = false;  // colours and line redraw
  int width = 80;       // terminal columns
};

enum class Target { Stdout, Stderr };

// Replaces a sink (tests); ResetSinks goes back to the process's own streams.
void SetSink(Target target, Sink sink);
void ResetSinks();
Sink GetSink(Target target);

// The sink the process starts with for a file descriptor: styled when it is a
// terminal and NO_COLOR is unset or empty; width from the terminal, else 80.
Sink DetectSink(int fd, std::ostream& stream);

// Writes text as one piece (writes from the spinner task and the main flow
// never interleave inside a call). On standard output, while a spinner is
// active, the spinner line is blanked first so the text replaces it.
void Write(Target target, std::string_view text);

// A carriage return, width blanks and a carriage return: clears the line.
std::string ClearLineSequence(int width);

// Wraps text in an SGR sequence ("30;46") when styled, else returns it as is.
std::string Paint(std::string_view codes, std::string_view text, bool styled);

// Wall time for log records; tests fix it.
using WallClock = std::function<std::chrono::system_clock::time_point()>;
void SetWallClock(WallClock clock);  // empty restores the real one
std::chrono::system_clock::time_point WallNow();

// Ends a spinner line that is still being drawn on a terminal, so what
// follows (the command line's "Error: " line, the shell prompt) starts on a
// line of its own; the last frame stays visible and the spinner draws no more.
void FinishSpinnerLine();

namespace detail {
// Used by the spinner. A spinner belongs to the sinks in place when it
// started: once they are replaced (a test's capture ends), it writes nothing
// more and no longer counts as active, even though its task may still run.
uint64_t SinkGeneration();
// Writes without the blanking step; false (and nothing written) when the
// sinks changed since `generation`.
bool WriteSpinner(uint64_t generation, std::string_view text);
void AddActiveSpinner(uint64_t generation, int delta);
bool SpinnerActive();
}  // namespace detail

// Local time in the given strftime layout.
std::string FormatLocalTime(std::chrono::system_clock::time_point t, const char* layout);

}  // namespace lumadm::console
