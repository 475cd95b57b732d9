/*
 * Runs posted calls and timers on the thread that calls Run. Other threads use Post, StartTimer,
 * StopTimer and Quit, which change shared state under FLock and notify FWake. Run sleeps until a
 * call is pending, the nearest timer is due, a timer is added, or Quit is called; it then runs
 * ProcessPending, which runs the batch of calls and then the due timers. FOwner starts as the
 * constructing thread and is replaced by the thread that calls Run.
 */
#include "platform/event_loop.h"

#include <vector>

namespace platform {

TEventLoop::TEventLoop() : FOwner(std::this_thread::get_id()) {}

TEventLoop::~TEventLoop() = default;

void TEventLoop::Post(TCall Call) {
  {
    std::lock_guard Guard(FLock);
    // After Quit, posted calls are dropped without running.
    if (FQuit) return;
    FPending.push_back(std::move(Call));
  }
  FWake.notify_one();
}

TTimerId TEventLoop::StartTimer(std::chrono::milliseconds Interval, bool Repeat, TCall OnTick) {
  // Zero or negative intervals are raised to 1 ms.
  if (Interval.count() < 1) Interval = std::chrono::milliseconds(1);
  TTimerId Id;
  {
    std::lock_guard Guard(FLock);
    Id = FNextTimer++;
    // The callback is held by shared_ptr so a tick can run outside the lock even if StopTimer
    // erases the entry meanwhile.
    FTimers[Id] = TTimer{Interval, Repeat, TClock::now() + Interval, std::make_shared<TCall>(std::move(OnTick))};
    // Wakes a wait_until whose deadline was computed before this timer existed.
    FTimersAdded = true;
  }
  FWake.notify_one();
  return Id;
}

void TEventLoop::StopTimer(TTimerId Id) {
  std::lock_guard Guard(FLock);
  FTimers.erase(Id);
}

bool TEventLoop::IsMainThread() const {
  std::lock_guard Guard(FLock);
  return std::this_thread::get_id() == FOwner;
}

bool TEventLoop::Stopped() const {
  std::lock_guard Guard(FLock);
  return FQuit;
}

void TEventLoop::ProcessPending() {
  std::deque<TCall> Batch;
  {
    std::lock_guard Guard(FLock);
    Batch.swap(FPending);
  }
  // Run outside the lock: a call that posts again lands in the next batch.
  for (auto& Call : Batch) RunGuarded(Call);
  FireDueTimers();
}

void TEventLoop::FireDueTimers() {
  std::vector<TTimerId> Due;
  auto Now = TClock::now();
  {
    std::lock_guard Guard(FLock);
    // The due set is taken once; a timer that falls due while ticks run waits for the next pass.
    for (auto& [Id, Timer] : FTimers)
      if (Timer.Due <= Now) Due.push_back(Id);
  }
  for (TTimerId Id : Due) {
    std::shared_ptr<TCall> Tick;
    {
      // Looked up again: a tick earlier in this pass may have stopped this timer.
      std::lock_guard Guard(FLock);
      auto It = FTimers.find(Id);
      if (It == FTimers.end()) continue;
      Tick = It->second.OnTick;
      if (It->second.Repeat)
        It->second.Due = TClock::now() + It->second.Interval;  // no pile-up behind a slow tick
      else
        FTimers.erase(It);
    }
    RunGuarded(*Tick);
  }
}

void TEventLoop::Run() {
  {
    std::lock_guard Guard(FLock);
    FOwner = std::this_thread::get_id();
  }
  for (;;) {
    {
      std::unique_lock Guard(FLock);
      if (FQuit) break;
      if (FPending.empty()) {
        // Cleared before the scan, so only timers added after it interrupt the wait.
        FTimersAdded = false;
        TClock::time_point Next = TClock::time_point::max();
        for (auto& [Id, Timer] : FTimers)
          if (Timer.Due < Next) Next = Timer.Due;
        // With no timers, the loop waits until a call is posted, a timer appears or Quit is
        // called.
        if (Next == TClock::time_point::max())
          FWake.wait(Guard, [this] { return FQuit || !FPending.empty() || !FTimers.empty(); });
        else
          FWake.wait_until(Guard, Next, [this] { return FQuit || !FPending.empty() || FTimersAdded; });
      }
      if (FQuit) break;
    }
    // Also reached on a timer deadline with nothing posted, so due timers fire then.
    ProcessPending();
  }
  std::lock_guard Guard(FLock);
  // Calls still pending when the loop quits are destroyed without running.
  FPending.clear();
}

void TEventLoop::Quit() {
  {
    std::lock_guard Guard(FLock);
    FQuit = true;
  }
  FWake.notify_all();
}

}  // namespace platform
