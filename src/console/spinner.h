// The spinner: an animated last line on standard output that shows the step
// in progress, redrawn from its own thread every 200 ms. On a plain sink (not
// a terminal, or NO_COLOR) it writes each new text once as its own line.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "util/clock.h"

namespace lumadm::console {

// "0s", "7s", "1m5s", "1h2m3s": rounded to whole seconds.
std::string FormatElapsed(std::chrono::nanoseconds d);

// One drawing of the spinner line: carriage return, frame, blank, text and,
// when given, the timer.
std::string RenderFrame(size_t frame, std::string_view text, std::optional<std::chrono::nanoseconds> elapsed,
                        bool styled);

class Spinner {
 public:
  // An empty handle: every operation does nothing.
  Spinner() = default;

  static Spinner Start(std::string text, Clock& clock = SystemClock());

  // Replaces the text and redraws at once (the timer returns with the next frame).
  void UpdateText(std::string text);
  // Replaces the spinner line with a success status line and stops.
  void Success(std::string_view text);
  // Stops and ends the spinner line with a line break, leaving it visible.
  void Stop();
  bool Active() const;

  struct State;

 private:
  explicit Spinner(std::shared_ptr<State> state) : state_(std::move(state)) {}
  std::shared_ptr<State> state_;
};

// Stops every spinner still drawing and waits for its redraw task, so none
// runs while the process exits (it would read a clock being destroyed). What
// is on the screen stays as it is.
void StopSpinners();

}  // namespace lumadm::console
