#pragma once
#include <mutex>

// A re-entrant lock. Enter/Leave keep the design's names; lock/unlock let
// std::lock_guard and std::scoped_lock take it, which is how code should.
class TqvrCriticalSection {
public:
  void Enter() { FMutex.lock(); }
  void Leave() { FMutex.unlock(); }
  bool TryEnter() { return FMutex.try_lock(); }

  void lock() { FMutex.lock(); }
  void unlock() { FMutex.unlock(); }
  bool try_lock() { return FMutex.try_lock(); }

private:
  std::recursive_mutex FMutex;
};

using TqvrLockGuard = std::lock_guard<TqvrCriticalSection>;
