#include "server/frame_reader.h"

#include <algorithm>
#include <cstring>

#include "server/close_codes.h"
#include "server/ws_exception.h"

namespace {

constexpr std::uint64_t kMaxFrameLength = 0x7FFFFFFFu;  // frames of 2^31 bytes or more are refused
constexpr std::size_t kKeptCapacity = 64 * 1024;       // larger message buffers are released after use

// Length of the well-formed sequence at P (Unicode table 3-7), or 0 when malformed;
// Valid gets how many leading bytes could still begin a well-formed sequence.
std::size_t SequenceLength(const unsigned char* P, std::size_t Avail, std::size_t& Valid) {
  unsigned char B = P[0];
  std::size_t Need;
  unsigned char Low = 0x80, High = 0xBF;
  if (B < 0x80) {
    Valid = 1;
    return 1;
  } else if (B >= 0xC2 && B <= 0xDF) {
    Need = 1;
  } else if (B >= 0xE0 && B <= 0xEF) {
    Need = 2;
    if (B == 0xE0) Low = 0xA0;   // overlong
    if (B == 0xED) High = 0x9F;  // surrogates
  } else if (B >= 0xF0 && B <= 0xF4) {
    Need = 3;
    if (B == 0xF0) Low = 0x90;   // overlong
    if (B == 0xF4) High = 0x8F;  // above U+10FFFF
  } else {
    Valid = 0;
    return 0;
  }
  Valid = 1;
  for (std::size_t I = 1; I <= Need; ++I) {
    if (I >= Avail || P[I] < Low || P[I] > High) return 0;
    Low = 0x80;
    High = 0xBF;
    Valid = I + 1;
  }
  return Need + 1;
}

constexpr std::uint64_t kHighBits = 0x8080808080808080ull;

// Bytes of ASCII at the start of P, eight at a time.
std::size_t AsciiPrefix(const unsigned char* P, std::size_t N) {
  std::size_t I = 0;
  for (; I + 8 <= N; I += 8) {
    std::uint64_t V;
    std::memcpy(&V, P + I, 8);
    if (V & kHighBits) break;
  }
  while (I < N && P[I] < 0x80) ++I;
  return I;
}

// XORs N bytes at P with the key, starting at key byte Phase (RFC 6455 section 5.3).
void Unmask(unsigned char* P, std::size_t N, const std::uint8_t Mask[4], std::size_t Phase) {
  unsigned char K[8];
  for (int I = 0; I < 8; ++I) K[I] = Mask[(Phase + I) & 3];
  std::uint64_t K64;
  std::memcpy(&K64, K, 8);
  std::size_t I = 0;
  for (; I + 8 <= N; I += 8) {
    std::uint64_t V;
    std::memcpy(&V, P + I, 8);
    V ^= K64;
    std::memcpy(P + I, &V, 8);
  }
  for (; I < N; ++I) P[I] ^= K[I & 7];
}

void Release(std::string& S) {
  if (S.capacity() > kKeptCapacity) std::string().swap(S);
  else S.clear();
}

}  // namespace

bool ValidUTF8(std::string_view Payload) {
  auto* P = reinterpret_cast<const unsigned char*>(Payload.data());
  std::size_t N = Payload.size();
  std::size_t I = 0;
  while (I < N) {
    I += AsciiPrefix(P + I, N - I);
    if (I >= N) break;
    std::size_t Valid;
    std::size_t Len = SequenceLength(P + I, N - I, Valid);
    if (Len == 0) return false;
    I += Len;
  }
  return true;
}

bool DecodeText(std::string_view Payload, bool ValidateUTF8, std::string& Text) {
  if (::ValidUTF8(Payload)) {
    Text.assign(Payload);
    return true;
  }
  if (ValidateUTF8) return false;
  // Each maximal malformed subpart becomes one U+FFFD (Unicode section 3.9).
  Text.clear();
  auto* P = reinterpret_cast<const unsigned char*>(Payload.data());
  std::size_t N = Payload.size();
  for (std::size_t I = 0; I < N;) {
    std::size_t Valid;
    std::size_t Len = SequenceLength(P + I, N - I, Valid);
    if (Len > 0) {
      Text.append(Payload.substr(I, Len));
      I += Len;
    } else {
      Text.append("\xEF\xBF\xBD");
      I += std::max<std::size_t>(Valid, 1);
    }
  }
  return true;
}

void TqvrWSMsg::Clear() {
  State = 0;
  OpCode = TOpcode::opNone;
  Fragmented = Continuation = ReadMasked = Compressed = false;
  PayLoad = TPayload::pa7bits;
  PLState = MaskIndex = 0;
  PayLoadLength = FrameLength = 0;
  std::memset(Mask, 0, sizeof Mask);
  Release(ReadBuffer);
  Release(Stream);
}

std::size_t TqvrWSFrameReader::Feed(std::string_view Bytes) {
  std::size_t Used = 0;
  try {
    while (Used < Bytes.size() && !FStopped) {
      Used += DoReadFrame(Bytes.substr(Used));
      if (FWSMSG->State == 0 && FHandler.ReadingStopped()) break;
    }
  } catch (...) {
    FStopped = true;
    throw;
  }
  return Used;
}

std::size_t TqvrWSFrameReader::DoReadFrame(std::string_view Bytes) {
  if (Bytes.empty() || FStopped) return 0;
  TqvrWSMsg& Rec = *FWSMSG;
  auto B = static_cast<std::uint8_t>(Bytes[0]);
  switch (Rec.State) {
    case 0:
      ReadHeaderByte0(B);
      return 1;
    case 1:
      ReadHeaderByte1(B);
      return 1;
    case 2:
      // Extended length, most significant byte first; kept in 64 bits.
      Rec.PayLoadLength = (Rec.PayLoadLength << 8) | B;
      if (Rec.PLState == (Rec.PayLoad == TPayload::pa16bits ? 1 : 7)) LengthKnown();
      else ++Rec.PLState;
      return 1;
    case 3:
      Rec.Mask[Rec.MaskIndex] = B;
      if (Rec.MaskIndex == 3) {
        if (Rec.PayLoadLength != 0) Rec.State = 4;
        else FrameComplete();
      } else {
        ++Rec.MaskIndex;
      }
      return 1;
    default:
      return ReadPayload(Bytes);
  }
}

void TqvrWSFrameReader::ReadHeaderByte0(std::uint8_t B0) {
  FCloseCode = 0;
  FCloseReason.clear();
  bool Negotiated = Extensions && Extensions->ExtensionNegotiated();
  switch (B0 & 0x0F) {
    case 0x0:
      FWSMSG = &FWSMessage;
      // RFC 6455 section 5.4: a continuation needs a message in progress.
      if (FWSMessage.OpCode == TOpcode::opNone) return Fail(ws_errors::kContinuationWithoutMessage, kCloseProtocolError);
      FWSMessage.Continuation = true;
      break;
    case 0x1:
    case 0x2: {
      // RFC 6455 section 5.4: no new data message until the fragmented one has ended,
      // whatever control frames came in between.
      bool Text = (B0 & 0x0F) == 0x1;
      if (FWSMessage.OpCode != TOpcode::opNone)
        return Fail(Text ? ws_errors::kTextInsideMessage : ws_errors::kBinaryInsideMessage, kCloseProtocolError);
      FWSMSG = &FWSMessage;
      FWSMessage.OpCode = Text ? TOpcode::opText : TOpcode::opBinary;
      FWSMessage.Continuation = false;
      break;
    }
    case 0x8:
    case 0x9:
    case 0xA:
      FWSMSG = &FWSControlCode;
      FWSControlCode.OpCode = (B0 & 0x0F) == 0x8 ? TOpcode::opClose
                              : (B0 & 0x0F) == 0x9 ? TOpcode::opPing
                                                   : TOpcode::opPong;
      FWSControlCode.Continuation = false;
      break;
    default:
      // RFC 6455 section 5.2: opcodes 0x3-0x7 and 0xB-0xF are reserved.
      return Fail(ws_errors::kInvalidOpcode, kCloseProtocolError);
  }
  TqvrWSMsg& Rec = *FWSMSG;
  bool Control = IsControlOpcode(Rec.OpCode);
  Rec.Fragmented = (B0 & 0x80) == 0;
  // RFC 6455 section 5.2: RSV bits only with an extension that defines them.
  if (!Rec.Continuation && (B0 & 0x70) != 0 && !Negotiated)
    return Fail(ws_errors::kRsvWithoutExtension, kCloseProtocolError);
  // The first frame of a data message decides whether the message is compressed.
  if (!Rec.Continuation && !Control) {
    Rec.Compressed = false;
    if (Negotiated) {
      Extensions->DecodeHeader(B0);
      Rec.Compressed = Extensions->MessageCompressed();
    }
  }
  // RFC 6455 section 5.5: control frames are never fragmented.
  if (Rec.Fragmented && Control) return Fail(ws_errors::kFragmentedControl, kCloseProtocolError);
  Rec.State = 1;
}

void TqvrWSFrameReader::ReadHeaderByte1(std::uint8_t B1) {
  TqvrWSMsg& Rec = *FWSMSG;
  Rec.ReadMasked = true;
  // RFC 6455 section 5.1: a client masks every frame.
  if ((B1 & 0x80) == 0) {
    if (RequireMask) return Fail(ws_errors::kNotMasked, kCloseProtocolError);
    Rec.ReadMasked = false;
  }
  Rec.MaskIndex = 0;
  Rec.PLState = 0;
  Rec.PayLoadLength = B1 & 0x7F;
  if (Rec.PayLoadLength <= 125) {
    Rec.PayLoad = TPayload::pa7bits;
    return LengthKnown();
  }
  Rec.PayLoad = Rec.PayLoadLength == 126 ? TPayload::pa16bits : TPayload::pa64bits;
  Rec.PayLoadLength = 0;
  // RFC 6455 section 5.5: control payloads are 125 bytes at most.
  if (IsControlOpcode(Rec.OpCode)) return Fail(ws_errors::kControlTooLong, kCloseProtocolError);
  Rec.State = 2;
}

void TqvrWSFrameReader::LengthKnown() {
  TqvrWSMsg& Rec = *FWSMSG;
  Rec.FrameLength = Rec.PayLoadLength;
  // The length is kept in 64 bits; a frame of 2^31 bytes or more is refused rather
  // than read with a truncated length.
  if (Rec.FrameLength > kMaxFrameLength) return Fail(ws_errors::kFrameTooBig, kCloseMessageTooBig);
  if (!IsControlOpcode(Rec.OpCode)) {
    std::uint64_t Held = Rec.Compressed ? 0 : Rec.Stream.size();
    if (Held + Rec.FrameLength > MaxMessageSize) return Fail(ws_errors::kMessageTooBig, kCloseMessageTooBig);
  }
  if (Rec.ReadMasked) Rec.State = 3;
  else if (Rec.FrameLength == 0) FrameComplete();
  else Rec.State = 4;
}

std::size_t TqvrWSFrameReader::ReadPayload(std::string_view Bytes) {
  TqvrWSMsg& Rec = *FWSMSG;
  std::size_t N = static_cast<std::size_t>(
      std::min<std::uint64_t>({Rec.PayLoadLength, static_cast<std::uint64_t>(std::max<std::size_t>(ReadBufferSize, 1)),
                               static_cast<std::uint64_t>(Bytes.size())}));
  std::string& Target = Rec.Compressed && !IsControlOpcode(Rec.OpCode) ? Rec.ReadBuffer : Rec.Stream;
  std::size_t Old = Target.size();
  Target.append(Bytes.data(), N);
  if (Rec.ReadMasked)
    Unmask(reinterpret_cast<unsigned char*>(Target.data() + Old), N, Rec.Mask,
           static_cast<std::size_t>((Rec.FrameLength - Rec.PayLoadLength) & 3));
  Rec.PayLoadLength -= N;
  if (Rec.PayLoadLength == 0) FrameComplete();
  return N;
}

void TqvrWSFrameReader::FrameComplete() {
  TqvrWSMsg& Rec = *FWSMSG;
  Rec.PayLoadLength = 0;
  if (Rec.OpCode == TOpcode::opClose) return ProcessClose();
  if (Rec.Compressed && !IsControlOpcode(Rec.OpCode)) {
    std::size_t Bound = MaxMessageSize;
    try {
      Extensions->ReadPiece(Rec.ReadBuffer, !Rec.Fragmented, Rec.Stream, Bound);
    } catch (const TqvrWSException& E) {
      Rec.ReadBuffer.clear();
      if (E.CloseCode() != 0) return Stop(E.what(), E.CloseCode());
      FStopped = true;
      throw;  // "Error Deflating Frame." takes the error path
    }
    Rec.ReadBuffer.clear();
  }
  DoMessageComplete();
}

void TqvrWSFrameReader::ProcessClose() {
  // RFC 6455 section 5.5.1: an optional two-byte code, then an optional UTF-8 reason.
  const std::string& Payload = FWSControlCode.Stream;
  if (Payload.size() == 1) return Fail(ws_errors::kCloseLength, kCloseProtocolError);
  if (Payload.size() >= 2) {
    FCloseCode = (static_cast<unsigned char>(Payload[0]) << 8) | static_cast<unsigned char>(Payload[1]);
    if (Payload.size() == 2 && !CloseCodeAccepted(FCloseCode))
      return Fail(ws_errors::kInvalidCloseCode, kCloseProtocolError);
    if (Payload.size() > 2 && !DecodeText(std::string_view(Payload).substr(2), ValidateUTF8, FCloseReason))
      return Fail(ws_errors::kInvalidUtf8, kCloseInvalidPayload);
  }
  FWSControlCode.Clear();
  Stop("", kCloseNormal);
}

void TqvrWSFrameReader::DoMessageComplete() {
  TqvrWSMsg& Rec = *FWSMSG;
  if (IsControlOpcode(Rec.OpCode)) return DoDeliverMessage();
  switch (FragmentedMessages) {
    case TwsFragmentedMessages::frgOnlyBuffer:
      if (Rec.Fragmented) {
        Rec.State = 0;  // the next frame continues the message
        Rec.PLState = 0;
      } else {
        DoDeliverMessage();
      }
      break;
    case TwsFragmentedMessages::frgOnlyFragmented:
      DoDeliverFragment();
      break;
    case TwsFragmentedMessages::frgAll:
      DoDeliverFragment();
      if (!Rec.Fragmented) DoDeliverMessage();
      break;
  }
}

void TqvrWSFrameReader::DoDeliverFragment() {
  TqvrWSMsg& Rec = *FWSMSG;
  Rec.State = 0;
  Rec.PLState = 0;
  FHandler.DoReceiveFragment(Rec.Stream, Rec.OpCode, Rec.Fragmented);
  if (FragmentedMessages == TwsFragmentedMessages::frgOnlyFragmented) {
    // Each fragment carries its own frame; the final one ends the message.
    if (Rec.Fragmented) Rec.Stream.clear();
    else Rec.Clear();
  }
}

void TqvrWSFrameReader::DoDeliverMessage() {
  TqvrWSMsg& Rec = *FWSMSG;
  switch (Rec.OpCode) {
    case TOpcode::opText:
      if (::ValidUTF8(Rec.Stream)) {
        FText.swap(Rec.Stream);  // no copy for the common case
      } else if (!DecodeText(Rec.Stream, ValidateUTF8, FText)) {
        return Fail(ws_errors::kInvalidUtf8, kCloseInvalidPayload);
      }
      Rec.Clear();
      FHandler.DoReceiveText(FText);
      Release(FText);
      break;
    case TOpcode::opBinary:
      FHandler.DoReceiveBinary(Rec.Stream);
      Rec.Clear();
      break;
    case TOpcode::opPing:
      FHandler.DoReceivePing(Rec.Stream);
      Rec.Clear();
      break;
    case TOpcode::opPong:
      FHandler.DoReceivePong(Rec.Stream);
      Rec.Clear();
      break;
    case TOpcode::opClose:
      ProcessClose();
      break;
    case TOpcode::opContinuation:
    case TOpcode::opNone:
      Rec.Clear();
      break;
  }
}

void TqvrWSFrameReader::Fail(const char* Message, int Code) { Stop(Message, Code); }

void TqvrWSFrameReader::Stop(const std::string& Message, int Code) {
  FStopped = true;
  FHandler.DoDisconnect(Message, Code);
}
