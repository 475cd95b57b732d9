/*
 * Implements the transport-free parts of a connection: a Guid made on first read, getters and
 * setters under FStateLock for the close reason, the event carriers, the pong text and protocol
 * data, and the channel subscription list under lock 0. Channel text is split by SplitChannelKeys,
 * and keys compare without regard to letter case. The subscription hooks are raised after lock 0
 * is released, so a handler can take other locks without holding lock 0.
 */
#include "server/connection.h"

#include <algorithm>

#include "platform/guid.h"
#include "platform/text.h"

namespace {

using platform::SameText;

// Commas alone separate; blanks stay part of the names; an item that starts with
// a double quote runs to its closing quote ("" stands for one quote) and may hold commas.
std::vector<std::string> SplitChannelKeys(std::string_view Text) {
  std::vector<std::string> Result;
  // Empty text yields no keys. Example: a, b gives "a" and " b"; ",a" gives "" and "a".
  if (Text.empty()) return Result;
  std::size_t I = 0;
  for (;;) {
    std::string Item;
    if (I < Text.size() && Text[I] == '"') {
      ++I;
      while (I < Text.size()) {
        if (Text[I] == '"') {
          // Inside quotes a doubled quote stands for one quote: "say ""hi""" gives say "hi". A
          // missing closing quote runs the item to the end of the text.
          if (I + 1 < Text.size() && Text[I + 1] == '"') {
            Item += '"';
            I += 2;
            continue;
          }
          ++I;
          break;
        }
        Item += Text[I++];
      }
    }
    while (I < Text.size() && Text[I] != ',') Item += Text[I++];
    Result.push_back(std::move(Item));
    if (I >= Text.size()) break;
    ++I;  // the comma
    // A trailing comma adds a final empty key: a, gives "a" and "".
    if (I == Text.size()) {
      Result.emplace_back();
      break;
    }
  }
  return Result;
}

}  // namespace

std::string TqvrWSConnection::Guid() const {
  std::lock_guard Guard(FStateLock);
  // Made under the lock, so threads reading it for the first time at once all get the same value.
  if (FGuid.empty()) FGuid = platform::NewGuid();
  return FGuid;
}

void TqvrWSConnection::SetAddresses(std::string IP, int Port, std::string LocalIP, int LocalPort) {
  FIP = std::move(IP);
  FPort = Port;
  FLocalIP = std::move(LocalIP);
  FLocalPort = LocalPort;
}

void TqvrWSConnection::SetDisconnected() {
  // The exchange lets only the first call discard the queues.
  if (FDisconnected.exchange(true)) return;
  DiscardQueues();
}

std::string TqvrWSConnection::CloseReason() const {
  std::lock_guard Guard(FStateLock);
  return FCloseReason;
}

void TqvrWSConnection::SetCloseReason(std::string Reason) {
  std::lock_guard Guard(FStateLock);
  FCloseReason = std::move(Reason);
}

std::string TqvrWSConnection::MsgReceived() const {
  std::lock_guard Guard(FStateLock);
  return FMsgReceived;
}

void TqvrWSConnection::SetMsgReceived(std::string Value) {
  std::lock_guard Guard(FStateLock);
  FMsgReceived = std::move(Value);
}

std::string TqvrWSConnection::Pong() const {
  std::lock_guard Guard(FStateLock);
  return FPong;
}

void TqvrWSConnection::SetPong(std::string Value) {
  std::lock_guard Guard(FStateLock);
  FPong = std::move(Value);
}

std::string TqvrWSConnection::MsgError() const {
  std::lock_guard Guard(FStateLock);
  return FMsgError;
}

void TqvrWSConnection::SetMsgError(std::string Value) {
  std::lock_guard Guard(FStateLock);
  FMsgError = std::move(Value);
}

std::string TqvrWSConnection::MsgException() const {
  std::lock_guard Guard(FStateLock);
  return FMsgException;
}

std::exception_ptr TqvrWSConnection::RawException() const {
  std::lock_guard Guard(FStateLock);
  return FRawException;
}

void TqvrWSConnection::SetMsgException(std::string Message, std::exception_ptr E) {
  std::lock_guard Guard(FStateLock);
  FMsgException = std::move(Message);
  FRawException = std::move(E);
}

std::shared_ptr<void> TqvrWSConnection::GetProtocolData(const std::string& Identifier) const {
  std::lock_guard Guard(FStateLock);
  auto It = FProtocolData.find(Identifier);
  return It == FProtocolData.end() ? nullptr : It->second;
}

void TqvrWSConnection::SetProtocolData(const std::string& Identifier, std::shared_ptr<void> Item) {
  std::shared_ptr<void> Old;  // released outside the lock: its destructor may do anything
  std::lock_guard Guard(FStateLock);
  // operator[] creates the slot when absent; setting null keeps the key, and GetProtocolData
  // returns null either way.
  auto& Slot = FProtocolData[Identifier];
  Old = std::move(Slot);
  Slot = std::move(Item);
}

void TqvrWSConnection::DoSubscribe(std::string_view aChannels) {
  for (const std::string& Key : SplitChannelKeys(aChannels)) {
    {
      TqvrLockGuard Guard(Locks(0));
      // A key already held in any letter case is skipped without raising OnSubscription, and the
      // stored spelling is the first one given.
      if (std::any_of(FSubscriptions.begin(), FSubscriptions.end(),
                      [&](const std::string& Held) { return SameText(Held, Key); }))
        continue;
      FSubscriptions.push_back(Key);
    }
    if (OnSubscription) OnSubscription(this, Key);
  }
}

void TqvrWSConnection::DoUnSubscribe(std::string_view aChannels) {
  for (const std::string& Key : SplitChannelKeys(aChannels)) {
    std::string Removed;
    {
      TqvrLockGuard Guard(Locks(0));
      auto It = std::find_if(FSubscriptions.begin(), FSubscriptions.end(),
                             [&](const std::string& Held) { return SameText(Held, Key); });
      // Keys not held are skipped silently.
      if (It == FSubscriptions.end()) continue;
      Removed = *It;
      FSubscriptions.erase(It);
    }
    // The index holds the key as it was subscribed.
    if (OnUnSubscription) OnUnSubscription(this, Removed);
  }
}

bool TqvrWSConnection::Subscribed(std::string_view aChannel) {
  // Empty means no channel filter, so it matches before any parsing.
  if (aChannel.empty()) return true;
  std::vector<std::string> Keys = SplitChannelKeys(aChannel);
  TqvrLockGuard Guard(Locks(0));
  // True as soon as any given key matches any held key.
  for (const std::string& Key : Keys)
    for (const std::string& Held : FSubscriptions)
      if (SameText(Held, Key)) return true;
  return false;
}

std::vector<std::string> TqvrWSConnection::Subscriptions() {
  TqvrLockGuard Guard(Locks(0));
  // Returns a copy taken under lock 0.
  return FSubscriptions;
}
