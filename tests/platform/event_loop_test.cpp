#include "platform/event_loop.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

using namespace platform;
using namespace std::chrono_literals;

namespace {

// Each test runs its loop on the test thread; a guard timer bounds every Run so
// that a broken loop fails the test instead of hanging it.
class EventLoopTest : public ::testing::Test {
protected:
  void SetUp() override {
    Loop.OnError = [this](const std::string& Message) { Errors.push_back(Message); };
  }
  // Runs the loop until something quits it; false when the guard had to.
  bool RunBounded() {
    bool TimedOut = false;
    TTimerId Guard = Loop.StartTimer(30s, false, [&] {
      TimedOut = true;
      Loop.Quit();
    });
    Loop.Run();
    Loop.StopTimer(Guard);
    return !TimedOut;
  }

  TEventLoop Loop;
  std::vector<std::string> Errors;
};

TEST_F(EventLoopTest, PostsFromManyThreadsKeepEachThreadsOrder) {
  constexpr int Threads = 4, PerThread = 2000;
  std::vector<std::vector<int>> Seen(Threads);
  int Total = 0;
  std::vector<std::thread> Posters;
  for (int T = 0; T < Threads; ++T)
    Posters.emplace_back([&, T] {
      for (int I = 0; I < PerThread; ++I)
        Loop.Post([&, T, I] {
          EXPECT_TRUE(Loop.IsMainThread());
          Seen[static_cast<std::size_t>(T)].push_back(I);
          if (++Total == Threads * PerThread) Loop.Quit();
        });
    });
  EXPECT_TRUE(RunBounded());
  for (auto& Poster : Posters) Poster.join();
  for (int T = 0; T < Threads; ++T) {
    const auto& Values = Seen[static_cast<std::size_t>(T)];
    ASSERT_EQ(Values.size(), static_cast<std::size_t>(PerThread));
    for (int I = 0; I < PerThread; ++I) ASSERT_EQ(Values[static_cast<std::size_t>(I)], I) << "thread " << T;
  }
}

TEST_F(EventLoopTest, CallPostedFromACallRunsInTheNextPass) {
  std::vector<std::string> Order;
  Loop.Post([&] {
    Order.push_back("first");
    Loop.Post([&] {
      Order.push_back("posted by first");
      Loop.Quit();
    });
  });
  Loop.Post([&] { Order.push_back("second"); });
  EXPECT_TRUE(RunBounded());
  EXPECT_EQ(Order, (std::vector<std::string>{"first", "second", "posted by first"}));
}

TEST_F(EventLoopTest, PostAndWaitRunsOnTheMainThreadAndReturnsAfterIt) {
  std::atomic<int> Results{0};
  std::thread Worker([&] {
    int Value = 0;
    EXPECT_TRUE(Loop.PostAndWait([&] {
      EXPECT_TRUE(Loop.IsMainThread());
      Value = 42;
    }));
    EXPECT_EQ(Value, 42);  // written on the main thread, seen here after the wait
    // A call that throws is reported, not rethrown to the waiting thread.
    EXPECT_TRUE(Loop.PostAndWait([] { throw std::runtime_error("boom"); }));
    ++Results;
    Loop.Quit();
  });
  EXPECT_TRUE(RunBounded());
  Worker.join();
  EXPECT_EQ(Results, 1);
  EXPECT_EQ(Errors, std::vector<std::string>{"boom"});

  // On the main thread it runs inline.
  bool Ran = false;
  EXPECT_TRUE(Loop.PostAndWait([&] { Ran = true; }));
  EXPECT_TRUE(Ran);
}

TEST_F(EventLoopTest, PostAndWaitOnAStoppedLoopReturnsFalseWithoutRunning) {
  Loop.Quit();
  bool Ran = false;
  bool Result = true;
  std::thread Worker([&] { Result = Loop.PostAndWait([&] { Ran = true; }); });
  Worker.join();
  EXPECT_FALSE(Result);
  Loop.ProcessPending();
  EXPECT_FALSE(Ran);
  EXPECT_TRUE(Loop.Stopped());
}

TEST_F(EventLoopTest, ExceptionsInCallsAndTicksAreReportedAndTheLoopGoesOn) {
  Loop.Post([] { throw std::runtime_error("in a call"); });
  Loop.Post([] { throw 7; });
  Loop.StartTimer(1ms, false, [] { throw std::logic_error("in a tick"); });
  Loop.StartTimer(2ms, false, [&] { Loop.Quit(); });
  EXPECT_TRUE(RunBounded());
  EXPECT_EQ(Errors, (std::vector<std::string>{"in a call", "unknown exception", "in a tick"}));
}

TEST_F(EventLoopTest, OneShotAndRepeatingTimers) {
  int OneShot = 0, Repeating = 0;
  Loop.StartTimer(1ms, false, [&] { ++OneShot; });
  TTimerId Repeat = 0;
  Repeat = Loop.StartTimer(1ms, true, [&] {
    EXPECT_TRUE(Loop.IsMainThread());
    if (++Repeating == 5) {
      Loop.StopTimer(Repeat);  // stopping from inside its own tick
      Loop.StartTimer(5ms, false, [&] { Loop.Quit(); });
    }
  });
  EXPECT_TRUE(RunBounded());
  EXPECT_EQ(OneShot, 1);
  EXPECT_EQ(Repeating, 5);
  Loop.StopTimer(9999);  // unknown: ignored
}

TEST_F(EventLoopTest, TimerStoppedByAnEarlierTickInTheSamePassDoesNotFire) {
  bool SecondFired = false;
  TTimerId Second = 0;
  Loop.StartTimer(1ms, false, [&] { Loop.StopTimer(Second); });
  Second = Loop.StartTimer(1ms, false, [&] { SecondFired = true; });
  std::this_thread::sleep_for(5ms);  // both due before the loop looks
  Loop.ProcessPending();
  EXPECT_FALSE(SecondFired);
}

TEST_F(EventLoopTest, TimerStartedFromAnotherThreadIsNotHeldUpByALaterOne) {
  // The loop sleeps towards the guard's 30 s deadline; a 1 ms timer started
  // meanwhile from another thread must wake it.
  std::atomic<bool> Sleeping{false};
  Loop.Post([&] { Sleeping = true; });
  std::thread Starter([&] {
    while (!Sleeping) std::this_thread::yield();
    Loop.StartTimer(1ms, false, [&] { Loop.Quit(); });
  });
  EXPECT_TRUE(RunBounded());
  Starter.join();
}

TEST_F(EventLoopTest, QuitFromAnotherThreadEndsRunAndDropsLaterPosts) {
  std::thread Quitter([&] {
    Loop.PostAndWait([] {});  // the loop is running
    Loop.Quit();
  });
  EXPECT_TRUE(RunBounded());
  Quitter.join();
  EXPECT_TRUE(Loop.Stopped());
  bool Ran = false;
  Loop.Post([&] { Ran = true; });
  Loop.ProcessPending();
  EXPECT_FALSE(Ran);
}

TEST(MainLoopRegistry, InstalledLoopIsTheProcessLoop) {
  SetMainLoop(nullptr);
  EXPECT_FALSE(HasMainLoop());
  EXPECT_THROW(MainLoop(), std::logic_error);
  TEventLoop Loop;
  SetMainLoop(&Loop);
  EXPECT_EQ(&MainLoop(), &Loop);
  EXPECT_TRUE(Loop.IsMainThread());
  bool OtherThreadIsMain = true;
  std::thread([&] { OtherThreadIsMain = Loop.IsMainThread(); }).join();
  EXPECT_FALSE(OtherThreadIsMain);
  SetMainLoop(nullptr);
}

}  // namespace
