/*
 * Holds the two output sinks, the spinner count and the wall clock in one process-wide state.
 * Writers take its mutex for a whole call, which keeps pieces of text from mixing. Replacing a
 * sink raises a generation number; a spinner passes the number it started with, and its writes and
 * count changes are ignored once the numbers differ.
 */
#include "console/output.h"

#include <sys/ioctl.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <ctime>
#include <iostream>
#include <mutex>

namespace lumadm::console {
namespace {

// Never destroyed: detached spinner tasks may still write while the process
// runs its exit handlers.
struct State {
  std::mutex mu;
  Sink out;
  Sink err;
  std::atomic<int> active_spinners{0};
  uint64_t generation = 0;  // guarded by mu
  WallClock wall;
};

State& state() {
  static State* s = [] {
    auto* st = new State;
    st->out = DetectSink(STDOUT_FILENO, std::cout);
    st->err = DetectSink(STDERR_FILENO, std::cerr);
    return st;
  }();
  return *s;
}

Sink& sinkOf(State& s, Target t) { return t == Target::Stdout ? s.out : s.err; }

// Drops the text when the sink has no stream. The flush after each write makes a spinner frame
// without a newline appear at once.
void writeLocked(const Sink& sink, std::string_view text) {
  if (sink.stream == nullptr) return;
  sink.stream->write(text.data(), static_cast<std::streamsize>(text.size()));
  sink.stream->flush();
}

}  // namespace

Sink DetectSink(int fd, std::ostream& stream) {
  Sink sink;
  sink.stream = &stream;
  const char* no_color = std::getenv("NO_COLOR");
  bool tty = ::isatty(fd) == 1;
  sink.styled = tty && (no_color == nullptr || *no_color == '\0');
  struct winsize ws {};
  // The default of 80 stays when the output is no terminal, the query fails or the terminal
  // reports zero columns.
  if (tty && ::ioctl(fd, TIOCGWINSZ, &ws) == 0 && ws.ws_col > 0) sink.width = ws.ws_col;
  return sink;
}

void SetSink(Target target, Sink sink) {
  State& s = state();
  std::lock_guard lock(s.mu);
  sinkOf(s, target) = sink;
  // The new generation and the zeroed count belong together: spinners of the old sink are cut off
  // and no longer cause blanking on the new one.
  s.generation++;
  s.active_spinners.store(0);
}

void ResetSinks() {
  State& s = state();
  std::lock_guard lock(s.mu);
  s.out = DetectSink(STDOUT_FILENO, std::cout);
  s.err = DetectSink(STDERR_FILENO, std::cerr);
  s.generation++;
  s.active_spinners.store(0);
}

Sink GetSink(Target target) {
  State& s = state();
  std::lock_guard lock(s.mu);
  return sinkOf(s, target);
}

void Write(Target target, std::string_view text) {
  State& s = state();
  std::lock_guard lock(s.mu);
  const Sink& sink = sinkOf(s, target);
  if (target == Target::Stdout && sink.styled && s.active_spinners.load() > 0) {
    // Blanking and text go out in a single write, so no frame can be drawn between them.
    std::string blank = ClearLineSequence(sink.width);
    blank.append(text);
    writeLocked(sink, blank);
    return;
  }
  writeLocked(sink, text);
}

void FinishSpinnerLine() {
  State& s = state();
  std::lock_guard lock(s.mu);
  // With no active spinner there is no line to end, so a second call adds no further newline.
  if (s.active_spinners.load() == 0) return;
  if (s.out.styled) writeLocked(s.out, "\n");
  s.generation++;
  s.active_spinners.store(0);
}

namespace detail {
uint64_t SinkGeneration() {
  State& s = state();
  std::lock_guard lock(s.mu);
  return s.generation;
}
bool WriteSpinner(uint64_t generation, std::string_view text) {
  State& s = state();
  std::lock_guard lock(s.mu);
  if (s.generation != generation) return false;
  writeLocked(s.out, text);
  return true;
}
// A spinner that ends after the sinks were replaced would otherwise take 1 from a count already
// set to 0, leaving -1 and hiding the next spinner.
void AddActiveSpinner(uint64_t generation, int delta) {
  State& s = state();
  std::lock_guard lock(s.mu);
  if (s.generation == generation) s.active_spinners.fetch_add(delta);
}
bool SpinnerActive() { return state().active_spinners.load() > 0; }
}  // namespace detail

std::string ClearLineSequence(int width) {
  std::string s(1, '\r');
  s.append(static_cast<size_t>(width > 0 ? width : 0), ' ');
  s.push_back('\r');
  return s;
}

std::string Paint(std::string_view codes, std::string_view text, bool styled) {
  if (!styled) return std::string(text);
  std::string s = "\x1b[";
  s.append(codes).append("m").append(text).append("\x1b[0m");
  return s;
}

void SetWallClock(WallClock clock) {
  State& s = state();
  std::lock_guard lock(s.mu);
  s.wall = std::move(clock);
}

std::chrono::system_clock::time_point WallNow() {
  State& s = state();
  WallClock wall;
  {
    // The clock is copied under the lock but called outside it, so a clock that itself uses the
    // console does not deadlock on this mutex.
    std::lock_guard lock(s.mu);
    wall = s.wall;
  }
  return wall ? wall() : std::chrono::system_clock::now();
}

std::string FormatLocalTime(std::chrono::system_clock::time_point t, const char* layout) {
  std::time_t tt = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  ::localtime_r(&tt, &tm);
  char buf[64];
  // strftime returns 0 when the result does not fit in the 64 bytes, which gives an empty string
  // here.
  size_t n = std::strftime(buf, sizeof buf, layout, &tm);
  return std::string(buf, n);
}

}  // namespace lumadm::console
