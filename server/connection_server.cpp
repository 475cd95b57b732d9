/*
 * Runs the server side of the opening handshake on a connection whose request head is already
 * read: settles the specification, transport, subprotocol and extensions, lets OnHandshake edit
 * the response lines, writes the reply through the socket's write buffer, and only then enables
 * the connection.
 */
#include "server/connection_server.h"

#include <cassert>

#include "server/ws_exception.h"

std::string TqvrWSConnectionServer::URL() const {
  // Taken from the first request header line; empty when no header was read.
  return HeadersRequest.empty() ? std::string() : RequestURL(HeadersRequest.front());
}

void TqvrWSConnectionServer::DoHandshake() {
  // The handshake runs once, before the connection is enabled.
  assert(!Enabled());
  TqvrTCPConnection& Socket = TCP();
  // Hixie-76: the eight key bytes are what follows the head, when anything does.
  FHandShake = std::make_unique<TqvrWSHandShakeServer>(
      HeadersRequest, [&Socket]() { return Socket.InputEmpty() ? std::string() : Socket.ReadExact(8); });
  Specification = FHandShake->Specification();
  Protocol = NegotiateSubprotocol(FHandShake->Protocols(), Protocol);
  HeadersResponse.clear();
  if (!ServerOriginsAllowed.empty()) CheckOrigin(FHandShake->Origin(), ServerOriginsAllowed);

  std::vector<std::string> ExtensionLines;
  if (Specification == TwsSpecification::spRFC6455) {
    Extensions.DecodeExtensions(FHandShake->Extensions());
    ExtensionLines = Extensions.HeaderLines();
    // A transport set before the handshake is kept.
    if (Transport == TwsTransport::trpUndefined) Transport = TwsTransport::trpRFC6455;
  } else if (Transport == TwsTransport::trpUndefined) {
    Transport = TwsTransport::trpHixie76;
  }
  HeadersResponse = FHandShake->ResponseLines(Protocol, ExtensionLines);
  if (OnHandshake) OnHandshake(this, HeadersResponse);

  // The reply is composed from HeadersResponse after OnHandshake, so changes made by the handler
  // are sent.
  TqvrWSHandshakeReply Reply = FHandShake->ComposeReply(HeadersResponse);
  // A Hixie-76 key without a space has no digest: refuse without answering
  // rather than send a 101 head and close.
  if (!Reply.Error.empty()) throw TqvrWSException(Reply.Error);
  Socket.OpenWriteBuffer();
  try {
    WriteRaw(Reply.Bytes);
    Socket.CloseWriteBuffer();
  } catch (...) {
    // On a write failure the buffered bytes are cleared before the buffer is closed, and the
    // exception goes on to the caller.
    Socket.ClearWriteBuffer();
    Socket.CloseWriteBuffer();
    throw;
  }
  // Set only after the reply is written, since other threads read Transport and Specification once
  // Enabled is set.
  SetEnabled(true);
  if (OnUpdate) OnUpdate(this, 1);
}
