/*
 * Draws an animated progress line on a terminal, or plain text lines elsewhere. Start draws the
 * first frame and launches a thread that redraws until the spinner is inactive or its sinks are
 * replaced. Success and Stop clear the active flag under the spinner's mutex, wake the thread and
 * then join it through reap. A registry of running spinners lets StopSpinners end them all from
 * outside.
 */
#include "console/spinner.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "console/output.h"
#include "console/status.h"

namespace lumadm::console {
namespace {
constexpr std::array<std::string_view, 4> kFrames = {"▀ ", " ▀", " ▄", "▄ "};
constexpr auto kInterval = std::chrono::milliseconds(200);
}  // namespace

struct Spinner::State {
  std::mutex mu;  // guards text and frame, and orders drawing against stopping
  std::condition_variable wake;
  std::string text;
  size_t frame = 0;
  std::atomic<bool> active{false};
  bool styled = false;
  Clock* clock = nullptr;
  Clock::time_point started;
  uint64_t generation = 0;  // of the sinks it draws on
  std::thread redraw;       // owned by the registry below once started
};

std::string FormatElapsed(std::chrono::nanoseconds d) {
  using namespace std::chrono;
  // Adding half a second before cutting to whole seconds rounds to the nearest: 1.4 s gives 1s,
  // 1.5 s gives 2s.
  auto total = duration_cast<seconds>(d + milliseconds(500)).count();
  // A start time ahead of the clock shows as 0s, not as a negative time.
  if (d.count() < 0) total = 0;
  // For 3725 seconds this gives 1, 2 and 5, shown as 1h2m5s.
  long long h = total / 3600, m = (total % 3600) / 60, s = total % 60;
  if (h > 0) return fmt::format("{}h{}m{}s", h, m, s);
  if (m > 0) return fmt::format("{}m{}s", m, s);
  return fmt::format("{}s", s);
}

std::string RenderFrame(size_t frame, std::string_view text, std::optional<std::chrono::nanoseconds> elapsed,
                        bool styled) {
  std::string out = "\r";
  out += Paint("96", kFrames[frame % kFrames.size()], styled);
  out += ' ';
  out += Paint("97", text, styled);
  if (elapsed) out += Paint("90", " (" + FormatElapsed(*elapsed) + ")", styled);
  return out;
}

namespace {

// Spinners whose redraw task runs. Never destroyed, so that a task can be
// stopped and joined from anywhere up to the process's exit.
struct Running {
  std::mutex mu;
  std::vector<std::shared_ptr<Spinner::State>> states;
};
Running& running() {
  static auto* r = new Running;
  return *r;
}

// Waits for the redraw task of a spinner that no longer draws.
void reap(const std::shared_ptr<Spinner::State>& st) {
  std::thread t;
  {
    auto& r = running();
    std::lock_guard lock(r.mu);
    auto it = std::find(r.states.begin(), r.states.end(), st);
    // Whoever removes the entry first owns the join; a later call finds nothing and returns, so
    // the thread is joined once.
    if (it == r.states.end()) return;
    t = std::move(st->redraw);
    r.states.erase(it);
  }
  // Joined after the registry lock is released, so other spinners can start or stop during the
  // wait.
  if (t.joinable()) t.join();
}

// Draws the frame in use and moves to the next. Called with st.mu held.
bool drawFrame(Spinner::State& st);

void animate(std::shared_ptr<Spinner::State> st) {
  std::unique_lock lock(st->mu);
  while (true) {
    // The wait releases the mutex, which lets UpdateText, Success and Stop in between frames. The
    // predicate ends it early once the spinner is inactive.
    st->wake.wait_for(lock, kInterval, [&] { return !st->active.load(); });
    if (!st->active.load()) return;
    if (!drawFrame(*st)) return;  // the sinks were replaced
  }
}
bool drawFrame(Spinner::State& st) {
  auto elapsed = std::chrono::duration_cast<std::chrono::nanoseconds>(st.clock->Now() - st.started);
  if (!detail::WriteSpinner(st.generation, RenderFrame(st.frame, st.text, elapsed, true))) return false;
  st.frame = (st.frame + 1) % kFrames.size();
  return true;
}
}  // namespace

Spinner Spinner::Start(std::string text, Clock& clock) {
  auto st = std::make_shared<State>();
  st->text = std::move(text);
  st->clock = &clock;
  st->started = clock.Now();
  st->generation = detail::SinkGeneration();
  st->styled = GetSink(Target::Stdout).styled;
  st->active.store(true);
  // Without a terminal the text is printed once and no thread is started; the spinner is also left
  // out of the active count, so other output is not blanked.
  if (!st->styled) {
    Write(Target::Stdout, st->text + "\n");
    return Spinner(st);
  }
  detail::AddActiveSpinner(st->generation, 1);
  {
    // The first frame is drawn at once, so the step shows before any delay.
    std::lock_guard lock(st->mu);
    drawFrame(*st);
  }
  {
    auto& r = running();
    std::lock_guard lock(r.mu);
    // The thread handle is set under the registry lock, the same one reap holds when it moves the
    // handle out.
    st->redraw = std::thread(animate, st);
    r.states.push_back(st);
  }
  return Spinner(st);
}

void Spinner::UpdateText(std::string text) {
  if (!state_) return;
  std::lock_guard lock(state_->mu);
  // Unchanged text is not printed again, which matters where each update is a line of its own. A
  // finished spinner just stores the text.
  if (!state_->active.load() || state_->text == text) {
    state_->text = std::move(text);
    return;
  }
  state_->text = std::move(text);
  if (state_->styled) {
    detail::WriteSpinner(state_->generation,
                         RenderFrame(state_->frame + kFrames.size() - 1, state_->text, std::nullopt, true));
  } else {
    Write(Target::Stdout, state_->text + "\n");
  }
}

void Spinner::Success(std::string_view text) {
  if (!state_) return;
  {
    std::lock_guard lock(state_->mu);
    // The exchange lets only the first of Success and Stop produce output; later calls find the
    // flag cleared.
    if (state_->active.exchange(false)) {
      if (state_->styled) {
        detail::AddActiveSpinner(state_->generation, -1);
        int width = GetSink(Target::Stdout).width;
        std::string out = ClearLineSequence(width);
        out += RenderStatus(Level::Success, text, true);
        // When the sinks were replaced nothing has been written, so the status goes through the
        // ordinary path to the current sink.
        if (!detail::WriteSpinner(state_->generation, out)) console::Success(text);
      } else {
        console::Success(text);
      }
    }
  }
  state_->wake.notify_all();
  // Must run after the state's mutex is released: the thread needs that mutex to leave its wait,
  // and joining while holding it would hang.
  reap(state_);
}

void Spinner::Stop() {
  if (!state_) return;
  {
    std::lock_guard lock(state_->mu);
    if (state_->active.exchange(false) && state_->styled) {
      detail::AddActiveSpinner(state_->generation, -1);
      // Ends the line, so the last frame stays visible and later output starts below it.
      detail::WriteSpinner(state_->generation, "\n");
    }
  }
  state_->wake.notify_all();
  reap(state_);
}

void StopSpinners() {
  std::vector<std::shared_ptr<Spinner::State>> states;
  {
    auto& r = running();
    std::lock_guard lock(r.mu);
    // A copy is walked because reap locks the registry and erases from its list. The shared
    // pointers also keep each state alive until it is joined.
    states = r.states;
  }
  for (auto& st : states) {
    {
      std::lock_guard lock(st->mu);
      st->active.store(false);
    }
    st->wake.notify_all();
    reap(st);
  }
}

bool Spinner::Active() const { return state_ && state_->active.load(); }

}  // namespace lumadm::console
