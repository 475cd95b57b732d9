/*
 * Builds WebSocket frames as byte strings: RFC 6455 frames with optional masking and compression,
 * and Hixie-76 text frames. WriteText and WriteStream choose by streaming mode and size between
 * one frame (DoWriteText to DoWriteStream to Frame) and a fragmented run (DoWriteFragmented).
 * Frame wraps a payload in the header from Header and masks it when Masked is set. When
 * compression is active, the payload first passes through Extensions, which then sets RSV1 through
 * EncodeHeader.
 */
#include "server/frame_writer.h"

#include <cstring>

#include "platform/crypto.h"
#include "platform/utf8.h"

std::string TqvrWSFrameWriter::Header(TOpcode OpCode, bool Fin, std::uint64_t Length, bool Rsv1,
                                      const std::uint8_t* MaskKey) {
  std::string H;
  // Fourteen bytes is the longest header: two fixed bytes, eight length bytes and four mask-key
  // bytes.
  H.reserve(14);
  // For example, Fin true and Rsv1 false give 0x80 | WireOpcode(OpCode).
  H.push_back(static_cast<char>((Fin ? 0x80 : 0x00) | (Rsv1 ? 0x40 : 0x00) | WireOpcode(OpCode)));
  std::uint8_t MaskBit = MaskKey ? 0x80 : 0x00;
  // The shortest length form is chosen. For example, 300 gives 126 followed by 0x01 0x2C, and
  // 70000 gives 127 followed by eight big-endian bytes.
  if (Length < 126) {
    H.push_back(static_cast<char>(MaskBit | Length));
  } else if (Length < 65536) {
    H.push_back(static_cast<char>(MaskBit | 126));
    H.push_back(static_cast<char>(Length >> 8));
    H.push_back(static_cast<char>(Length & 0xFF));
  } else {
    H.push_back(static_cast<char>(MaskBit | 127));
    for (int Shift = 56; Shift >= 0; Shift -= 8) H.push_back(static_cast<char>((Length >> Shift) & 0xFF));
  }
  // The mask key follows the length bytes directly.
  if (MaskKey) H.append(reinterpret_cast<const char*>(MaskKey), 4);
  return H;
}

std::string TqvrWSFrameWriter::Frame(TOpcode OpCode, std::string_view Payload, bool Fin, bool Rsv1) const {
  // Key is filled and read only when Masked is set.
  std::uint8_t Key[4];
  if (Masked) {
    // Each frame gets its own random key.
    std::string Random = platform::RandomBytes(4);
    std::memcpy(Key, Random.data(), 4);
  }
  std::string Out = Header(OpCode, Fin, Payload.size(), Rsv1, Masked ? Key : nullptr);
  // Start skips the header, so that only payload bytes are masked. I & 3 cycles through the key,
  // so payload byte 5 is XORed with Key[1].
  std::size_t Start = Out.size();
  Out.reserve(Start + Payload.size());
  Out.append(Payload);
  if (Masked)
    for (std::size_t I = 0; I < Payload.size(); ++I) Out[Start + I] = static_cast<char>(Out[Start + I] ^ Key[I & 3]);
  return Out;
}

std::string TqvrWSFrameWriter::DoWriteText(std::string_view Text, TOpcode OpCode, bool More) {
  // Our texts are UTF-8 already: the payload is the text's bytes.
  return DoWriteStream(Text, OpCode, More);
}

std::string TqvrWSFrameWriter::DoWriteStream(std::string_view Data, TOpcode OpCode, bool More) {
  // Control frames and uncompressed data go straight to one frame, with FIN set unless More is
  // true.
  if (!Compressing() || IsControlOpcode(OpCode)) return Frame(OpCode, Data, !More);
  // The copy is handed to Extensions->WriteStream, and its result is what gets framed.
  std::string Payload(Data);
  // A piece that does not end its message keeps the stream open for the next one.
  Extensions->WriteStream(Payload, !More);
  std::uint8_t B0 = 0;
  // EncodeHeader sets bits in B0, and only bit 0x40 is carried into the frame as RSV1. The second
  // argument tells the extension whether this frame continues a message.
  Extensions->EncodeHeader(B0, OpCode == TOpcode::opContinuation);
  return Frame(OpCode, Payload, !More, (B0 & 0x40) != 0);
}

std::string TqvrWSFrameWriter::DoWriteFragmented(std::string_view Data, TOpcode OpCode, std::size_t Size,
                                                 bool ContinueOnly) {
  TOpcode First = ContinueOnly ? TOpcode::opContinuation : OpCode;
  // A Size of 0 or empty data gives one final frame that opens with First.
  if (Size == 0 || Data.empty()) return DoWriteStream(Data, First, false);
  std::string Out;
  // Size cuts the compressed bytes, not the input. For example, 10 compressed bytes with Size 4
  // give frames of 4, 4 and 2 bytes, with FIN on the third frame and RSV1 only on the first.
  if (PerMessage()) {
    // RFC 7692 section 6.1: the message is compressed once, then cut; only its first
    // frame carries RSV1.
    std::string Payload(Data);
    Extensions->WriteStream(Payload, true);
    std::uint8_t B0 = 0;
    Extensions->EncodeHeader(B0, ContinueOnly);
    std::string_view Rest(Payload);
    bool Head = true;
    // The do-while still emits one final frame when compression yields no bytes.
    do {
      std::string_view Piece = Rest.substr(0, Size);
      Rest.remove_prefix(Piece.size());
      Out += Frame(Head ? First : TOpcode::opContinuation, Piece, Rest.empty(), Head && (B0 & 0x40));
      Head = false;
    } while (!Rest.empty());
    return Out;
  }
  // Plain, or deflate-frame, which compresses every frame on its own.
  bool Head = true;
  // Here each piece goes through DoWriteStream on its own, so it is compressed separately when
  // compression is active, and More stays true while data remains.
  while (!Data.empty()) {
    std::string_view Piece = Data.substr(0, Size);
    Data.remove_prefix(Piece.size());
    Out += DoWriteStream(Piece, Head ? First : TOpcode::opContinuation, !Data.empty());
    Head = false;
  }
  return Out;
}

std::string TqvrWSFrameWriter::WriteText(std::string_view aText, std::size_t aSize, TwsStreaming aStreaming) {
  if (Specification == TwsSpecification::spHixie76) return DoWriteHixie76(aText);
  // Fits counts the text's UTF-16 code units, whereas DoWriteFragmented cuts at Size bytes.
  bool Fits = aSize == 0 || platform::Utf16Length(aText) <= aSize;
  switch (aStreaming) {
    case TwsStreaming::stmNone:
      return Fits ? DoWriteText(aText, TOpcode::opText, false) : DoWriteFragmented(aText, TOpcode::opText, aSize, false);
    case TwsStreaming::stmFirst: return DoWriteText(aText, TOpcode::opText, true);
    case TwsStreaming::stmContinue: return DoWriteText(aText, TOpcode::opContinuation, true);
    case TwsStreaming::stmLast: return DoWriteText(aText, TOpcode::opContinuation, false);
    // When the text fits, it goes out as one final continuation frame. Otherwise every fragment is
    // a continuation, because ContinueOnly is true.
    case TwsStreaming::stmContinueAndLast:
      return Fits ? DoWriteText(aText, TOpcode::opContinuation, false)
                  : DoWriteFragmented(aText, TOpcode::opText, aSize, true);
  }
  return {};
}

std::string TqvrWSFrameWriter::WriteStream(std::string_view aStream, std::size_t aSize, TwsStreaming aStreaming) {
  if (Specification == TwsSpecification::spHixie76) return {};
  // For binary data, Fits compares byte counts.
  bool Fits = aSize == 0 || aSize >= aStream.size();
  switch (aStreaming) {
    case TwsStreaming::stmNone:
      return Fits ? DoWriteStream(aStream, TOpcode::opBinary, false)
                  : DoWriteFragmented(aStream, TOpcode::opBinary, aSize, false);
    case TwsStreaming::stmFirst: return DoWriteStream(aStream, TOpcode::opBinary, true);
    case TwsStreaming::stmContinue: return DoWriteStream(aStream, TOpcode::opContinuation, true);
    case TwsStreaming::stmLast: return DoWriteStream(aStream, TOpcode::opContinuation, false);
    case TwsStreaming::stmContinueAndLast:
      return Fits ? DoWriteStream(aStream, TOpcode::opContinuation, false)
                  : DoWriteFragmented(aStream, TOpcode::opBinary, aSize, true);
  }
  return {};
}

std::string TqvrWSFrameWriter::CloseFrame(int Code) const {
  if (Specification == TwsSpecification::spHixie76) return {};
  // The code is written big-endian. For example, 1001 gives 0x03 0xE9.
  char Payload[2] = {static_cast<char>((Code >> 8) & 0xFF), static_cast<char>(Code & 0xFF)};
  return Frame(TOpcode::opClose, std::string_view(Payload, 2), true);
}

std::string TqvrWSFrameWriter::DoWriteHixie76(std::string_view Text) {
  std::string Out;
  Out.reserve(Text.size() + 2);
  Out.push_back('\x00');
  Out.append(Text);
  Out.push_back('\xFF');
  return Out;
}
