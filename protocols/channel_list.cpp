/*
 * Keeps subscriptions as a vector of channels in first-use order, plus a hash index from name to
 * position, both guarded by FLock. Find adds a channel the first time it sees the name and is
 * called only with the lock held. Channels are never removed, so the positions stored in the index
 * stay valid. Each public method holds the lock for its whole body and returns copies, so callers
 * work on snapshots.
 */
#include "protocols/channel_list.h"

#include <algorithm>

TqvrQueueListChannels::TChannel& TqvrQueueListChannels::Find(const std::string& Channel) {
  // try_emplace stores the next position only for a new name; the push_back right after makes that
  // position real, while an existing name keeps its index.
  auto [It, Added] = FIndex.try_emplace(Channel, FChannels.size());
  if (Added) FChannels.push_back({Channel, {}});
  return FChannels[It->second];
}

bool TqvrQueueListChannels::Add(const std::string& Channel, const TqvrWSConnectionPtr& Connection) {
  if (!Connection) return false;
  std::string Guid = Connection->Guid();
  TqvrLockGuard Guard(FLock);
  TChannel& Entry = Find(Channel);
  // A duplicate is judged by connection guid, not by pointer, and only within this one channel.
  if (std::any_of(Entry.Entries.begin(), Entry.Entries.end(),
                  [&](const TqvrQueueItemChannel& Item) { return Item.Guid == Guid; }))
    return false;
  Entry.Entries.push_back({Channel, std::move(Guid), Connection});
  return true;
}

bool TqvrQueueListChannels::Remove(const std::string& Channel, std::string_view ConnectionGuid) {
  // Declared before the guard, so it is destroyed after the lock is released; dropping the last
  // reference to a connection then happens outside the lock.
  TqvrQueueItemChannel Removed;  // released outside the lock
  TqvrLockGuard Guard(FLock);
  auto Found = FIndex.find(Channel);
  if (Found == FIndex.end()) return false;
  auto& Entries = FChannels[Found->second].Entries;
  auto It = std::find_if(Entries.begin(), Entries.end(),
                         [&](const TqvrQueueItemChannel& Item) { return Item.Guid == ConnectionGuid; });
  if (It == Entries.end()) return false;
  Removed = std::move(*It);
  // erase keeps the remaining entries in subscription order.
  Entries.erase(It);
  return true;
}

std::vector<TqvrWSConnectionPtr> TqvrQueueListChannels::GetConnections(std::string_view Channel) {
  std::vector<TqvrWSConnectionPtr> Result;
  TqvrLockGuard Guard(FLock);
  // The index is keyed by std::string, so the view is copied for the lookup.
  auto Found = FIndex.find(std::string(Channel));
  if (Found == FIndex.end()) return Result;
  for (const TqvrQueueItemChannel& Item : FChannels[Found->second].Entries) Result.push_back(Item.Connection);
  return Result;
}

std::vector<TqvrQueueItemChannel> TqvrQueueListChannels::GetChannels(std::string_view ConnectionGuid) {
  std::vector<TqvrQueueItemChannel> Result;
  TqvrLockGuard Guard(FLock);
  for (const TChannel& Channel : FChannels)
    for (const TqvrQueueItemChannel& Item : Channel.Entries)
      if (Item.Guid == ConnectionGuid) Result.push_back(Item);
  return Result;
}

std::vector<std::string> TqvrQueueListChannels::ChannelNames() {
  std::vector<std::string> Names;
  TqvrLockGuard Guard(FLock);
  for (const TChannel& Channel : FChannels) Names.push_back(Channel.Name);
  return Names;
}

std::size_t TqvrQueueListChannels::Count() {
  std::size_t Total = 0;
  TqvrLockGuard Guard(FLock);
  for (const TChannel& Channel : FChannels) Total += Channel.Entries.size();
  return Total;
}
