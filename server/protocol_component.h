#pragma once
// What a server needs of a registered protocol component: the subprotocol names
// it claims, an optional Guid prefix, the events of the connections that
// negotiated one of its names (through its own delivery, TqvrWSComponent_Base),
// and an answer to HTTP requests addressed to it. The protocol framework derives
// its components from this class.
#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "server/component_base.h"

class TqvrWSComponent_Server;

class TqvrWSProtocolComponent : public TqvrWSComponent_Base {
public:
  TqvrWSProtocolComponent();
  // Stops events, waits for deliveries in progress on other threads, and detaches
  // from the server. A derived class whose handlers run on connection threads
  // (neNoSync) calls CloseGate() first in its own destructor.
  ~TqvrWSProtocolComponent() override;

  // The claimed subprotocol names, comma-separated.
  virtual std::string Protocol() const = 0;
  // Prefix of the offer items and of the broadcast filter ("<Guid>.<name>"); empty here.
  virtual std::string Guid() const { return {}; }
  // An HTTP request addressed to this component ("POST /qvr/protocol/<name>/<Path>");
  // the text returned goes back as a 200 response. Called on the connection's thread.
  virtual std::string HandleHTTPRequest(TqvrWSConnection* Connection, const std::string& Path,
                                        const std::string& Body);

  // Offer items for new connections: each name, prefixed with Guid and "." when set.
  std::vector<std::string> OfferItems() const { return OfferItemsOf(Protocol(), Guid()); }
  // A connection's Protocol matches when it equals, ignoring letter case, one of the
  // names alone or Guid + "." + that name.
  bool MatchesProtocol(std::string_view ConnectionProtocol) const {
    return ProtocolMatches(ConnectionProtocol, Protocol(), Guid());
  }
  static std::vector<std::string> OfferItemsOf(std::string_view Names, std::string_view Guid);
  static bool ProtocolMatches(std::string_view ConnectionProtocol, std::string_view Names, std::string_view Guid);

  TqvrWSComponent_Server* Server() const { return FServer; }
  // Detaches from the current server and registers with Value (none: only detach).
  // Registration gives this component the server's NotifyEvents.
  virtual void SetServer(TqvrWSComponent_Server* Value);

  // Routed delivery, used by the server: runs Deliver unless the component is being
  // destroyed; the destructor waits for calls in progress.
  template <typename TDeliver>
  static void ThroughGate(const std::shared_ptr<struct TqvrWSProtocolGate>& Gate, TDeliver&& Deliver);
  const std::shared_ptr<struct TqvrWSProtocolGate>& Gate() const { return FGate; }

protected:
  // Closed connections go to the server's deferred-free list.
  void DoFreeConnection(const TqvrWSConnectionPtr& Connection) override;
  void CloseGate();

private:
  friend class TqvrWSComponent_Server;
  // The server is going away: forget it without unregistering.
  void ServerDestroyed() { FServer = nullptr; }

  std::shared_ptr<struct TqvrWSProtocolGate> FGate;
  TqvrWSComponent_Server* FServer = nullptr;
};

// How the server reaches a registered component. The names are taken when the
// component registers, so routing never calls into a component that is being
// destroyed; the lock lets its destructor wait for deliveries in progress.
struct TqvrWSProtocolGate {
  std::shared_mutex Lock;
  TqvrWSProtocolComponent* Component = nullptr;  // null once the component closed the gate
  std::string Names;                             // Protocol() at registration
  std::string Guid;                              // Guid() at registration
};

template <typename TDeliver>
void TqvrWSProtocolComponent::ThroughGate(const std::shared_ptr<TqvrWSProtocolGate>& Gate, TDeliver&& Deliver) {
  std::shared_lock Guard(Gate->Lock);
  if (Gate->Component) Deliver(*Gate->Component);
}

// The component RegisterProtocol(name) makes: one name, the server's handlers.
class TqvrWSProtocolPlain final : public TqvrWSProtocolComponent {
public:
  explicit TqvrWSProtocolPlain(std::string Name) : FName(std::move(Name)) {}
  ~TqvrWSProtocolPlain() override { CloseGate(); }
  std::string Protocol() const override { return FName; }

private:
  std::string FName;
};
