#pragma once
// A protocol component: claims one or more subprotocol names on a server and
// turns the events of the connections that negotiated them into protocol
// behaviour. TqvrWSProtocol holds what every such component has (names, Guid
// prefix, message kind, raw-message hook, locks, per-connection data);
// TqvrWSProtocol_Server adds the attaching to a server, with registration
// deferred to the end of loading.
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "server/protocol_component.h"
#include "server/sync/critical_section.h"

// Which kind of data frames a protocol speaks; decides the binary rule.
enum class TwsProtocolMessage { msgText, msgBinary, msgTextBinary };

constexpr std::string_view ToString(TwsProtocolMessage Value) {
  switch (Value) {
    case TwsProtocolMessage::msgText: return "msgText";
    case TwsProtocolMessage::msgBinary: return "msgBinary";
    case TwsProtocolMessage::msgTextBinary: return "msgTextBinary";
  }
  return "";
}

class TqvrWSProtocol : public TqvrWSProtocolComponent {
public:
  static constexpr int NumberedLocks = 6;

  TqvrWSProtocol();
  ~TqvrWSProtocol() override;

  // The claimed names, comma-separated; set by each concrete protocol.
  std::string Protocol() const override { return FProtocol; }
  // Optional prefix of offer items, broadcast filter and channel keys; empty here.
  // Set it before the component registers: the server takes it at registration.
  std::string Guid() const override { return FGuid; }
  void SetGuid(std::string Value) { FGuid = std::move(Value); }

  TwsProtocolMessage MsgType() const { return FMsgType; }
  void SetMsgType(TwsProtocolMessage Value) { FMsgType = Value; }

  // Raised first for every text message; a handler that sets Handled takes the
  // message away from the protocol.
  std::function<void(TqvrWSConnection* Connection, const std::string& Text, bool& Handled)> OnRawMessage;

  // The general lock and the numbered locks 0 to 5 that subclasses use for their lists.
  void EnterCS() { FCS.Enter(); }
  void LeaveCS() { FCS.Leave(); }
  TqvrCriticalSection& CS() { return FCS; }
  TqvrCriticalSection& Locks(int Number) { return FLocks[Number]; }

  // Per-connection data of protocol components, kept by the connection and
  // released with it. None for a missing connection.
  static void SetProtocolData(TqvrWSConnection* Connection, const std::string& Identifier,
                              std::shared_ptr<void> Item);
  static std::shared_ptr<void> GetProtocolData(TqvrWSConnection* Connection, const std::string& Identifier);

  // Raises OnRawMessage with Handled starting False; returns Handled.
  virtual bool DoRawMessage(TqvrWSConnection* Connection, const std::string& Text);

protected:
  // Set by the constructor of each concrete protocol.
  void SetProtocol(std::string Value) { FProtocol = std::move(Value); }

  // The binary rule: a text-only protocol on a server that speaks only the
  // Hixie-76 draft (no binary frames there) gets binary data as a text message.
  void DoEventBinary(TqvrWSConnection* Connection, const std::string& Data) override;

private:
  std::string FGuid;
  std::string FProtocol;
  TwsProtocolMessage FMsgType = TwsProtocolMessage::msgText;
  TqvrCriticalSection FCS;
  TqvrCriticalSection FLocks[NumberedLocks];
};

class TqvrWSProtocol_Server : public TqvrWSProtocol {
public:
  TqvrWSProtocol_Server();
  // Leaves its server first.
  ~TqvrWSProtocol_Server() override;

  // While loading, SetServer only stores the reference (StoredServer) and the
  // component registers when Loaded is called; otherwise it registers at once
  // (Server() is then the same server). Setting none unregisters.
  void SetServer(TqvrWSComponent_Server* Value) override;
  TqvrWSComponent_Server* StoredServer() const { return FLoading ? FStoredServer : Server(); }

  // The server set so far stays the stored one.
  void BeginLoading() {
    if (!FLoading) FStoredServer = Server();
    FLoading = true;
  }
  bool Loading() const { return FLoading; }
  // End of configuration: registers with the stored server. Subclasses add their
  // own start-up after calling this.
  virtual void Loaded();

private:
  bool FLoading = false;
  TqvrWSComponent_Server* FStoredServer = nullptr;
};
