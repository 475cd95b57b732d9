#include "platform/loop_timer.h"

#include <chrono>

namespace platform {

TLoopTimer::~TLoopTimer() {
  if (FTimer && HasMainLoop()) MainLoop().StopTimer(FTimer);
}

void TLoopTimer::SetInterval(int Value) {
  if (Value == FInterval) return;
  FInterval = Value;
  Restart();
}

void TLoopTimer::SetEnabled(bool Value) {
  if (Value == FEnabled) return;
  FEnabled = Value;
  Restart();
}

void TLoopTimer::Restart() {
  if (FTimer) {
    MainLoop().StopTimer(FTimer);
    FTimer = 0;
  }
  if (!FEnabled || FInterval <= 0) return;
  // The handler is read at each tick, so it may be set or changed while running.
  FTimer = MainLoop().StartTimer(std::chrono::milliseconds(FInterval), true, [this] {
    if (OnTimer) OnTimer();
  });
}

}  // namespace platform
