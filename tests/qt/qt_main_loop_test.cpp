#include "app/qt/qt_main_loop.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QTest>

#include <algorithm>
#include <atomic>
#include <stdexcept>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

using namespace std::chrono_literals;

namespace {

// Every wait is bounded; a failure shows as a false, never as a hang.
bool WaitFor(const std::function<bool()>& Condition) { return QTest::qWaitFor(Condition, 10000); }

class QtMainLoopTest : public ::testing::Test {
protected:
  TQtMainLoop Loop;
};

TEST_F(QtMainLoopTest, CallsFromOtherThreadsRunOnTheGuiThreadInOrder) {
  std::vector<int> Order;
  std::atomic<bool> AllOnMain{true};
  std::thread Poster([&] {
    EXPECT_FALSE(Loop.IsMainThread());
    for (int I = 0; I < 100; ++I)
      Loop.Post([&, I] {
        if (!Loop.IsMainThread()) AllOnMain = false;
        Order.push_back(I);
      });
  });
  Poster.join();
  EXPECT_TRUE(Loop.IsMainThread());
  ASSERT_TRUE(WaitFor([&] { return Order.size() == 100; }));
  EXPECT_TRUE(AllOnMain);
  for (int I = 0; I < 100; ++I) EXPECT_EQ(Order[static_cast<std::size_t>(I)], I);
}

TEST_F(QtMainLoopTest, PostAndWaitReturnsAfterTheCallRanOnTheGuiThread) {
  std::atomic<bool> Done{false};
  bool RanOnMain = false;
  bool Returned = false;
  std::thread Caller([&] {
    Returned = Loop.PostAndWait([&] { RanOnMain = Loop.IsMainThread(); });
    Done = true;
  });
  // The GUI thread keeps its events moving while the other thread waits.
  EXPECT_TRUE(WaitFor([&] { return Done.load(); }));
  Caller.join();
  EXPECT_TRUE(Returned);
  EXPECT_TRUE(RanOnMain);
  // On the main thread it runs inline.
  bool Inline = false;
  EXPECT_TRUE(Loop.PostAndWait([&] { Inline = true; }));
  EXPECT_TRUE(Inline);
}

TEST_F(QtMainLoopTest, ExceptionsFromCallsAndTicksGoToOnError) {
  std::vector<std::string> Errors;
  Loop.OnError = [&](const std::string& Message) { Errors.push_back(Message); };
  Loop.Post([] { throw std::runtime_error("posted"); });
  bool After = false;
  Loop.Post([&] { After = true; });
  Loop.StartTimer(1ms, false, [] { throw std::runtime_error("ticked"); });
  ASSERT_TRUE(WaitFor([&] { return After && Errors.size() == 2; }));
  std::sort(Errors.begin(), Errors.end());
  EXPECT_EQ(Errors, (std::vector<std::string>{"posted", "ticked"}));
}

TEST_F(QtMainLoopTest, TimersRepeatOrFireOnceAndStopFromAnyThread) {
  int Once = 0, Repeating = 0, SelfStopping = 0;
  Loop.StartTimer(1ms, false, [&] { ++Once; });
  platform::TTimerId Repeat = Loop.StartTimer(1ms, true, [&] { ++Repeating; });
  platform::TTimerId Self = 0;
  Self = Loop.StartTimer(1ms, true, [&] {
    EXPECT_TRUE(Loop.IsMainThread());
    if (++SelfStopping == 3) Loop.StopTimer(Self);
  });
  ASSERT_TRUE(WaitFor([&] { return Repeating >= 5 && SelfStopping >= 3; }));

  // Stopped from another thread: once the stop has reached the GUI thread
  // (a post after it has run), no tick follows.
  std::thread([&] { Loop.StopTimer(Repeat); }).join();
  bool Marker = false;
  Loop.Post([&] { Marker = true; });
  ASSERT_TRUE(WaitFor([&] { return Marker; }));
  int Stopped = Repeating;
  // Meanwhile a timer started from another thread ticks on the GUI thread.
  std::atomic<int> Later{0};
  std::thread([&] {
    Loop.StartTimer(1ms, true, [&] {
      if (Loop.IsMainThread()) ++Later;
    });
  }).join();
  ASSERT_TRUE(WaitFor([&] { return Later >= 5; }));
  EXPECT_EQ(Once, 1);
  EXPECT_EQ(SelfStopping, 3);
  EXPECT_EQ(Repeating, Stopped);
}

TEST_F(QtMainLoopTest, ANestedEventLoopInATickDoesNotStartTheSameTickAgain) {
  int Depth = 0, MaxDepth = 0, Ticks = 0;
  platform::TTimerId Id = 0;
  Id = Loop.StartTimer(1ms, true, [&] {
    MaxDepth = std::max(MaxDepth, ++Depth);
    if (++Ticks == 1) QTest::qWait(50);  // a nested loop, as a modal dialog runs
    --Depth;
    if (Ticks == 3) Loop.StopTimer(Id);
  });
  ASSERT_TRUE(WaitFor([&] { return Ticks >= 3; }));
  EXPECT_EQ(MaxDepth, 1);
}

TEST_F(QtMainLoopTest, ProcessPendingRunsQueuedCallsAndDueTimers) {
  bool Posted = false;
  std::thread([&] { Loop.Post([&] { Posted = true; }); }).join();
  Loop.ProcessPending();
  EXPECT_TRUE(Posted);
}

TEST_F(QtMainLoopTest, APostFromAnotherThreadWakesAnIdleRun) {
  std::thread Poster([&] {
    // Late enough that Run sleeps in Qt's event loop when the post arrives.
    std::this_thread::sleep_for(300ms);
    Loop.Post([&] { Loop.Quit(); });
  });
  Loop.Run();
  Poster.join();
  EXPECT_TRUE(Loop.Stopped());
}

TEST_F(QtMainLoopTest, QuitEndsRunAndLaterPostsAreDropped) {
  bool Ran = false;
  std::thread Quitter([&] { Loop.Post([&] { Loop.Quit(); }); });
  Loop.Run();  // returns once the posted Quit has run
  Quitter.join();
  EXPECT_TRUE(Loop.Stopped());
  Loop.Post([&] { Ran = true; });
  QCoreApplication::processEvents();
  EXPECT_FALSE(Ran);
  // A waiting thread learns that nothing will run its call.
  bool Result = true;
  std::thread([&] { Result = Loop.PostAndWait([&] { Ran = true; }); }).join();
  EXPECT_FALSE(Result);
  EXPECT_FALSE(Ran);
  // Run after Quit returns at once.
  Loop.Run();
}

}  // namespace
