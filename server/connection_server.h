#pragma once
// The server's form of a connection: the first request, the opening handshake and
// the settings the server copies into it at accept.
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "server/connection_tcp.h"
#include "server/handshake.h"

class TqvrWSConnectionServer : public TqvrWSConnectionTCP {
public:
  using TqvrWSConnectionTCP::TqvrWSConnectionTCP;

  std::vector<std::string> HeadersRequest;   // the first request, one line per entry
  std::vector<std::string> HeadersResponse;  // the handshake response, status line first
  std::string ServerOriginsAllowed;          // comma-separated origin masks; empty: no check
  bool ServerSSL = false;
  // False for a connection accepted through OnUnknownProtocol: unmasked frames are read.
  bool RequireMask = true;

  // The parsed request; set by the handshake and kept with the connection.
  const TqvrWSHandShakeServer* HandShake() const { return FHandShake.get(); }
  // The request target: the first line's text between "GET " and " HTTP", trimmed.
  std::string URL() const;

  // On the connection's thread, after the response lines are built and before they
  // are written; what the handler leaves in Headers is exactly what is written.
  std::function<void(TqvrWSConnection* Connection, std::vector<std::string>& Headers)> OnHandshake;

  // Parses HeadersRequest, negotiates the subprotocol against Protocol (the
  // server's offer), checks the origin and the extensions, writes the 101 response
  // in one write, sets Enabled and raises OnUpdate(this, 1). Throws
  // TqvrWSException and writes nothing when the request is refused.
  void DoHandshake() override;

private:
  std::unique_ptr<TqvrWSHandShakeServer> FHandShake;
};
