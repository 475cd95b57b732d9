/*
 * Implements what every protocol component shares: per-connection data kept on the connection
 * object, the raw-message hook, the text fallback for binary frames, and attaching to a server in
 * a way that waits for loading to end. SetServer and Loaded work as a pair. While FLoading is set,
 * SetServer only stores the server. Loaded clears the flag and registers with the stored server.
 */
#include "protocols/protocol.h"

#include "server/component_server.h"
#include "server/connection.h"

// --- TqvrWSProtocol ------------------------------------------------------------

TqvrWSProtocol::TqvrWSProtocol() = default;

TqvrWSProtocol::~TqvrWSProtocol() { CloseGate(); }

void TqvrWSProtocol::SetProtocolData(TqvrWSConnection* Connection, const std::string& Identifier,
                                     std::shared_ptr<void> Item) {
  if (Connection) Connection->SetProtocolData(Identifier, std::move(Item));
}

std::shared_ptr<void> TqvrWSProtocol::GetProtocolData(TqvrWSConnection* Connection, const std::string& Identifier) {
  return Connection ? Connection->GetProtocolData(Identifier) : nullptr;
}

bool TqvrWSProtocol::DoRawMessage(TqvrWSConnection* Connection, const std::string& Text) {
  bool Handled = false;
  if (OnRawMessage) OnRawMessage(Connection, Text, Handled);
  return Handled;
}

void TqvrWSProtocol::DoEventBinary(TqvrWSConnection* Connection, const std::string& Data) {
  TqvrWSComponent_Server* Owner = Server();
  // Only a text-only protocol on a server without the RFC6455 specification takes this path; every
  // other case goes to the component's default binary handling.
  if (FMsgType == TwsProtocolMessage::msgText && Owner && !Owner->Specifications.RFC6455) {
    // The bytes are taken as UTF-8 text, as they came.
    if (Connection) Connection->SetMsgReceived(Data);
    DoEventMessage(Connection, Data);
    return;
  }
  TqvrWSProtocolComponent::DoEventBinary(Connection, Data);
}

// --- TqvrWSProtocol_Server -------------------------------------------------------

TqvrWSProtocol_Server::TqvrWSProtocol_Server() = default;

TqvrWSProtocol_Server::~TqvrWSProtocol_Server() {
  CloseGate();
  // Calls the base SetServer directly, bypassing the loading check, so the component unregisters
  // even when it is destroyed in the middle of loading.
  TqvrWSProtocolComponent::SetServer(nullptr);
}

void TqvrWSProtocol_Server::SetServer(TqvrWSComponent_Server* Value) {
  if (FLoading) {
    FStoredServer = Value;
    return;
  }
  TqvrWSProtocolComponent::SetServer(Value);
}

void TqvrWSProtocol_Server::Loaded() {
  // Calling Loaded when not loading does nothing. FStoredServer is cleared before registering, so
  // a second Loaded cannot register again.
  if (FLoading) {
    FLoading = false;
    TqvrWSComponent_Server* Value = FStoredServer;
    FStoredServer = nullptr;
    TqvrWSProtocolComponent::SetServer(Value);
  }
}
