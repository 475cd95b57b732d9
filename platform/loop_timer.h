#pragma once
// The window toolkit's timer, on the main loop: while enabled, OnTimer runs on
// the main thread every Interval. Ticks never overlap. Main thread only.
#include <functional>

#include "platform/main_loop.h"

namespace platform {

class TLoopTimer {
public:
  TLoopTimer() = default;
  ~TLoopTimer();  // stops the timer
  TLoopTimer(const TLoopTimer&) = delete;
  TLoopTimer& operator=(const TLoopTimer&) = delete;

  int Interval() const { return FInterval; }
  // Milliseconds; a running timer restarts with the new interval. 0 stops ticking.
  void SetInterval(int Value);
  bool Enabled() const { return FEnabled; }
  // Needs an installed main loop (MainLoop()) to enable. Disabling from inside
  // a tick is allowed: no further tick follows.
  void SetEnabled(bool Value);

  std::function<void()> OnTimer;

private:
  void Restart();

  int FInterval = 1000;
  bool FEnabled = false;
  TTimerId FTimer = 0;
};

}  // namespace platform
