#pragma once
// Enumerations shared by the handshake, the frame codec, the extensions and the
// connection. Their value names travel in logs and on the wire, hence ToString.
#include <cstdint>
#include <string_view>

// Message and control kinds; opNone means "no message in progress".
enum class TOpcode { opContinuation, opText, opBinary, opClose, opPing, opPong, opNone };

// How received data messages reach the application.
enum class TwsFragmentedMessages {
  frgOnlyBuffer,      // whole messages only
  frgOnlyFragmented,  // each frame as a fragment, never the whole
  frgAll              // both
};

// Position of one write inside a message spread over several writes.
enum class TwsStreaming { stmNone, stmFirst, stmContinue, stmLast, stmContinueAndLast };

// Handshake dialect.
enum class TwsSpecification { spRFC6455, spHixie76, spRFC8441 };

// What a connection turned out to carry.
enum class TwsTransport {
  trpUndefined, trpRFC6455, trpHixie76, trpFlash, trpSSE, trpTCP, trpHTTP, trpRFC8441, trpHTTP2, trpUDP, trpQUIC
};

enum class TwsApplicationMode { appNone, appServer, appClient };

// Length form of a frame header (RFC 6455 section 5.2).
enum class TPayload { pa7bits, pa16bits, pa64bits };

// Wire value of an opcode (RFC 6455 section 5.2); opNone has none and gives 0xFF.
constexpr std::uint8_t WireOpcode(TOpcode Value) {
  switch (Value) {
    case TOpcode::opContinuation: return 0x0;
    case TOpcode::opText: return 0x1;
    case TOpcode::opBinary: return 0x2;
    case TOpcode::opClose: return 0x8;
    case TOpcode::opPing: return 0x9;
    case TOpcode::opPong: return 0xA;
    case TOpcode::opNone: return 0xFF;
  }
  return 0xFF;
}

constexpr bool IsControlOpcode(TOpcode Value) {
  return Value == TOpcode::opClose || Value == TOpcode::opPing || Value == TOpcode::opPong;
}

constexpr std::string_view ToString(TOpcode Value) {
  switch (Value) {
    case TOpcode::opContinuation: return "opContinuation";
    case TOpcode::opText: return "opText";
    case TOpcode::opBinary: return "opBinary";
    case TOpcode::opClose: return "opClose";
    case TOpcode::opPing: return "opPing";
    case TOpcode::opPong: return "opPong";
    case TOpcode::opNone: return "opNone";
  }
  return "";
}

constexpr std::string_view ToString(TwsFragmentedMessages Value) {
  switch (Value) {
    case TwsFragmentedMessages::frgOnlyBuffer: return "frgOnlyBuffer";
    case TwsFragmentedMessages::frgOnlyFragmented: return "frgOnlyFragmented";
    case TwsFragmentedMessages::frgAll: return "frgAll";
  }
  return "";
}

constexpr std::string_view ToString(TwsStreaming Value) {
  switch (Value) {
    case TwsStreaming::stmNone: return "stmNone";
    case TwsStreaming::stmFirst: return "stmFirst";
    case TwsStreaming::stmContinue: return "stmContinue";
    case TwsStreaming::stmLast: return "stmLast";
    case TwsStreaming::stmContinueAndLast: return "stmContinueAndLast";
  }
  return "";
}

constexpr std::string_view ToString(TwsSpecification Value) {
  switch (Value) {
    case TwsSpecification::spRFC6455: return "spRFC6455";
    case TwsSpecification::spHixie76: return "spHixie76";
    case TwsSpecification::spRFC8441: return "spRFC8441";
  }
  return "";
}

constexpr std::string_view ToString(TwsTransport Value) {
  switch (Value) {
    case TwsTransport::trpUndefined: return "trpUndefined";
    case TwsTransport::trpRFC6455: return "trpRFC6455";
    case TwsTransport::trpHixie76: return "trpHixie76";
    case TwsTransport::trpFlash: return "trpFlash";
    case TwsTransport::trpSSE: return "trpSSE";
    case TwsTransport::trpTCP: return "trpTCP";
    case TwsTransport::trpHTTP: return "trpHTTP";
    case TwsTransport::trpRFC8441: return "trpRFC8441";
    case TwsTransport::trpHTTP2: return "trpHTTP2";
    case TwsTransport::trpUDP: return "trpUDP";
    case TwsTransport::trpQUIC: return "trpQUIC";
  }
  return "";
}

constexpr std::string_view ToString(TwsApplicationMode Value) {
  switch (Value) {
    case TwsApplicationMode::appNone: return "appNone";
    case TwsApplicationMode::appServer: return "appServer";
    case TwsApplicationMode::appClient: return "appClient";
  }
  return "";
}

constexpr std::string_view ToString(TPayload Value) {
  switch (Value) {
    case TPayload::pa7bits: return "pa7bits";
    case TPayload::pa16bits: return "pa16bits";
    case TPayload::pa64bits: return "pa64bits";
  }
  return "";
}
