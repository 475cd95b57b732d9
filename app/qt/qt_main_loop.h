#pragma once
// The main loop on Qt's event loop: posted calls, PostAndWait and timers run on
// the GUI thread, between the window's own events, exactly as the headless loop
// runs them on its thread.
#include <QObject>

#include <atomic>
#include <chrono>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

#include "platform/main_loop.h"

class QTimer;

class TQtMainLoop final : public platform::TMainLoop {
public:
  // Construct on the GUI thread once the QApplication exists; that thread is the
  // main thread. Destroy it there too, after every thread that posts has stopped.
  TQtMainLoop();
  ~TQtMainLoop() override;
  TQtMainLoop(const TQtMainLoop&) = delete;
  TQtMainLoop& operator=(const TQtMainLoop&) = delete;

  void Post(platform::TCall Call) override;
  platform::TTimerId StartTimer(std::chrono::milliseconds Interval, bool Repeat, platform::TCall OnTick) override;
  void StopTimer(platform::TTimerId Id) override;
  bool IsMainThread() const override;
  bool Stopped() const override;
  // Runs the queued calls, then Qt's pending events other than user input
  // (timers among them), so that a main-thread caller waiting for another
  // thread neither blocks the queue nor takes a click in the middle of its work.
  void ProcessPending() override;
  // QApplication::exec until Quit (or until the last window closes); the loop
  // counts as stopped afterwards.
  void Run() override;
  void Quit() override;

private:
  struct TTimer {
    std::chrono::milliseconds Interval;
    bool Repeat;
    std::shared_ptr<platform::TCall> OnTick;
    QTimer* Timer = nullptr;  // made on the main thread; null until then
    bool Ticking = false;     // a tick runs: a nested event loop must not start another
  };

  void Drain();
  void CreateTimer(platform::TTimerId Id);
  void Tick(platform::TTimerId Id);
  static void Dispose(QTimer* Timer);

  // Lives on the GUI thread: receives the queued drains and owns the timers.
  std::unique_ptr<QObject> FContext;
  const std::thread::id FOwner;
  mutable std::mutex FLock;
  std::deque<platform::TCall> FPending;
  bool FDrainQueued = false;  // one queued drain at a time, however many posts
  std::map<platform::TTimerId, TTimer> FTimers;
  platform::TTimerId FNextTimer = 1;
  std::atomic<bool> FQuit{false};
};
