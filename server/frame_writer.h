#pragma once
// RFC 6455 and Hixie-76 frame writer: builds the bytes of frames and returns them.
// The connection writes each returned string in one locked write; a string that
// holds several frames (fragmented writes) must be written as one piece so that no
// other frame falls between them.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "server/extensions.h"
#include "server/ws_types.h"

class TqvrWSFrameWriter {
public:
  TwsSpecification Specification = TwsSpecification::spRFC6455;
  // Mask the frames this side writes (RFC 6455 section 5.3); servers never do.
  bool Masked = false;
  // The connection's negotiated compression; null or none active: plain frames.
  // Compression keeps history, so calls must be serialised (the connection's lock).
  TqvrWSExtensions* Extensions = nullptr;

  // Frame header: FIN, RSV1, opcode, the shortest length form, and the mask bit and
  // key when MaskKey is given.
  static std::string Header(TOpcode OpCode, bool Fin, std::uint64_t Length, bool Rsv1 = false,
                            const std::uint8_t* MaskKey = nullptr);
  // One frame around Payload as given (no compression); masked when Masked.
  std::string Frame(TOpcode OpCode, std::string_view Payload, bool Fin, bool Rsv1 = false) const;

  // One frame of UTF-8 text; More leaves FIN clear. Data frames are compressed when
  // an extension is active. Throws TqvrWSException "Error Inflating Frame.".
  std::string DoWriteText(std::string_view Text, TOpcode OpCode, bool More);
  // One frame of bytes; as DoWriteText. Control frames are never compressed.
  std::string DoWriteStream(std::string_view Data, TOpcode OpCode, bool More);
  // Data cut into frames of Size bytes (the last may be shorter): the first with
  // OpCode (a continuation when ContinueOnly), the rest continuations, FIN on the last.
  std::string DoWriteFragmented(std::string_view Data, TOpcode OpCode, std::size_t Size, bool ContinueOnly);

  // The frames of WriteData(aText, aSize, aStreaming): by aStreaming; a text "fits"
  // when aSize is 0 or it has at most aSize UTF-16 code units. Hixie-76: one text
  // frame whatever aSize and aStreaming say.
  std::string WriteText(std::string_view aText, std::size_t aSize, TwsStreaming aStreaming);
  // The frames of WriteData(aStream, aSize, aStreaming); "fits" when aSize is 0 or not
  // smaller than the data. Hixie-76 sends nothing for binary data (empty result).
  std::string WriteStream(std::string_view aStream, std::size_t aSize, TwsStreaming aStreaming);

  // Close frame with the code as two bytes, no reason (0x03 0xE8 for 1000). Empty for
  // Hixie-76, which closes without a frame.
  std::string CloseFrame(int Code) const;
  std::string PingFrame(std::string_view Payload) const { return Frame(TOpcode::opPing, Payload, true); }
  std::string PongFrame(std::string_view Payload) const { return Frame(TOpcode::opPong, Payload, true); }

  // Hixie-76 text frame: 0x00, the UTF-8 text, 0xFF.
  static std::string DoWriteHixie76(std::string_view Text);
  // Hixie-76 closing frame: 0xFF 0x00.
  static std::string Hixie76CloseFrame() { return std::string("\xFF\x00", 2); }

private:
  bool Compressing() const { return Extensions && Extensions->Compression(); }
  bool PerMessage() const { return Extensions && Extensions->PerMessage_Deflate.Active(); }
};
