#include "console/spinner.h"

#include <thread>

#include <gtest/gtest.h>

#include "console/status.h"
#include "console/testing.h"

namespace lumadm::console {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

TEST(Spinner, FormatsElapsedTimeInWholeSeconds) {
  struct Case {
    std::chrono::nanoseconds d;
    const char* want;
  } cases[] = {
      {milliseconds(0), "0s"},       {milliseconds(499), "0s"},      {milliseconds(500), "1s"},
      {seconds(7), "7s"},            {seconds(60), "1m0s"},          {seconds(65), "1m5s"},
      {seconds(3600), "1h0m0s"},     {seconds(3723), "1h2m3s"},      {milliseconds(-5), "0s"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatElapsed(c.d), c.want) << c.d.count();
}

TEST(Spinner, RendersFramesInBothForms) {
  EXPECT_EQ(RenderFrame(0, "Waiting", seconds(65), false), "\r▀  Waiting (1m5s)");
  EXPECT_EQ(RenderFrame(2, "Waiting", std::nullopt, false), "\r ▄ Waiting");
  EXPECT_EQ(RenderFrame(5, "x", seconds(0), true),
            "\r\x1b[96m ▀\x1b[0m \x1b[97mx\x1b[0m\x1b[90m (0s)\x1b[0m");
}

// Finds each piece in order after the previous one.
void ExpectInOrder(const std::string& got, const std::vector<std::string>& pieces) {
  size_t at = 0;
  for (const auto& p : pieces) {
    size_t found = got.find(p, at);
    ASSERT_NE(found, std::string::npos) << "missing, in order: " << testing::PrintToString(p)
                                        << "\nin: " << testing::PrintToString(got);
    at = found + p.size();
  }
}

TEST(Spinner, StatusLineReplacesTheSpinnerLineOnATerminal) {
  ScopedCapture cap(/*styled=*/true, /*width=*/10);
  FakeClock clock;
  const std::string blank = "\r" + std::string(10, ' ') + "\r";
  auto sp = Spinner::Start("Working", clock);
  Info("step done");
  sp.UpdateText("Next");
  sp.Stop();
  Info("after");
  EXPECT_FALSE(sp.Active());
  std::string got = cap.Out();
  ExpectInOrder(got, {RenderFrame(0, "Working", seconds(0), true), blank + RenderStatus(Level::Info, "step done", true),
                      RenderFrame(0, "Next", std::nullopt, true), "\n" + RenderStatus(Level::Info, "after", true)});
  // Once stopped, the line break ends the spinner line and status lines come
  // without blanking.
  std::string tail = "\n" + RenderStatus(Level::Info, "after", true);
  EXPECT_EQ(got.substr(got.size() - tail.size()), tail);
}

TEST(Spinner, SuccessTakesThePlaceOfTheSpinnerLine) {
  ScopedCapture cap(true, 10);
  FakeClock clock;
  auto sp = Spinner::Start("Working", clock);
  sp.Success("Imported");
  sp.Stop();  // already stopped: no second line break
  std::string got = cap.Out();
  std::string tail = "\r" + std::string(10, ' ') + "\r" + RenderStatus(Level::Success, "Imported", true);
  ASSERT_GE(got.size(), tail.size());
  EXPECT_EQ(got.substr(got.size() - tail.size()), tail);
}

TEST(Spinner, PlainSinkWritesEachTextOnceWithoutRedraw) {
  ScopedCapture cap;
  auto sp = Spinner::Start("Waiting for pod");
  Info("between");
  sp.UpdateText("Waiting for pod");  // unchanged: nothing new
  sp.UpdateText("Starting database");
  sp.Success("Pod ready");
  EXPECT_EQ(cap.Out(), "Waiting for pod\n INFO  between\nStarting database\n SUCCESS  Pod ready\n");
}

// Commands leave their spinner running until the process ends; in tests the
// capture ends first, and the spinner must not reach into the next one.
TEST(Spinner, LeftRunningItStaysWithTheSinksItStartedOn) {
  {
    ScopedCapture first(true, 10);
    Spinner::Start("left running");
  }
  ScopedCapture second(true, 10);
  Info("x");
  std::this_thread::sleep_for(milliseconds(450));  // a few frame intervals
  Info("y");
  EXPECT_EQ(second.Out(), RenderStatus(Level::Info, "x", true) + RenderStatus(Level::Info, "y", true));
  StopSpinners();  // as the process does at exit: no drawing thread outlives the test binary
}

TEST(Spinner, FinishingTheLineLeavesTheLastFrameAndStopsDrawing) {
  ScopedCapture cap(true, 10);
  FakeClock clock;
  auto sp = Spinner::Start("Installing", clock);
  FinishSpinnerLine();
  Info("Error follows");  // no blanking: the spinner line is done
  sp.Stop();              // nothing more from the spinner
  std::string want = RenderFrame(0, "Installing", seconds(0), true);
  std::string got = cap.Out();
  ASSERT_TRUE(got.starts_with(want)) << got;
  std::string tail = "\n" + RenderStatus(Level::Info, "Error follows", true);
  EXPECT_EQ(got.substr(got.size() - tail.size()), tail);
  FinishSpinnerLine();  // no spinner: nothing written
  EXPECT_EQ(cap.Out(), got);
}

// A clock whose end is visible: reading it afterwards is an error under the
// address sanitizer, as reading the process's clock during exit was.
TEST(Spinner, StoppingAllWaitsForTheRedrawTasks) {
  ScopedCapture cap(true, 10);
  auto clock = std::make_unique<FakeClock>();
  Spinner::Start("left running", *clock);
  auto kept = Spinner::Start("still held", *clock);
  std::this_thread::sleep_for(milliseconds(250));  // at least one redraw each
  StopSpinners();
  EXPECT_FALSE(kept.Active());
  clock.reset();
  std::string drawn = cap.Out();
  std::this_thread::sleep_for(milliseconds(450));
  EXPECT_EQ(cap.Out(), drawn);
  kept.Stop();  // already stopped: nothing more
  EXPECT_EQ(cap.Out(), drawn);
}

TEST(Spinner, EmptyHandleDoesNothing) {
  ScopedCapture cap;
  Spinner sp;
  sp.UpdateText("x");
  sp.Success("y");
  sp.Stop();
  EXPECT_FALSE(sp.Active());
  EXPECT_EQ(cap.Out(), "");
}

}  // namespace
}  // namespace lumadm::console
