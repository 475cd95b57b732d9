#pragma once
// RFC 6455 frame reader: a resumable state machine fed with whatever bytes have
// arrived. It owns no socket; the connection feeds it its input buffer and implements
// TqvrWSFrameHandler to receive the outcomes.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "server/extensions.h"
#include "server/ws_types.h"

// Outcomes of the frame readers, raised on the connection's thread from inside Feed.
// The connection implements it. A handler may throw; the exception leaves Feed and
// the reader stops (Stopped()).
class TqvrWSFrameHandler {
public:
  virtual ~TqvrWSFrameHandler() = default;
  // A complete text message (the connection's OnMessage hook).
  virtual void DoReceiveText(const std::string& Text) = 0;
  // A complete binary message (OnBinary); Data is the reader's, valid during the call.
  virtual void DoReceiveBinary(const std::string& Data) = 0;
  // One fragment (OnFragmented) under frgOnlyFragmented or frgAll. OpCode is the
  // message's (opText or opBinary); Continuation is True while more frames follow.
  // Data is valid during the call.
  virtual void DoReceiveFragment(const std::string& Data, TOpcode OpCode, bool Continuation) = 0;
  // A ping: the connection answers with a pong carrying Payload.
  virtual void DoReceivePing(const std::string& Payload) = 0;
  // A pong: the connection's pending-ping check (DecodeText the payload there).
  virtual void DoReceivePong(const std::string& Payload) = 0;
  // A Hixie-76 closing frame (0xFF 0x00): the connection answers with its own.
  virtual void DoReceiveHixie76Close() {}
  // A close frame (Message empty, Code 1000) or a protocol failure (Message and its
  // close code). Reading has stopped when this is called; the connection closes.
  virtual void DoDisconnect(const std::string& Message, int Code) = 0;
  // Asked between frames: True ends Feed early (the connection was closed meanwhile).
  virtual bool ReadingStopped() const { return false; }
};

// Assembly record of one kind of frame: data messages (WSMessage) or control frames
// (WSControlCode), so that a control frame may fall between two fragments.
struct TqvrWSMsg {
  int State = 0;  // 0 first header byte, 1 second, 2 extended length, 3 mask key, 4 payload
  TOpcode OpCode = TOpcode::opNone;
  bool Fragmented = false;    // FIN clear on the current frame
  bool Continuation = false;  // the current frame is a continuation frame
  TPayload PayLoad = TPayload::pa7bits;
  int PLState = 0;                  // extended-length byte being read
  std::uint64_t PayLoadLength = 0;  // announced length; while reading, the bytes still missing
  std::uint64_t FrameLength = 0;    // announced length of the current frame
  bool ReadMasked = false;
  std::uint8_t Mask[4] = {0, 0, 0, 0};
  int MaskIndex = 0;
  bool Compressed = false;  // the message's first frame had RSV1 and an extension is active
  std::string ReadBuffer;   // compressed payload of the current frame
  std::string Stream;       // the message (plain) so far; capacity is kept between messages

  void Clear();
};

// Text of a UTF-8 payload. With ValidateUTF8 a malformed payload is refused (False:
// "Invalid UTF8 message", 1007); without, malformed sequences become U+FFFD.
bool DecodeText(std::string_view Payload, bool ValidateUTF8, std::string& Text);
// Well-formed UTF-8 after the Unicode Standard's table 3-7; a cut-off sequence is not.
bool ValidUTF8(std::string_view Payload);

class TqvrWSFrameReader {
public:
  explicit TqvrWSFrameReader(TqvrWSFrameHandler& Handler) : FHandler(Handler) {}

  // Settings, copied from the connection's options before reading starts.
  bool RequireMask = true;  // False for connections accepted through OnUnknownProtocol
  bool ValidateUTF8 = false;
  TwsFragmentedMessages FragmentedMessages = TwsFragmentedMessages::frgOnlyBuffer;
  std::size_t ReadBufferSize = 16384;  // largest payload piece taken in one step
  // Bound of a message held in memory (assembled, or one fragment, or decompressed);
  // past it reading fails with "Message too big", 1009. 16 MiB by default.
  std::size_t MaxMessageSize = kDefaultMaxMessageSize;
  // The connection's negotiated compression; null or nothing negotiated: none.
  TqvrWSExtensions* Extensions = nullptr;

  // Runs reader steps over Bytes until they are used up, reading stopped, or the
  // handler asks to stop. Returns how many bytes were consumed; the caller removes
  // them from its input and calls again when more arrive.
  std::size_t Feed(std::string_view Bytes);
  // One step: one header byte, or one payload piece of at most ReadBufferSize bytes.
  std::size_t DoReadFrame(std::string_view Bytes);

  // A close frame or a failure ended reading; everything fed afterwards is ignored.
  bool Stopped() const { return FStopped; }
  // Code and reason of the last close frame received; reset when a frame starts.
  int CloseCode() const { return FCloseCode; }
  const std::string& CloseReason() const { return FCloseReason; }

  const TqvrWSMsg& WSMessage() const { return FWSMessage; }
  const TqvrWSMsg& WSControlCode() const { return FWSControlCode; }

private:
  void ReadHeaderByte0(std::uint8_t B0);
  void ReadHeaderByte1(std::uint8_t B1);
  void LengthKnown();
  std::size_t ReadPayload(std::string_view Bytes);
  void FrameComplete();
  void DoMessageComplete();
  void DoDeliverFragment();
  void DoDeliverMessage();
  void ProcessClose();
  void Fail(const char* Message, int Code);
  void Stop(const std::string& Message, int Code);

  TqvrWSFrameHandler& FHandler;
  TqvrWSMsg FWSMessage;
  TqvrWSMsg FWSControlCode;
  TqvrWSMsg* FWSMSG = &FWSMessage;  // record of the frame being read
  bool FStopped = false;
  int FCloseCode = 0;
  std::string FCloseReason;
  std::string FText;  // decoded text handed to the handler; capacity kept
};
