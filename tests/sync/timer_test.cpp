#include "server/sync/timer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "platform/event_loop.h"

using namespace std::chrono_literals;

namespace {

// The main loop runs on the test thread; a guard timer bounds every Run.
class TimerTest : public ::testing::Test {
protected:
  void SetUp() override { platform::SetMainLoop(&Loop); }
  void TearDown() override { platform::SetMainLoop(nullptr); }
  bool RunBounded() {
    bool TimedOut = false;
    auto Guard = Loop.StartTimer(30s, false, [&] {
      TimedOut = true;
      Loop.Quit();
    });
    Loop.Run();
    Loop.StopTimer(Guard);
    return !TimedOut;
  }
  platform::TEventLoop Loop;
};

TEST(TimerNames, NotifyEventNames) {
  EXPECT_EQ(ToString(TwsNotifyEvent::neNoSync), "neNoSync");
  EXPECT_EQ(ToString(TwsNotifyEvent::neAsynchronous), "neAsynchronous");
  EXPECT_EQ(ToString(TwsNotifyEvent::neSynchronous), "neSynchronous");
}

TEST_F(TimerTest, NoSyncTicksRunOnTheTimersThreadUntilStoppedFromAnother) {
  TqvrTimer Timer;
  EXPECT_EQ(Timer.NotifyEvents, TwsNotifyEvent::neNoSync);
  std::atomic<int> Ticks{0};
  std::atomic<bool> InTick{false}, OverlapOrMainThread{false};
  std::promise<void> ThreeTicks;
  Timer.OnTimer = [&](TqvrTimer* Sender) {
    EXPECT_EQ(Sender, &Timer);
    if (InTick.exchange(true) || Loop.IsMainThread()) OverlapOrMainThread = true;
    if (++Ticks == 3) ThreeTicks.set_value();
    InTick = false;
  };
  Timer.SetInterval(1);
  Timer.SetEnabled(true);
  EXPECT_TRUE(Timer.Enabled());
  ASSERT_EQ(ThreeTicks.get_future().wait_for(30s), std::future_status::ready);
  Timer.SetEnabled(false);  // from the test thread: waits for the thread
  EXPECT_FALSE(InTick);
  EXPECT_FALSE(OverlapOrMainThread);
  EXPECT_FALSE(Timer.Enabled());
}

TEST_F(TimerTest, AsynchronousTicksRunOnTheMainLoopAndMayStopThemselves) {
  TqvrTimer Timer;
  Timer.NotifyEvents = TwsNotifyEvent::neAsynchronous;
  int Ticks = 0;
  Timer.OnTimer = [&](TqvrTimer* Sender) {
    EXPECT_TRUE(Loop.IsMainThread());
    if (++Ticks == 3) {
      Sender->SetEnabled(false);  // from inside its own tick: must not wait for itself
      Loop.Quit();
    }
  };
  Timer.SetInterval(1);
  Timer.SetEnabled(true);
  EXPECT_TRUE(RunBounded());
  EXPECT_EQ(Ticks, 3);
}

TEST_F(TimerTest, SynchronousTicksRunOnTheMainLoopOneAtATime) {
  TqvrTimer Timer;
  Timer.NotifyEvents = TwsNotifyEvent::neSynchronous;
  int Ticks = 0;
  Timer.OnTimer = [&](TqvrTimer* Sender) {
    EXPECT_TRUE(Loop.IsMainThread());
    if (++Ticks == 3) {
      Sender->SetEnabled(false);
      Loop.Quit();
    }
  };
  Timer.SetInterval(1);
  Timer.SetEnabled(true);
  EXPECT_TRUE(RunBounded());
  EXPECT_EQ(Ticks, 3);
}

TEST_F(TimerTest, SynchronousTimerStopsWhileItsTickWaitsForAnIdleLoop) {
  // The loop is not running: the timer's thread posts a tick and waits for it.
  TqvrTimer Timer;
  Timer.NotifyEvents = TwsNotifyEvent::neSynchronous;
  std::atomic<int> Ticks{0};
  Timer.OnTimer = [&](TqvrTimer*) { ++Ticks; };
  Timer.SetInterval(1);
  Timer.SetEnabled(true);
  std::this_thread::sleep_for(20ms);  // let it post and block; any stage works for the test
  Timer.SetEnabled(false);
  Loop.ProcessPending();  // the tick queued before the stop does not run
  EXPECT_EQ(Ticks, 0);
}

TEST_F(TimerTest, StopFromAnotherThreadWaitsForATickRunningOnTheMainLoop) {
  auto Timer = std::make_unique<TqvrTimer>();
  Timer->NotifyEvents = TwsNotifyEvent::neAsynchronous;
  std::atomic<bool> InTick{false}, StopCalled{false}, TickFinished{false};
  std::atomic<bool> FinishedBeforeStopReturned{false};
  Timer->OnTimer = [&](TqvrTimer*) {
    if (TickFinished) return;
    InTick = true;
    while (!StopCalled) std::this_thread::yield();
    for (int I = 0; I < 1000; ++I) std::this_thread::yield();  // still busy after the stop began
    TickFinished = true;
  };
  Timer->SetInterval(1);
  Timer->SetEnabled(true);
  std::thread Stopper([&] {
    while (!InTick) std::this_thread::yield();
    StopCalled = true;
    Timer.reset();  // destroying stops; the tick on the main loop must end first
    FinishedBeforeStopReturned = TickFinished.load();
    Loop.Quit();
  });
  EXPECT_TRUE(RunBounded());
  Stopper.join();
  EXPECT_TRUE(FinishedBeforeStopReturned);
}

TEST_F(TimerTest, NoSyncTimerMayStopAndDestroyItselfInItsOwnTick) {
  auto Timer = std::make_unique<TqvrTimer>();
  std::promise<void> Done;
  std::atomic<int> Ticks{0};
  Timer->OnTimer = [&](TqvrTimer*) {
    ++Ticks;
    Timer.reset();  // from the timer's own thread: no wait, no deadlock
    Done.set_value();
  };
  Timer->SetInterval(1);
  Timer->SetEnabled(true);
  ASSERT_EQ(Done.get_future().wait_for(30s), std::future_status::ready);
  EXPECT_EQ(Ticks, 1);
}

// The first two ticks throw; the error handler itself throws on the second.
// Both go nowhere further, and the third tick still comes.
void CheckExceptionPath(TwsNotifyEvent Mode, platform::TEventLoop& Loop, const std::function<bool()>& RunBounded) {
  TqvrTimer Timer;
  Timer.NotifyEvents = Mode;
  Timer.DebugName = "Failing";
  std::atomic<int> Ticks{0};
  std::vector<std::string> Errors;
  std::mutex ErrorsLock;
  Timer.OnTimer = [&](TqvrTimer*) {
    int Tick = ++Ticks;
    if (Tick == 3) Loop.Quit();
    if (Tick <= 2) throw std::runtime_error("tick " + std::to_string(Tick));
  };
  Timer.OnException = [&](TqvrTimer* Sender, const std::exception& E) {
    EXPECT_EQ(Sender, &Timer);
    std::lock_guard Guard(ErrorsLock);
    Errors.push_back(E.what());
    if (Errors.size() == 2) throw std::logic_error("the error handler fails too");
  };
  Timer.SetInterval(1);
  Timer.SetEnabled(true);
  EXPECT_TRUE(RunBounded());
  Timer.SetEnabled(false);
  EXPECT_GE(Ticks, 3);
  std::lock_guard Guard(ErrorsLock);
  EXPECT_EQ(Errors, (std::vector<std::string>{"tick 1", "tick 2"}));
}

TEST_F(TimerTest, NoSyncExceptionGoesToOnExceptionAndTheTimerKeepsRunning) {
  CheckExceptionPath(TwsNotifyEvent::neNoSync, Loop, [this] { return RunBounded(); });
}

TEST_F(TimerTest, AsynchronousExceptionGoesToOnExceptionAndTheTimerKeepsRunning) {
  CheckExceptionPath(TwsNotifyEvent::neAsynchronous, Loop, [this] { return RunBounded(); });
}

TEST_F(TimerTest, RestartedTimerTicksAgain) {
  TqvrTimer Timer;
  std::atomic<int> Ticks{0};
  Timer.OnTimer = [&](TqvrTimer*) { ++Ticks; };
  Timer.SetInterval(1);
  for (int Round = 1; Round <= 2; ++Round) {
    SCOPED_TRACE(Round);
    int Before = Ticks;
    Timer.SetEnabled(true);
    while (Ticks == Before) std::this_thread::yield();  // bounded by the test's time-out
    Timer.SetEnabled(false);
    EXPECT_FALSE(Timer.Enabled());
  }
}

}  // namespace
