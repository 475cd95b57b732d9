#pragma once
// A repeating timer on a thread of its own. Each tick fires OnTimer on the timer's
// thread (neNoSync), on the main loop without waiting (neAsynchronous), or on the
// main loop while the timer's thread waits (neSynchronous).
#include <exception>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "server/sync/notify_event.h"

class TqvrTimer {
public:
  TqvrTimer() = default;
  ~TqvrTimer();  // stops the timer (see SetEnabled(false))
  TqvrTimer(const TqvrTimer&) = delete;
  TqvrTimer& operator=(const TqvrTimer&) = delete;

  int Interval() const { return FInterval; }
  // Milliseconds between ticks; a running timer takes the new value from its next cycle.
  void SetInterval(int Value);
  bool Enabled() const { return FEnabled; }
  // True starts the thread (when Interval > 0). False ends it: from another thread
  // it waits for the thread (and for a tick running on the main loop) to finish;
  // from inside its own tick it does not wait, and the thread ends by itself.
  void SetEnabled(bool Value);
  TwsNotifyEvent NotifyEvents = TwsNotifyEvent::neNoSync;  // read at each tick
  std::string DebugName;

  std::function<void(TqvrTimer* Sender)> OnTimer;
  // A tick that throws goes here (the timer keeps running); unassigned: standard error.
  std::function<void(TqvrTimer* Sender, const std::exception& E)> OnException;

private:
  struct TControl;
  void Start();
  void Stop();
  void Fire();

  int FInterval = 1000;
  bool FEnabled = false;
  std::shared_ptr<TControl> FControl;
  std::thread FThread;
};
