/*
 * Supplies the process's real clock, backed by the monotonic steady clock and real thread sleeps.
 */
#include "util/clock.h"

#include <thread>

namespace lumadm {
namespace {
class RealClock final : public Clock {
 public:
  time_point Now() override { return std::chrono::steady_clock::now(); }
  void Sleep(duration d) override { std::this_thread::sleep_for(d); }
  bool Passes() const override { return true; }
};
}  // namespace

Clock& SystemClock() {
  // Built once, on the first call, even when threads race to it.
  static RealClock clock;
  return clock;
}
}  // namespace lumadm
