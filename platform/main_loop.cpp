/*
 * Holds the process-wide main loop pointer and the helpers that work on any loop: error reporting,
 * guarded calls and a blocking cross-thread post.
 */
#include "platform/main_loop.h"

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <exception>
#include <memory>
#include <mutex>
#include <stdexcept>

namespace platform {

namespace {
// Atomic so any thread can check or fetch the installed loop; storing nullptr makes HasMainLoop
// false.
std::atomic<TMainLoop*> GLoop{nullptr};
}

TMainLoop& MainLoop() {
  TMainLoop* Loop = GLoop.load();
  if (!Loop) throw std::logic_error("no main loop installed");
  return *Loop;
}

bool HasMainLoop() { return GLoop.load() != nullptr; }

void SetMainLoop(TMainLoop* Loop) { GLoop.store(Loop); }

void TMainLoop::ReportError(const std::string& Message) const {
  // An OnError that throws is swallowed, and the message falls back to stderr.
  try {
    if (OnError) {
      OnError(Message);
      return;
    }
  } catch (...) {
  }
  std::fprintf(stderr, "error: %s\n", Message.c_str());
}

void TMainLoop::RunGuarded(const TCall& Call) const {
  try {
    Call();
  } catch (const std::exception& E) {
    ReportError(E.what());
  } catch (...) {
    ReportError("unknown exception");
  }
}

bool TMainLoop::PostAndWait(TCall Call) {
  // On the main thread the call runs inline, since waiting for the loop from its own thread would
  // never finish.
  if (IsMainThread()) {
    RunGuarded(Call);
    return true;
  }
  struct TState {
    std::mutex Lock;
    std::condition_variable Done;
    bool Finished = false;
  };
  // Shared ownership keeps the flag alive for the posted call even after the waiter has returned
  // false.
  auto State = std::make_shared<TState>();
  Post([State, Call = std::move(Call), this] {
    RunGuarded(Call);
    std::lock_guard Guard(State->Lock);
    State->Finished = true;
    State->Done.notify_all();
  });
  std::unique_lock Guard(State->Lock);
  // Wake now and then so a loop that quit without running the call does not
  // leave this thread waiting forever.
  while (!State->Finished) {
    if (State->Done.wait_for(Guard, std::chrono::milliseconds(50), [&] { return State->Finished; })) break;
    if (Stopped()) return false;
  }
  return true;
}

}  // namespace platform
