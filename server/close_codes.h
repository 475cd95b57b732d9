#pragma once
// Close codes (RFC 6455 section 7.4) and the failure texts of the frame codec.
#include <cstdint>

inline constexpr int kCloseNormal = 1000;
inline constexpr int kCloseProtocolError = 1002;
inline constexpr int kCloseInvalidPayload = 1007;  // e.g. text that is not UTF-8
inline constexpr int kCloseMessageTooBig = 1009;

// True when a two-byte close payload carries a code that may be received: 1000 to
// 1003, 1007 to 1011 and 3000 to 4999. The rest are reserved, unassigned or may not
// travel in a close frame (1004 to 1006, RFC 6455 section 7.4.1).
bool CloseCodeAccepted(int Code);

// Failure texts, each with its close code where the reader reports it.
namespace ws_errors {
inline constexpr const char* kContinuationWithoutMessage = "Unfragmented message after continuation frame with FIN";
inline constexpr const char* kTextInsideMessage = "OpCode error, received opText after Continuation not finished";
inline constexpr const char* kBinaryInsideMessage = "OpCode error, received opBinary after Continuation not finished";
inline constexpr const char* kInvalidOpcode = "Invalid Control OptCode";
inline constexpr const char* kRsvWithoutExtension = "Invalid value of RSV while no Extension Negotiated";
inline constexpr const char* kFragmentedControl = "Control Message must not be fragmented";
inline constexpr const char* kNotMasked = "Message is not masked";
inline constexpr const char* kControlTooLong =
    "Control frames are only allowed to have payload up to and including 125 octets";
inline constexpr const char* kCloseLength = "Invalid Payload length for close code";
inline constexpr const char* kInvalidCloseCode = "Invalid close code";
inline constexpr const char* kInvalidUtf8 = "Invalid UTF8 message";
inline constexpr const char* kPongMismatch = "Received Pong is different from Sent Ping";
// A frame that announces 2^31 bytes or more, refused with 1009.
inline constexpr const char* kFrameTooBig = "Frame too big: announced payload of 2 GiB or more";
// A message (assembled or decompressed) beyond the configured bound, refused with 1009.
inline constexpr const char* kMessageTooBig = "Message too big";
inline constexpr const char* kDeflateError = "Error Deflating Frame.";
inline constexpr const char* kInflateError = "Error Inflating Frame.";
}  // namespace ws_errors
