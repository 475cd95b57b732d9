/*
 * Keeps the registered protocol components in a locked list and routes each connection event to
 * them. Registration copies a component's protocol names and Guid into its gate, and the offer and
 * the matching read them from there. ToMatching picks the matching gates while holding the list
 * lock, then delivers through each gate after releasing it. A connection without a subprotocol
 * goes to the server's own DoNotify methods; so does a disconnect that no component claims.
 */
#include "server/component.h"

#include <algorithm>
#include <memory>

#include "server/connection.h"
#include "server/protocol_component.h"

// Returns a copy, so callers can walk the list without holding the lock while components register
// or leave.
std::vector<TqvrWSProtocolComponent*> TqvrWSComponent::Protocols() const {
  TqvrLockGuard Guard(FProtocolsLock);
  return FProtocols;
}

std::vector<std::shared_ptr<TqvrWSProtocolGate>> TqvrWSComponent::ProtocolGates() const {
  std::vector<std::shared_ptr<TqvrWSProtocolGate>> Gates;
  TqvrLockGuard Guard(FProtocolsLock);
  for (TqvrWSProtocolComponent* Component : FProtocols) Gates.push_back(Component->Gate());
  return Gates;
}

// With no components the offer is empty; otherwise every item is joined with one comma and none
// comes before the first.
std::string TqvrWSComponent::ProtocolOffer() const {
  std::string Offer;
  TqvrLockGuard Guard(FProtocolsLock);
  for (TqvrWSProtocolComponent* Component : FProtocols) {
    const auto& Gate = Component->Gate();
    for (const std::string& Item : TqvrWSProtocolComponent::OfferItemsOf(Gate->Names, Gate->Guid)) {
      if (!Offer.empty()) Offer += ",";
      Offer += Item;
    }
  }
  return Offer;
}

void TqvrWSComponent::AddProtocol(TqvrWSProtocolComponent* Component) {
  if (!Component) return;
  TqvrLockGuard Guard(FProtocolsLock);
  // Registering the same component twice does nothing, and its gate is not rewritten.
  if (std::find(FProtocols.begin(), FProtocols.end(), Component) != FProtocols.end()) return;
  {
    // The gate's names and Guid are written under the gate's own lock before the component joins
    // the list, so it becomes matchable only after they are set.
    std::unique_lock GateGuard(Component->Gate()->Lock);
    Component->Gate()->Names = Component->Protocol();
    Component->Gate()->Guid = Component->Guid();
  }
  FProtocols.push_back(Component);
}

void TqvrWSComponent::RemoveProtocol(TqvrWSProtocolComponent* Component) {
  TqvrLockGuard Guard(FProtocolsLock);
  // Removing a component that was never added leaves the list unchanged.
  FProtocols.erase(std::remove(FProtocols.begin(), FProtocols.end(), Component), FProtocols.end());
}

// With FirstOnly the scan stops at the first match in registration order; otherwise every match
// gets the event. The result tells the caller whether anyone received it.
template <typename TDeliver>
bool TqvrWSComponent::ToMatching(const TqvrWSConnection& Connection, bool FirstOnly, TDeliver&& Deliver) {
  std::vector<std::shared_ptr<TqvrWSProtocolGate>> Targets;
  {
    TqvrLockGuard Guard(FProtocolsLock);
    for (TqvrWSProtocolComponent* Component : FProtocols) {
      const auto& Gate = Component->Gate();
      if (!TqvrWSProtocolComponent::ProtocolMatches(Connection.Protocol, Gate->Names, Gate->Guid)) continue;
      Targets.push_back(Gate);
      if (FirstOnly) break;
    }
  }
  // Delivered outside the list lock: a component's handler may register others.
  for (const auto& Gate : Targets) TqvrWSProtocolComponent::ThroughGate(Gate, Deliver);
  return !Targets.empty();
}

void TqvrWSComponent::RouteConnect(const TqvrWSConnectionPtr& Connection) {
  if (!Connection) return;
  if (Connection->Protocol.empty()) {
    DoNotifyConnect(Connection);
    return;
  }
  // Unlike a disconnect, a connect that no component matches is dropped and never reaches the
  // server.
  ToMatching(*Connection, false, [&](TqvrWSProtocolComponent& C) { C.DoNotifyConnect(Connection); });
}

void TqvrWSComponent::RouteDisconnect(const TqvrWSConnectionPtr& Connection) {
  if (!Connection) return;
  // A disconnect goes to one component only, so the connection is handed over once. When the
  // subprotocol is empty or nothing matches, the server's delivery takes it, so the disconnect is
  // not lost.
  if (Connection->Protocol.empty() ||
      !ToMatching(*Connection, true, [&](TqvrWSProtocolComponent& C) { C.DoNotifyDisconnect(Connection); }))
    DoNotifyDisconnect(Connection);
}

void TqvrWSComponent::RouteMessage(const TqvrWSConnectionPtr& Connection, const std::string& Text) {
  if (!Connection) return;
  if (Connection->Protocol.empty()) {
    DoNotifyMessage(Connection, Text);
    return;
  }
  ToMatching(*Connection, false, [&](TqvrWSProtocolComponent& C) { C.DoNotifyMessage(Connection, Text); });
}

void TqvrWSComponent::RouteBinary(const TqvrWSConnectionPtr& Connection, const std::string& Data) {
  if (!Connection) return;
  if (Connection->Protocol.empty()) {
    DoNotifyBinary(Connection, Data);
    return;
  }
  ToMatching(*Connection, false, [&](TqvrWSProtocolComponent& C) { C.DoNotifyBinary(Connection, Data); });
}

void TqvrWSComponent::RouteFragmented(const TqvrWSConnectionPtr& Connection, const std::string& Data, TOpcode OpCode,
                                      bool Continuation) {
  if (!Connection) return;
  if (Connection->Protocol.empty()) {
    DoNotifyFragmented(Connection, Data, OpCode, Continuation);
    return;
  }
  ToMatching(*Connection, false,
             [&](TqvrWSProtocolComponent& C) { C.DoNotifyFragmented(Connection, Data, OpCode, Continuation); });
}

void TqvrWSComponent::RouteError(const TqvrWSConnectionPtr& Connection, const std::string& Error) {
  if (!Connection) return;
  if (Connection->Protocol.empty()) {
    DoNotifyError(Connection, Error);
    return;
  }
  ToMatching(*Connection, false, [&](TqvrWSProtocolComponent& C) { C.DoNotifyError(Connection, Error); });
}

void TqvrWSComponent::RouteException(const TqvrWSConnectionPtr& Connection, const std::string& Message,
                                     std::exception_ptr E) {
  // Exceptions may come without a connection; these go to the server's own delivery as well.
  if (!Connection || Connection->Protocol.empty()) {
    DoNotifyException(Connection, Message, E);
    return;
  }
  ToMatching(*Connection, false, [&](TqvrWSProtocolComponent& C) { C.DoNotifyException(Connection, Message, E); });
}
