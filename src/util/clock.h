// The clock seam: polls, fixed pauses and the Lease election read time and
// sleep through a Clock, so tests can run the real logic without waiting.
#pragma once

#include <chrono>
#include <functional>

namespace lumadm {

class Clock {
 public:
  using time_point = std::chrono::steady_clock::time_point;
  using duration = std::chrono::steady_clock::duration;
  virtual ~Clock() = default;
  virtual time_point Now() = 0;
  virtual void Sleep(duration d) = 0;
  // Whether time passes on its own, so that a wait may block on events (a
  // watch) instead of sleeping through this clock. False for test clocks:
  // their waits poll and sleep, and so run their bounds without waiting.
  virtual bool Passes() const { return false; }
};

// The real clock, shared by the whole process.
Clock& SystemClock();

// A clock for tests: Sleep advances time at once.
class FakeClock : public Clock {
 public:
  time_point Now() override { return now_; }
  void Sleep(duration d) override { now_ += d; }
  void Advance(duration d) { now_ += d; }

 private:
  time_point now_{};
};

// A test clock whose sleeps pass at once and may change the world in
// between: on_sleep gets the number of the sleep, from 1.
class ScriptedClock : public FakeClock {
 public:
  std::function<void(int)> on_sleep;
  int sleeps = 0;
  void Sleep(duration d) override {
    FakeClock::Sleep(d);
    ++sleeps;
    if (on_sleep) on_sleep(sleeps);
  }
};

}  // namespace lumadm
