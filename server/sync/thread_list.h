#pragma once
// A list with its own re-entrant lock. LockList hands out the list itself; the
// caller must UnlockList (or use TLocked) before anything that may block.
#include <algorithm>
#include <cstddef>
#include <mutex>
#include <vector>

#include "server/sync/critical_section.h"

template <typename T>
class TqvrThreadList {
public:
  std::vector<T>& LockList() {
    FLock.Enter();
    return FItems;
  }
  void UnlockList() { FLock.Leave(); }

  // RAII view: the list stays locked while the view lives.
  class TLocked {
  public:
    explicit TLocked(TqvrThreadList& Owner) : FOwner(Owner), FItems(Owner.LockList()) {}
    ~TLocked() { FOwner.UnlockList(); }
    TLocked(const TLocked&) = delete;
    TLocked& operator=(const TLocked&) = delete;
    std::vector<T>& operator*() { return FItems; }
    std::vector<T>* operator->() { return &FItems; }

  private:
    TqvrThreadList& FOwner;
    std::vector<T>& FItems;
  };
  TLocked Locked() { return TLocked(*this); }

  void Add(T Item) {
    TqvrLockGuard Guard(FLock);
    FItems.push_back(std::move(Item));
  }
  // Removes the first item equal to Item; true when one was removed.
  bool Remove(const T& Item) {
    TqvrLockGuard Guard(FLock);
    auto It = std::find(FItems.begin(), FItems.end(), Item);
    if (It == FItems.end()) return false;
    FItems.erase(It);
    return true;
  }
  bool Contains(const T& Item) {
    TqvrLockGuard Guard(FLock);
    return std::find(FItems.begin(), FItems.end(), Item) != FItems.end();
  }
  void Clear() {
    TqvrLockGuard Guard(FLock);
    FItems.clear();
  }
  std::size_t Count() {
    TqvrLockGuard Guard(FLock);
    return FItems.size();
  }
  // A copy taken under the lock, to work on without holding it.
  std::vector<T> Snapshot() {
    TqvrLockGuard Guard(FLock);
    return FItems;
  }
  TqvrCriticalSection& Lock() { return FLock; }

private:
  TqvrCriticalSection FLock;
  std::vector<T> FItems;
};
