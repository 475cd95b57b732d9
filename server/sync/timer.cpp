#include "server/sync/timer.h"

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <stdexcept>

#include "platform/main_loop.h"

// State shared by the timer object, its thread and ticks posted to the main loop,
// so that neither a thread nor a posted tick touches a timer that has gone.
struct TqvrTimer::TControl {
  std::mutex Lock;
  std::condition_variable Changed;
  bool Stop = false;
  int InHandler = 0;               // ticks running right now (any thread)
  std::thread::id HandlerThread;   // thread of the tick running now
  TqvrTimer* Owner = nullptr;      // valid while !Stop
  int Interval = 1000;
};

TqvrTimer::~TqvrTimer() {
  try {
    Stop();
  } catch (...) {
  }
}

void TqvrTimer::SetInterval(int Value) {
  FInterval = Value;
  if (FControl) {
    std::lock_guard Guard(FControl->Lock);
    FControl->Interval = Value;
    FControl->Changed.notify_all();
  }
}

void TqvrTimer::SetEnabled(bool Value) {
  if (Value == FEnabled) return;
  FEnabled = Value;
  if (Value)
    Start();
  else
    Stop();
}

void TqvrTimer::Start() {
  if (FControl || FInterval <= 0) return;
  auto Control = std::make_shared<TControl>();
  Control->Owner = this;
  Control->Interval = FInterval;
  FControl = Control;
  FThread = std::thread([Control] {
    using namespace std::chrono;
    std::unique_lock Guard(Control->Lock);
    for (;;) {
      auto Due = steady_clock::now() + milliseconds(Control->Interval);
      if (Control->Changed.wait_until(Guard, Due, [&] { return Control->Stop; })) return;
      TqvrTimer* Owner = Control->Owner;
      TwsNotifyEvent Mode = Owner->NotifyEvents;
      if (Mode == TwsNotifyEvent::neNoSync || !platform::HasMainLoop()) {
        ++Control->InHandler;
        Control->HandlerThread = std::this_thread::get_id();
        Guard.unlock();
        Owner->Fire();  // may end (even destroy) the timer; touches nothing after
        Guard.lock();
        --Control->InHandler;
        Control->Changed.notify_all();
        continue;
      }
      auto Done = std::make_shared<bool>(false);
      Guard.unlock();
      platform::MainLoop().Post([Control, Done] {
        std::unique_lock Inner(Control->Lock);
        if (!Control->Stop) {
          ++Control->InHandler;
          Control->HandlerThread = std::this_thread::get_id();
          TqvrTimer* Target = Control->Owner;
          Inner.unlock();
          Target->Fire();
          Inner.lock();
          --Control->InHandler;
        }
        *Done = true;
        Control->Changed.notify_all();
      });
      Guard.lock();
      if (Mode == TwsNotifyEvent::neSynchronous)
        Control->Changed.wait(Guard, [&] { return *Done || Control->Stop; });
    }
  });
}

void TqvrTimer::Stop() {
  if (!FControl) return;
  auto Control = std::move(FControl);
  bool OwnThread = std::this_thread::get_id() == FThread.get_id();
  {
    std::unique_lock Guard(Control->Lock);
    Control->Stop = true;
    Control->Owner = nullptr;
    Control->Changed.notify_all();
    // A tick running on another thread (the main loop) still uses this object:
    // wait for it, but not for a tick that is running on this very thread.
    bool InOwnTick = Control->InHandler > 0 && Control->HandlerThread == std::this_thread::get_id();
    if (!InOwnTick)
      Control->Changed.wait_for(Guard, std::chrono::seconds(1), [&] { return Control->InHandler == 0; });
  }
  if (OwnThread)
    FThread.detach();  // the thread sees Stop after this tick and ends by itself
  else if (FThread.joinable())
    FThread.join();
}

void TqvrTimer::Fire() {
  // Copies: the handler may destroy this timer.
  auto Handler = OnTimer;
  auto OnError = OnException;
  std::string Name = DebugName;
  if (!Handler) return;
  // Reports a failed tick; an error handler that fails too must not take the
  // timer's thread (or the main loop's bookkeeping of the tick) down with it.
  auto Report = [&](const std::exception& E) {
    try {
      if (OnError) {
        OnError(this, E);
        return;
      }
    } catch (const std::exception& Inner) {
      std::fprintf(stderr, "timer %s: error handler failed: %s\n", Name.c_str(), Inner.what());
      return;
    } catch (...) {
      std::fprintf(stderr, "timer %s: error handler failed\n", Name.c_str());
      return;
    }
    std::fprintf(stderr, "timer %s: %s\n", Name.c_str(), E.what());
  };
  try {
    Handler(this);
  } catch (const std::exception& E) {
    Report(E);
  } catch (...) {
    Report(std::runtime_error("unknown exception"));
  }
}
