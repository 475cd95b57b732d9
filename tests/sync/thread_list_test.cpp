/*
 * Tests the re-entrant critical section and the list guarded by it: the owning thread may re-enter
 * while other threads are refused, and the list keeps insertion order, removes only the first
 * match and loses nothing under concurrent adds and removes.
 */
#include "server/sync/thread_list.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <thread>
#include <vector>

#include "server/sync/critical_section.h"

namespace {

TEST(CriticalSection, IsReentrantAndWorksWithStandardGuards) {
  TqvrCriticalSection Lock;
  TqvrLockGuard Outer(Lock);
  {
    std::scoped_lock Inner(Lock);  // the same thread enters again
    // The owner already holds the lock twice, so TryEnter succeeds; Leave undoes only this extra
    // entry.
    EXPECT_TRUE(Lock.TryEnter());
    Lock.Leave();
  }
  bool OtherGotIt = true;
  // Outer still holds the lock, so another thread's TryEnter must fail.
  std::thread([&] { OtherGotIt = Lock.TryEnter(); }).join();
  EXPECT_FALSE(OtherGotIt);
}

TEST(ThreadList, AddRemoveAndLockedView) {
  TqvrThreadList<int> List;
  List.Add(1);
  List.Add(2);
  List.Add(1);
  // From {1, 2, 1}, only the first 1 goes, leaving {2, 1}.
  EXPECT_TRUE(List.Remove(1));  // the first one only
  EXPECT_EQ(List.Snapshot(), (std::vector<int>{2, 1}));
  EXPECT_FALSE(List.Remove(7));
  EXPECT_TRUE(List.Contains(2));
  {
    auto Locked = List.Locked();
    Locked->push_back(3);
    // Re-entrant: the owner of the view may still use the list's own calls.
    EXPECT_EQ(List.Count(), 3u);
  }
  List.Clear();
  EXPECT_EQ(List.Count(), 0u);
}

TEST(ThreadList, ConcurrentAddsAndRemovesLoseNothing) {
  TqvrThreadList<std::shared_ptr<int>> List;
  constexpr int Threads = 4, PerThread = 500;
  std::vector<std::thread> Workers;
  for (int T = 0; T < Threads; ++T)
    Workers.emplace_back([&, T] {
      std::vector<std::shared_ptr<int>> Mine;
      for (int I = 0; I < PerThread; ++I) {
        Mine.push_back(std::make_shared<int>(T * PerThread + I));
        List.Add(Mine.back());
      }
      // Remove every other one of our own; the rest stays.
      for (int I = 0; I < PerThread; I += 2) EXPECT_TRUE(List.Remove(Mine[static_cast<std::size_t>(I)]));
      (void)List.Snapshot();
    });
  for (auto& Worker : Workers) Worker.join();
  auto Items = List.Snapshot();
  // Each of 4 threads keeps 250 of its 500 items, so 1000 remain.
  ASSERT_EQ(Items.size(), static_cast<std::size_t>(Threads * PerThread / 2));
  for (const auto& Item : Items) EXPECT_EQ(*Item % 2, 1);
}

}  // namespace
