#pragma once
// The headless main loop: a call queue and timers on one thread, no toolkit.
#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

#include "platform/main_loop.h"

namespace platform {

class TEventLoop final : public TMainLoop {
public:
  // The thread that constructs the loop is its main thread until Run is called,
  // which makes the running thread the main thread.
  TEventLoop();
  ~TEventLoop() override;

  void Post(TCall Call) override;
  TTimerId StartTimer(std::chrono::milliseconds Interval, bool Repeat, TCall OnTick) override;
  void StopTimer(TTimerId Id) override;
  bool IsMainThread() const override;
  bool Stopped() const override;
  void ProcessPending() override;
  void Run() override;
  void Quit() override;

private:
  using TClock = std::chrono::steady_clock;
  struct TTimer {
    std::chrono::milliseconds Interval;
    bool Repeat;
    TClock::time_point Due;
    std::shared_ptr<TCall> OnTick;
  };

  void FireDueTimers();

  mutable std::mutex FLock;
  std::condition_variable FWake;
  std::deque<TCall> FPending;
  std::map<TTimerId, TTimer> FTimers;
  TTimerId FNextTimer = 1;
  bool FTimersAdded = false;  // wakes a Run that sleeps towards a later deadline
  bool FQuit = false;
  std::thread::id FOwner;
};

}  // namespace platform
