#pragma once
// The main thread's call queue: every application and protocol handler runs on
// the thread that runs the installed loop. Any thread may post to it.
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

namespace platform {

using TCall = std::function<void()>;
using TTimerId = std::uint64_t;

class TMainLoop {
public:
  virtual ~TMainLoop() = default;

  // Queues Call to run on the main thread; returns at once. Any thread.
  virtual void Post(TCall Call) = 0;
  // Runs Call on the main thread and returns when it has run. Called on the main
  // thread it runs inline. Returns false (without running Call) when the loop has
  // stopped and will run nothing more. Exceptions thrown by Call are reported, not
  // rethrown.
  bool PostAndWait(TCall Call);
  // Starts a timer on the main thread: OnTick runs every Interval (Repeat) or once.
  virtual TTimerId StartTimer(std::chrono::milliseconds Interval, bool Repeat, TCall OnTick) = 0;
  // Stops a timer; a tick already running finishes. Unknown ids are ignored. Any thread.
  virtual void StopTimer(TTimerId Id) = 0;
  // True on the thread that runs (or will run) the loop.
  virtual bool IsMainThread() const = 0;
  // True once Quit was called; posts after that are dropped.
  virtual bool Stopped() const = 0;
  // Runs the calls already queued, then returns. Main thread only; lets a
  // main-thread caller that must wait for another thread keep the queue moving.
  virtual void ProcessPending() = 0;
  // Runs until Quit. Main thread only.
  virtual void Run() = 0;
  // Asks Run to return after the call in progress. Any thread.
  virtual void Quit() = 0;

  // Where exceptions escaping posted calls and timer ticks go (main thread's
  // general error handling). Default: a line on standard error.
  std::function<void(const std::string& Message)> OnError;

protected:
  void ReportError(const std::string& Message) const;
  // Runs Call and sends whatever it throws to OnError.
  void RunGuarded(const TCall& Call) const;
};

// The loop of this process. Install one before starting servers or timers.
TMainLoop& MainLoop();
bool HasMainLoop();
void SetMainLoop(TMainLoop* Loop);

}  // namespace platform
