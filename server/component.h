#pragma once
// The server's part that knows the registered protocol components: the offer a
// new connection carries into its handshake, and the routing of a connection's
// events to the components that claim its subprotocol.
#include <memory>
#include <string>
#include <vector>

#include "server/component_base.h"
#include "server/server_options.h"
#include "server/sync/critical_section.h"

class TqvrWSProtocolComponent;

class TqvrWSComponent : public TqvrWSComponent_Base {
public:
  static constexpr int NumberedLocks = 6;

  TqvrWSSpecifications Specifications;
  TqvrWSHeartBeat_Options HeartBeat;

  // The component's general lock; Start, Stop and ReStart serialise with it.
  void EnterCS() { FCS.Enter(); }
  void LeaveCS() { FCS.Leave(); }
  TqvrCriticalSection& CS() { return FCS; }
  TqvrCriticalSection& Locks(int Number) { return FLocks[Number]; }

  // Registered components in registration order (not owned). Any thread.
  std::vector<TqvrWSProtocolComponent*> Protocols() const;
  // The gates of the registered components, in registration order. Any thread.
  std::vector<std::shared_ptr<struct TqvrWSProtocolGate>> ProtocolGates() const;
  // The offer of a new connection: every item of every component, joined with commas.
  std::string ProtocolOffer() const;

  // List maintenance behind RegisterProtocol and TqvrWSProtocolComponent::SetServer.
  void AddProtocol(TqvrWSProtocolComponent* Component);
  void RemoveProtocol(TqvrWSProtocolComponent* Component);

  // Event routing, any thread: a connection with a subprotocol goes to every
  // component that matches it (a disconnect to the first one only, or to the
  // server when none does); one without goes to the server's own delivery.
  void RouteConnect(const TqvrWSConnectionPtr& Connection);
  void RouteDisconnect(const TqvrWSConnectionPtr& Connection);
  void RouteMessage(const TqvrWSConnectionPtr& Connection, const std::string& Text);
  void RouteBinary(const TqvrWSConnectionPtr& Connection, const std::string& Data);
  void RouteFragmented(const TqvrWSConnectionPtr& Connection, const std::string& Data, TOpcode OpCode,
                       bool Continuation);
  void RouteError(const TqvrWSConnectionPtr& Connection, const std::string& Error);
  void RouteException(const TqvrWSConnectionPtr& Connection, const std::string& Message, std::exception_ptr E);

private:
  // Delivers through every matching component's gate; false when none matched.
  template <typename TDeliver>
  bool ToMatching(const TqvrWSConnection& Connection, bool FirstOnly, TDeliver&& Deliver);

  TqvrCriticalSection FCS;
  TqvrCriticalSection FLocks[NumberedLocks];
  mutable TqvrCriticalSection FProtocolsLock;
  std::vector<TqvrWSProtocolComponent*> FProtocols;
};
