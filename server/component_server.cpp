/*
 * Keeps the server's transport-free registries: the protocol components it registers or owns, a
 * Guid map of connected connections, a map from exact channel key to subscribers by Guid, and a
 * list of closed connections waiting to be released. Each registry has its own lock. Every removal
 * first moves the shared pointers into a local declared before the lock guard, so the last
 * reference is dropped only after the lock is released. Closed connections reach the free list
 * through HandOverConnection, the timer set up by StartFreeTimer empties it each interval, and
 * StopFreeTimer ends the timer and empties the list once more when it was running.
 */
#include "server/component_server.h"

#include <algorithm>

#include "server/protocol_component.h"

TqvrWSComponent_Server::TqvrWSComponent_Server() = default;

TqvrWSComponent_Server::~TqvrWSComponent_Server() {
  BeginDestroy();
  // The timer callback calls FreeConnections on this object, so the timer is stopped before
  // protocols and lists are torn down.
  StopFreeTimer();
  // Components registered from outside are only told the server is going; owned ones are skipped
  // here because clearing FOwnedProtocols destroys them.
  for (TqvrWSProtocolComponent* Component : Protocols()) {
    bool Owned = std::any_of(FOwnedProtocols.begin(), FOwnedProtocols.end(),
                             [&](const auto& Item) { return Item.get() == Component; });
    if (!Owned) Component->ServerDestroyed();
  }
  FOwnedProtocols.clear();
}

void TqvrWSComponent_Server::SetNotifyEvents(TwsNotifyEvent Value) {
  TqvrWSComponent::SetNotifyEvents(Value);
  // With no timer yet, StartFreeTimer copies the current value when it creates one.
  if (FFreeTimer) FFreeTimer->NotifyEvents = Value;
}

// --- protocol registration -----------------------------------------------------

void TqvrWSComponent_Server::RegisterProtocol(TqvrWSProtocolComponent* Component) {
  // A null component is ignored.
  if (Component) Component->SetServer(this);
}

TqvrWSProtocolComponent* TqvrWSComponent_Server::RegisterProtocol(const std::string& Name) {
  auto Component = std::make_unique<TqvrWSProtocolPlain>(Name);
  // The new component takes the server's handlers as they are at this call, so handlers set on the
  // server later do not reach it.
  Component->OnConnect = OnConnect;
  Component->OnDisconnect = OnDisconnect;
  Component->OnMessage = OnMessage;
  Component->OnBinary = OnBinary;
  Component->OnFragmented = OnFragmented;
  Component->OnError = OnError;
  Component->OnException = OnException;
  // The pointer is read before the move empties Component; it stays valid until UnRegisterProtocol
  // by name or the server's destruction.
  TqvrWSProtocolComponent* Result = Component.get();
  FOwnedProtocols.push_back(std::move(Component));
  Result->SetServer(this);
  return Result;
}

void TqvrWSComponent_Server::UnRegisterProtocol(TqvrWSProtocolComponent* Component) {
  // A component registered with another server is left untouched.
  if (Component && Component->Server() == this) Component->SetServer(nullptr);
}

void TqvrWSComponent_Server::UnRegisterProtocol(const std::string& Name) {
  // Matching components are moved out and destroyed after the loop, so their destructors do not
  // run while FOwnedProtocols is being iterated. The match is case-sensitive; every match is
  // removed and no match does nothing.
  std::vector<std::unique_ptr<TqvrWSProtocolComponent>> Removed;
  for (auto It = FOwnedProtocols.begin(); It != FOwnedProtocols.end();) {
    if ((*It)->Protocol() == Name) {
      Removed.push_back(std::move(*It));
      It = FOwnedProtocols.erase(It);
    } else {
      ++It;
    }
  }
  // Their destructors leave the protocol list.
  Removed.clear();
}

// --- deferred freeing ------------------------------------------------------------

void TqvrWSComponent_Server::HandOverConnection(const TqvrWSConnectionPtr& Connection) {
  // A null connection is ignored, and the exchange makes a second hand-over of the same connection
  // a no-op. Freed is set even when deferred freeing is off.
  if (!Connection || Connection->Freed.exchange(true)) return;
  if (!Optimizations.ConnectionsFree.Enabled) return;  // the last reference goes with the caller's
  TqvrLockGuard Guard(FFreeLock);
  // The list's reference keeps the object alive until the next timer tick or StopFreeTimer.
  FFreeList.push_back(Connection);
}

void TqvrWSComponent_Server::FreeConnections() {
  std::vector<TqvrWSConnectionPtr> Freed;
  {
    TqvrLockGuard Guard(FFreeLock);
    // The swap leaves the list empty under the lock, so hand-overs arriving while the old objects
    // are destroyed go into the fresh list.
    Freed.swap(FFreeList);
  }
  // Destroyed here, outside the lock.
}

std::size_t TqvrWSComponent_Server::FreeListCount() {
  TqvrLockGuard Guard(FFreeLock);
  return FFreeList.size();
}

void TqvrWSComponent_Server::StartFreeTimer() {
  if (!Optimizations.ConnectionsFree.Enabled) return;
  if (!FFreeTimer) {
    FFreeTimer = std::make_unique<TqvrTimer>();
    FFreeTimer->DebugName = "ConnectionsFree";
    FFreeTimer->OnTimer = [this](TqvrTimer*) { FreeConnections(); };
    FFreeTimer->OnException = [this](TqvrTimer*, const std::exception& E) {
      RouteException(nullptr, E.what(), std::make_exception_ptr(std::runtime_error(E.what())));
    };
  }
  FFreeTimer->NotifyEvents = NotifyEvents();
  // The interval option is in seconds and raised to at least 1: for example 0 or -5 gives 1000 and
  // 3 gives 3000.
  FFreeTimer->SetInterval(std::max(1, Optimizations.ConnectionsFree.Interval) * 1000);
  FFreeTimer->SetEnabled(true);
}

void TqvrWSComponent_Server::StopFreeTimer() {
  if (!FFreeTimer) return;
  // Read before the reset, since nothing is left to ask afterwards.
  bool Running = FFreeTimer->Enabled();
  FFreeTimer.reset();  // stops it, waiting for a tick in progress
  if (Running) FreeConnections();
}

// --- Guid index ------------------------------------------------------------------

void TqvrWSComponent_Server::IndexAdd(const TqvrWSConnectionPtr& Connection) {
  // With the Connections optimization off nothing is indexed, and IndexFind finds nothing. A
  // second add under the same Guid replaces the entry.
  if (!Optimizations.Connections.Enabled || !Connection) return;
  TqvrLockGuard Guard(FIndexLock);
  FIndex[Connection->Guid()] = Connection;
}

void TqvrWSComponent_Server::IndexRemove(const TqvrWSConnection& Connection) {
  TqvrWSConnectionPtr Removed;  // released outside the lock
  TqvrLockGuard Guard(FIndexLock);
  auto It = FIndex.find(Connection.Guid());
  // Only the entry that points at this very object is removed; a different object under the same
  // Guid stays.
  if (It == FIndex.end() || It->second.get() != &Connection) return;
  Removed = std::move(It->second);
  FIndex.erase(It);
}

TqvrWSConnectionPtr TqvrWSComponent_Server::IndexFind(std::string_view aGuid) {
  TqvrLockGuard Guard(FIndexLock);
  // The unordered map's key type is std::string, so the view is copied to look it up.
  auto It = FIndex.find(std::string(aGuid));
  return It == FIndex.end() ? nullptr : It->second;
}

// --- channel index -----------------------------------------------------------------

void TqvrWSComponent_Server::ChannelAdd(TqvrWSConnection* Connection, const std::string& Channel) {
  if (!Connection) return;
  // Taken before the lock; it requires the connection to be owned by a shared_ptr.
  TqvrWSConnectionPtr Shared = Connection->shared_from_this();
  TqvrLockGuard Guard(FChannelsLock);
  // The disconnect step marks the connection before it empties the index under
  // this lock: a late subscription must not bring it back.
  if (Connection->Disconnected()) return;
  // The key is stored with its letter case as given, so keys differing only in case are separate
  // entries here. Adding twice keeps one entry.
  FChannels[Channel][Connection->Guid()] = std::move(Shared);
}

void TqvrWSComponent_Server::ChannelRemove(TqvrWSConnection* Connection, const std::string& Channel) {
  if (!Connection) return;
  TqvrWSConnectionPtr Removed;
  TqvrLockGuard Guard(FChannelsLock);
  auto It = FChannels.find(Channel);
  if (It == FChannels.end()) return;
  auto Member = It->second.find(Connection->Guid());
  if (Member == It->second.end()) return;
  Removed = std::move(Member->second);
  It->second.erase(Member);
  // Channels left with no members are dropped, so FChannels holds only channels that have members.
  if (It->second.empty()) FChannels.erase(It);
}

void TqvrWSComponent_Server::ChannelRemoveAll(const TqvrWSConnection& Connection) {
  // Read once before the lock, so the connection's own state lock is not taken while FChannelsLock
  // is held.
  const std::string Guid = Connection.Guid();
  std::vector<TqvrWSConnectionPtr> Removed;
  TqvrLockGuard Guard(FChannelsLock);
  for (auto It = FChannels.begin(); It != FChannels.end();) {
    auto Member = It->second.find(Guid);
    if (Member != It->second.end()) {
      Removed.push_back(std::move(Member->second));
      It->second.erase(Member);
    }
    if (It->second.empty())
      It = FChannels.erase(It);
    else
      ++It;
  }
}

std::vector<TqvrWSConnectionPtr> TqvrWSComponent_Server::ChannelMembers(std::string_view Channel) {
  std::vector<TqvrWSConnectionPtr> Members;
  TqvrLockGuard Guard(FChannelsLock);
  // The transparent comparator std::less<> lets the string_view be looked up without building a
  // string.
  auto It = FChannels.find(Channel);
  if (It == FChannels.end()) return Members;
  Members.reserve(It->second.size());
  // Copies of the shared pointers let callers use the members outside the lock and keep them alive
  // meanwhile.
  for (const auto& [Guid, Connection] : It->second) Members.push_back(Connection);
  return Members;
}
