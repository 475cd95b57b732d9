/*
 * Checks that TLoopTimer delivers OnTimer ticks through the process main loop, and stops when it
 * is disabled or destroyed. The fixture registers its own TEventLoop with SetMainLoop before each
 * test and clears it afterwards, so timers always find a loop.
 */
#include "platform/loop_timer.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <thread>

#include "platform/event_loop.h"

using namespace platform;
using namespace std::chrono_literals;

namespace {

class LoopTimerTest : public ::testing::Test {
protected:
  void SetUp() override { SetMainLoop(&Loop); }
  void TearDown() override { SetMainLoop(nullptr); }
  TEventLoop Loop;
};

TEST_F(LoopTimerTest, TicksOnTheMainLoopUntilDisabledInsideATick) {
  TLoopTimer Timer;
  // A new timer has an interval of 1000, and it is compared with the 1 passed to SetInterval
  // below.
  EXPECT_EQ(Timer.Interval(), 1000);
  int Ticks = 0;
  Timer.OnTimer = [&] {
    EXPECT_TRUE(Loop.IsMainThread());
    if (++Ticks == 3) {
      Timer.SetEnabled(false);
      // Quitting 5 ms later gives a wrongly continued timer the chance to tick a fourth time
      // before Run returns.
      Loop.StartTimer(5ms, false, [&] { Loop.Quit(); });  // room for a wrong extra tick
    }
  };
  Timer.SetInterval(1);
  Timer.SetEnabled(true);
  bool TimedOut = false;
  // The guard ends Run if the three ticks never arrive, so that a broken timer fails the test
  // rather than hanging it.
  Loop.StartTimer(30s, false, [&] {
    TimedOut = true;
    Loop.Quit();
  });
  Loop.Run();
  EXPECT_FALSE(TimedOut);
  EXPECT_EQ(Ticks, 3);
}

TEST_F(LoopTimerTest, DisabledOrDestroyedTimerDoesNotTick) {
  int Ticks = 0;
  TLoopTimer Disabled;
  Disabled.SetInterval(1);
  Disabled.OnTimer = [&] { ++Ticks; };
  auto Destroyed = std::make_unique<TLoopTimer>();
  Destroyed->SetInterval(1);
  Destroyed->OnTimer = [&] { ++Ticks; };
  Destroyed->SetEnabled(true);
  // The timer is enabled and then destroyed, so any tick still scheduled for it must be dropped.
  Destroyed.reset();
  Disabled.SetEnabled(true);
  Disabled.SetEnabled(false);
  std::this_thread::sleep_for(5ms);  // both would be due by now
  // ProcessPending runs whatever is due without blocking. The Ticks count of zero proves that
  // neither timer left anything behind.
  Loop.ProcessPending();
  EXPECT_EQ(Ticks, 0);
}

}  // namespace
