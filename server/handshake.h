#pragma once
// Opening handshake of RFC 6455 and of draft-hixie-thewebsocketprotocol-76, as pure
// functions of the request lines: parsing, subprotocol negotiation, origin check and
// the response. The connection owns the socket and writes what these return.
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "server/ws_types.h"

// RFC 6455 section 1.3.
inline constexpr std::string_view kWebSocketGuid = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
inline constexpr std::string_view kServerProductLine = "Server: qvrWebSockets 4.5.2";

class TqvrWSHandshake_Base {
public:
  virtual ~TqvrWSHandshake_Base() = default;
  // Value of the "Sec-WebSocket-Protocol" line, as received.
  const std::string& Protocols() const { return FProtocols; }
  // Value of the "Sec-WebSocket-Extensions" line, as received.
  const std::string& Extensions() const { return FExtensions; }

protected:
  std::string FProtocols;
  std::string FExtensions;
};

class TqvrWSHandshake : public TqvrWSHandshake_Base {};

class TqvrWSHandShakeServer_Base : public TqvrWSHandshake {
public:
  const std::string& Get() const { return FGet; }  // request target, e.g. "/chat"
  const std::string& Host() const { return FHost; }
  const std::string& Origin() const { return FOrigin; }
  const std::string& Key() const { return FKey; }
  const std::string& Version() const { return FVersion; }
  const std::string& Key1() const { return FKey1; }
  const std::string& Key2() const { return FKey2; }
  const std::string& Key3() const { return FKey3; }  // the eight Hixie-76 key bytes, or empty

  // Each is True when a line with that header was seen, whatever its value.
  bool IsGET() const { return FIsGET; }
  bool IsUpgrade() const { return FIsUpgrade; }
  bool IsConnection() const { return FIsConnection; }
  bool IsHost() const { return FIsHost; }
  bool IsKey() const { return FIsKey; }
  bool IsOrigin() const { return FIsOrigin; }
  bool IsProtocols() const { return FIsProtocols; }
  bool IsVersion() const { return FIsVersion; }
  bool IsExtensions() const { return FIsExtensions; }
  bool IsKey1() const { return FIsKey1; }
  bool IsKey2() const { return FIsKey2; }

  TwsSpecification Specification() const {
    return FKey1.empty() ? TwsSpecification::spRFC6455 : TwsSpecification::spHixie76;
  }

protected:
  std::string FGet, FHost, FOrigin, FKey, FVersion, FKey1, FKey2, FKey3;
  bool FIsGET = false, FIsUpgrade = false, FIsConnection = false, FIsHost = false, FIsKey = false,
       FIsOrigin = false, FIsProtocols = false, FIsVersion = false, FIsExtensions = false, FIsKey1 = false,
       FIsKey2 = false;
};

// Bytes to send for a handshake. When Error is not empty the caller sends Bytes (the
// response head without the Hixie-76 digest) and then fails with Error.
struct TqvrWSHandshakeReply {
  std::string Bytes;
  std::string Error;
};

class TqvrWSHandShakeServer : public TqvrWSHandShakeServer_Base {
public:
  // Supplies the Hixie-76 key bytes that follow the request head. Called at most once,
  // only when Key1 and Key2 are both non-empty; returns exactly eight bytes read from
  // the input after the head, or an empty string when no bytes follow the head.
  using TKey3Reader = std::function<std::string()>;

  // Parses the request, one line per entry without line ends (a trailing CR is
  // dropped), first line the request line. Throws TqvrWSException with one of the
  // "Error Decoding Header: ..." messages.
  explicit TqvrWSHandShakeServer(const std::vector<std::string>& RequestLines, const TKey3Reader& ReadKey3 = {});

  // The response lines for the negotiated Protocol, in wire order, for the parsed
  // Specification. ExtensionLines (the accepted extensions' response lines) end an
  // RFC 6455 response; Hixie-76 carries none.
  std::vector<std::string> ResponseLines(std::string_view Protocol,
                                         const std::vector<std::string>& ExtensionLines = {}) const;

  // Every line followed by CR LF, then the empty line, then for Hixie-76 the 16 digest
  // bytes. A Hixie-76 key without a space leaves the digest out and sets Error to
  // "Error decoding sec-webSocket-key.".
  TqvrWSHandshakeReply ComposeReply(const std::vector<std::string>& Headers) const;

  // The Hixie-76 digest (16 bytes); throws "Error decoding sec-webSocket-key.".
  std::string Hixie76Digest() const;
};

// Sec-WebSocket-Accept value of a key, used as received (RFC 6455 section 4.2.2).
std::string AcceptValue(std::string_view Key);

// Hixie-76 section 5.2: the key's digits as a number modulo 2^32 divided by its number
// of spaces; false when it holds no space.
bool Hixie76KeyNumber(std::string_view Key, std::uint32_t& Number);

// The offered subprotocol (Sec-WebSocket-Protocol value, comma-separated) that the
// server's comma-separated list supports: client order wins, letter case ignored,
// result as the client wrote it. Empty when nothing was offered. Throws
// "Error Protocol: %s not supported." with every offered name followed by CR LF.
std::string NegotiateSubprotocol(std::string_view Offered, std::string_view ServerProtocols);

// Passes when Origin is empty, OriginsAllowed is empty, or Origin matches one of its
// comma-separated masks ("*", "?", "[...]", letter case ignored). Throws
// "Origin %s not allowed".
void CheckOrigin(std::string_view Origin, std::string_view OriginsAllowed);

// The request target of a request line: the text between "GET " and " HTTP", trimmed.
std::string RequestURL(std::string_view RequestLine);
