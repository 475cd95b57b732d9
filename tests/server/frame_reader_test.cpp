/*
 * Tests TqvrWSFrameReader against hand-built client frames: masking, fragmentation modes, control
 * frames, close codes, UTF-8 checks and size limits. Most cases go through RunCase, which builds a
 * fresh reader with the case's TSettings for every split plan. It feeds the input cut into pieces,
 * then compares the recorder's events and the close code and reason the reader kept. The remaining
 * tests drive DoReadFrame step by step, or use recorders that override hooks to show when reading
 * stops.
 */
#include "server/frame_reader.h"

#include <gtest/gtest.h>

#include <functional>

#include "server/close_codes.h"
#include "server/ws_exception.h"
#include "tests/server/frame_test_support.h"

namespace {

using frame_test::ClientFrame;
using frame_test::FeedCut;
using frame_test::SplitPlans;
using frame_test::TRecorder;
using TEvents = std::vector<std::string>;

std::string CloseFrame(int Code, std::string_view Reason = "") {
  // The close code goes first as two big-endian bytes, then the reason; for example, 4000 gives
  // 0x0F 0xA0 before "bye".
  std::string P{static_cast<char>(Code >> 8), static_cast<char>(Code & 0xFF)};
  P += Reason;
  return ClientFrame(0x88, P);
}

// By default a mask is required, UTF-8 is not checked, whole messages are buffered and payloads
// are read in 16384-byte pieces.
struct TSettings {
  bool RequireMask = true;
  bool ValidateUTF8 = false;
  TwsFragmentedMessages Fragmented = TwsFragmentedMessages::frgOnlyBuffer;
  std::size_t ReadBufferSize = 16384;
  std::size_t MaxMessageSize = kDefaultMaxMessageSize;
};

struct TCase {
  const char* Name;
  std::string Input;
  TEvents Expected;
  TSettings Settings = {};
  // These are the close code and reason the reader keeps from the peer's close frame, or 0 and
  // empty when no close frame arrives.
  int CloseCode = 0;
  std::string CloseReason = "";
};

// Feeds a case every way it can arrive; all must give the expected outcome.
void RunCase(const TCase& C) {
  SCOPED_TRACE(C.Name);
  for (const auto& Plan : SplitPlans(C.Input.size())) {
    // The trace counts pieces as cut points plus one, so a plan with no cuts feeds the whole input
    // at once.
    SCOPED_TRACE("pieces: " + std::to_string(Plan.size() + 1));
    TRecorder R;
    TqvrWSFrameReader Reader(R);
    Reader.RequireMask = C.Settings.RequireMask;
    Reader.ValidateUTF8 = C.Settings.ValidateUTF8;
    Reader.FragmentedMessages = C.Settings.Fragmented;
    Reader.ReadBufferSize = C.Settings.ReadBufferSize;
    Reader.MaxMessageSize = C.Settings.MaxMessageSize;
    FeedCut(Reader, C.Input, Plan);
    EXPECT_EQ(R.Events, C.Expected);
    EXPECT_EQ(Reader.CloseCode(), C.CloseCode);
    EXPECT_EQ(Reader.CloseReason(), C.CloseReason);
  }
}

// Hel and lo together make "Hello" as a two-frame text message.
const std::string kHel = ClientFrame(0x01, "Hel");  // text, FIN clear
const std::string kLo = ClientFrame(0x80, "lo");    // continuation with FIN

TEST(FrameReader, RfcMaskedAndUnmaskedHello) {
  // RFC 6455 section 5.7, byte for byte.
  std::string Masked("\x81\x85\x37\xfa\x21\x3d\x7f\x9f\x4d\x51\x58", 11);
  std::string Unmasked("\x81\x05\x48\x65\x6c\x6c\x6f", 7);
  // ClientFrame must reproduce this masked sample exactly, so it masks with the same key the
  // sample uses.
  ASSERT_EQ(ClientFrame(0x81, "Hello"), Masked);
  TSettings Lenient;
  Lenient.RequireMask = false;
  // With RequireMask off, unmasked frames are read, including an empty close, which is answered
  // with 1000.
  TCase Cases[] = {
      {"masked", Masked, {"text:Hello"}},
      {"unmasked refused", Unmasked, {"disconnect:1002:Message is not masked"}},
      {"unmasked allowed", Unmasked, {"text:Hello"}, Lenient},
      {"unmasked empty close allowed", std::string("\x88\x00", 2), {"disconnect:1000:"}, Lenient},
  };
  for (const TCase& C : Cases) RunCase(C);
}

TEST(FrameReader, FragmentedMessagesInEachMode) {
  TSettings OnlyFragmented, All;
  OnlyFragmented.Fragmented = TwsFragmentedMessages::frgOnlyFragmented;
  All.Fragmented = TwsFragmentedMessages::frgAll;
  std::string Ping = ClientFrame(0x89, "x");
  // In frgAll mode each fragment is reported with the data so far, "Hel" and then "Hello" on the
  // last, and the whole message is reported again as text. A ping between fragments is reported at
  // once and does not end the message.
  TCase Cases[] = {
      {"buffer", kHel + kLo, {"text:Hello"}},
      {"only fragmented", kHel + kLo, {"fragment:opText:more:Hel", "fragment:opText:last:lo"}, OnlyFragmented},
      {"all", kHel + kLo, {"fragment:opText:more:Hel", "fragment:opText:last:Hello", "text:Hello"}, All},
      {"ping between fragments", kHel + Ping + kLo, {"ping:x", "text:Hello"}},
      {"ping between fragments, all", kHel + Ping + kLo,
       {"fragment:opText:more:Hel", "ping:x", "fragment:opText:last:Hello", "text:Hello"}, All},
      {"binary in three", ClientFrame(0x02, "a") + ClientFrame(0x00, "b") + ClientFrame(0x80, "c"), {"binary:abc"}},
      {"two messages back to back", kHel + kLo + ClientFrame(0x82, "z"), {"text:Hello", "binary:z"}},
      // After the last fragment the message is over in every mode.
      {"continuation after the end, only fragmented", kHel + kLo + kLo,
       {"fragment:opText:more:Hel", "fragment:opText:last:lo",
        "disconnect:1002:Unfragmented message after continuation frame with FIN"},
       OnlyFragmented},
      {"empty final continuation", kHel + ClientFrame(0x80, ""), {"text:Hel"}},
  };
  for (const TCase& C : Cases) RunCase(C);
}

TEST(FrameReader, ControlFramesAndProtocolErrors) {
  std::string Bytes126(126, 'p');
  // Opcodes 3, 7, B and F are refused, and RSV bits need a negotiated extension. Control frames
  // need FIN and at most 125 bytes of payload in the 7-bit length form, while data frames accept
  // longer length forms than they need. After a failure nothing more is read.
  TCase Cases[] = {
      {"empty ping", ClientFrame(0x89, ""), {"ping:"}},
      {"pong", ClientFrame(0x8A, "abc"), {"pong:abc"}},
      {"empty text", ClientFrame(0x81, ""), {"text:"}},
      {"continuation without message", kLo, {"disconnect:1002:Unfragmented message after continuation frame with FIN"}},
      {"text inside message", kHel + ClientFrame(0x81, "x"),
       {"disconnect:1002:OpCode error, received opText after Continuation not finished"}},
      {"binary inside message", kHel + ClientFrame(0x82, "x"),
       {"disconnect:1002:OpCode error, received opBinary after Continuation not finished"}},
      // A control frame in between does not end the fragmented message.
      {"text inside message after a ping", kHel + ClientFrame(0x89, "") + ClientFrame(0x81, "x"),
       {"ping:", "disconnect:1002:OpCode error, received opText after Continuation not finished"}},
      {"opcode 3", ClientFrame(0x83, ""), {"disconnect:1002:Invalid Control OptCode"}},
      {"opcode 7", ClientFrame(0x87, ""), {"disconnect:1002:Invalid Control OptCode"}},
      {"opcode B", ClientFrame(0x8B, ""), {"disconnect:1002:Invalid Control OptCode"}},
      {"opcode F", ClientFrame(0x8F, ""), {"disconnect:1002:Invalid Control OptCode"}},
      {"rsv1 without extension", ClientFrame(0xC1, "x"),
       {"disconnect:1002:Invalid value of RSV while no Extension Negotiated"}},
      {"rsv3 on ping", ClientFrame(0x99, ""), {"disconnect:1002:Invalid value of RSV while no Extension Negotiated"}},
      {"ping without fin", ClientFrame(0x09, ""), {"disconnect:1002:Control Message must not be fragmented"}},
      {"ping of 126 bytes", ClientFrame(0x89, Bytes126),
       {"disconnect:1002:Control frames are only allowed to have payload up to and including 125 octets"}},
      {"ping of 5 in 16-bit form", ClientFrame(0x89, "abcde", true, 16),
       {"disconnect:1002:Control frames are only allowed to have payload up to and including 125 octets"}},
      {"non-minimal data lengths accepted", ClientFrame(0x81, "ab", true, 64) + ClientFrame(0x81, "c", true, 16),
       {"text:ab", "text:c"}},
      {"nothing read after a failure", ClientFrame(0x83, "") + ClientFrame(0x81, "x"),
       {"disconnect:1002:Invalid Control OptCode"}},
  };
  for (const TCase& C : Cases) RunCase(C);
}

TEST(FrameReader, ClosePayloadsAndCodes) {
  // A one-byte payload cannot hold a code and is refused with 1002, while a code with a reason
  // keeps both in CloseCode and CloseReason.
  std::vector<TCase> Cases = {
      {"empty", ClientFrame(0x88, ""), {"disconnect:1000:"}},
      {"one byte", ClientFrame(0x88, "\x03"), {"disconnect:1002:Invalid Payload length for close code"}},
      {"4000 with reason", CloseFrame(4000, "bye"), {"disconnect:1000:"}, {}, 4000, "bye"},
      {"nothing read after a close", CloseFrame(1000) + ClientFrame(0x81, "x"), {"disconnect:1000:"}, {}, 1000},
  };
  // Each code's outcome; the peer's code is kept, the answer is always 1000.
  struct {
    int Code;
    bool Accepted;
  } Codes[] = {{0, false},    {999, false},  {1000, true},  {1001, true},  {1003, true},  {1004, false},
               {1005, false}, {1006, false}, {1007, true},  {1011, true},  {1012, false}, {2999, false},
               {3000, true},  {4999, true},  {5000, false}, {65535, false}};
  // 1004, 1005, 1006 and 1012 are refused although they lie inside the range 1000 to 2999, and
  // 3000 and 4999 are accepted at both ends of their range.
  for (const auto& K : Codes)
    Cases.push_back({"code", CloseFrame(K.Code),
                     {K.Accepted ? "disconnect:1000:" : "disconnect:1002:Invalid close code"}, {}, K.Code});
  TSettings Strict;
  Strict.ValidateUTF8 = true;
  Cases.push_back(
      {"reason not UTF-8", CloseFrame(1000, "\xC0\x80"), {"disconnect:1007:Invalid UTF8 message"}, Strict, 1000});
  for (const TCase& C : Cases) {
    // Many cases share the name "code", so the code is traced as well.
    SCOPED_TRACE(C.CloseCode);
    RunCase(C);
  }
}

TEST(FrameReader, TextValidation) {
  TSettings Strict;
  Strict.ValidateUTF8 = true;
  std::string Euro = "\xE2\x82\xAC";
  // Validation covers the whole reassembled message, not each fragment, so a code point split
  // across two fragments passes. Without validation, each of the two overlong bytes becomes its
  // own replacement character.
  TCase Cases[] = {
      {"overlong refused", ClientFrame(0x81, "\xC0\x80"), {"disconnect:1007:Invalid UTF8 message"}, Strict},
      {"overlong replaced when not validating", ClientFrame(0x81, "\xC0\x80"),
       {"text:\xEF\xBF\xBD\xEF\xBF\xBD"}},
      {"lone F4 at the end refused", ClientFrame(0x81, "a\xF4"), {"disconnect:1007:Invalid UTF8 message"}, Strict},
      // A code point split across two fragments is whole in the message.
      {"split code point", ClientFrame(0x01, "x" + Euro.substr(0, 1)) + ClientFrame(0x80, Euro.substr(1)),
       {"text:x" + Euro}, Strict},
      {"binary is never checked", ClientFrame(0x82, "\xC0\x80"), {"binary:\xC0\x80"}, Strict},
  };
  for (const TCase& C : Cases) RunCase(C);
}

TEST(FrameReader, Utf8TableOfTheUnicodeStandard) {
  struct {
    const char* Bytes;
    bool Valid;
  } Cases[] = {{"", true},
               {"abc", true},
               {"\xC2\x80", true},
               {"\xC1\xBF", false},
               {"\xDF\xBF", true},
               {"\xE0\xA0\x80", true},
               {"\xE0\x9F\xBF", false},
               {"\xED\x9F\xBF", true},
               {"\xED\xA0\x80", false},  // surrogate
               {"\xEF\xBF\xBF", true},
               {"\xF0\x90\x80\x80", true},
               {"\xF0\x8F\xBF\xBF", false},
               {"\xF4\x8F\xBF\xBF", true},
               {"\xF4\x90\x80\x80", false},  // above U+10FFFF
               {"\xF5\x80\x80\x80", false},
               {"\x80", false},
               {"\xE2\x82", false},  // cut off
               {"0123456789abcdef\xE2\x82\xAC", true}};
  // ValidUTF8 refuses overlong forms, surrogates, values above U+10FFFF, stray continuation bytes
  // and cut-off sequences.
  for (const auto& C : Cases) {
    SCOPED_TRACE(C.Bytes);
    EXPECT_EQ(ValidUTF8(C.Bytes), C.Valid);
  }
  std::string Text;
  // DecodeText returns false only when asked to validate; otherwise it puts one replacement
  // character for the cut-off sequence and goes on.
  EXPECT_TRUE(DecodeText("a\xE2\x82z", false, Text));
  EXPECT_EQ(Text, "a\xEF\xBF\xBDz");  // one replacement for the cut-off sequence
  EXPECT_FALSE(DecodeText("a\xE2\x82z", true, Text));
}

TEST(FrameReader, OversizedFramesAndMessagesAreRefusedWith1009) {
  // Builds a masked binary header in the 64-bit length form: the second byte sets the mask bit and
  // length code 127, followed by eight big-endian length bytes and a four-byte key, with no
  // payload.
  auto Header64 = [](std::uint64_t Length) {
    std::string F("\x82\xFF", 2);
    for (int S = 56; S >= 0; S -= 8) F.push_back(static_cast<char>(Length >> S));
    return F + "\x37\xfa\x21\x3d";
  };
  TSettings Small;
  Small.MaxMessageSize = 10;
  const std::string TooBigFrame = "disconnect:1009:" + std::string(ws_errors::kFrameTooBig);
  const std::string TooBigMessage = "disconnect:1009:Message too big";
  // 2^31-1 gets past the per-frame check and is refused by the message limit instead, so the frame
  // limit lies between 2^31-1 and 2^31. Pings are not counted, so 6 + 4 = 10 data bytes meet the
  // bound of 10 exactly, although 7 ping bytes arrive in between.
  TCase Cases[] = {
      {"2^31", Header64(0x80000000ull), {TooBigFrame}},
      // Its low 32 bits are 0: a truncated length would read an empty frame.
      {"2^32", Header64(0x100000000ull), {TooBigFrame}},
      {"2^63", Header64(0x8000000000000000ull), {TooBigFrame}},
      {"2^31-1 passes the frame check", Header64(0x7FFFFFFFull), {TooBigMessage}},
      {"frame at the bound", ClientFrame(0x82, std::string(10, 'a')), {"binary:aaaaaaaaaa"}, Small},
      {"frame past the bound", ClientFrame(0x82, std::string(11, 'a')), {TooBigMessage}, Small},
      {"fragments past the bound", ClientFrame(0x01, "123456") + ClientFrame(0x80, "12345"), {TooBigMessage}, Small},
      {"control frames are not counted", ClientFrame(0x01, "123456") + ClientFrame(0x89, "1234567") +
                                             ClientFrame(0x80, "1234"),
       {"ping:1234567", "text:1234561234"}, Small},
  };
  for (const TCase& C : Cases) RunCase(C);
}

TEST(FrameReader, LargePayloadIsReadInPiecesAndUnmaskedAcrossThem) {
  std::string Payload(20000, '\0');
  for (std::size_t I = 0; I < Payload.size(); ++I) Payload[I] = static_cast<char>('a' + I % 26);
  std::string Frame = ClientFrame(0x82, Payload);
  TRecorder R;
  TqvrWSFrameReader Reader(R);
  std::string_view Rest(Frame);
  std::vector<std::size_t> Steps;
  while (!Rest.empty()) {
    // Each DoReadFrame call takes one step and returns the bytes it consumed. Header, length and
    // key bytes go one at a time, then the payload in ReadBufferSize pieces: 16384, then 20000 -
    // 16384 = 3616.
    std::size_t N = Reader.DoReadFrame(Rest);
    ASSERT_GT(N, 0u);
    Steps.push_back(N);
    Rest.remove_prefix(N);
  }
  // Two header bytes, two extended-length bytes, four key bytes, then two pieces.
  std::vector<std::size_t> Expected{1, 1, 1, 1, 1, 1, 1, 1, 16384, 3616};
  EXPECT_EQ(Steps, Expected);
  ASSERT_EQ(R.Events.size(), 1u);
  EXPECT_TRUE(R.Events[0] == "binary:" + Payload);

  // Pieces whose size is not a multiple of the key length, fed in odd chunks.
  TSettings Odd;
  Odd.ReadBufferSize = 1001;
  TqvrWSFrameReader Reader2(R);
  R.Events.clear();
  // A piece size of 1001 is not a multiple of four, so the position in the mask key must carry
  // from one piece to the next.
  Reader2.ReadBufferSize = 1001;
  FeedCut(Reader2, Frame, {3, 10, 777, 5000, 5001, 12345});
  ASSERT_EQ(R.Events.size(), 1u);
  EXPECT_TRUE(R.Events[0] == "binary:" + Payload);
}

// A handler that throws from a hook stops the reader: nothing more is read.
TEST(FrameReader, HandlerExceptionStopsReading) {
  struct TThrowing : TRecorder {
    // Records "a" and then throws, so the second frame's "b" must never be delivered.
    void DoReceiveText(const std::string& Text) override {
      TRecorder::DoReceiveText(Text);
      throw TqvrWSException("boom");
    }
  } R;
  TqvrWSFrameReader Reader(R);
  std::string Input = ClientFrame(0x81, "a") + ClientFrame(0x81, "b");
  EXPECT_THROW(Reader.Feed(Input), TqvrWSException);
  EXPECT_TRUE(Reader.Stopped());
  // Once stopped, the reader consumes nothing from a later Feed.
  EXPECT_EQ(Reader.Feed(Input), 0u);
  EXPECT_EQ(R.Events, TEvents{"text:a"});
}

// The connection may stop reading between frames (for instance after Close).
TEST(FrameReader, ReadingStoppedEndsFeedBetweenFrames) {
  struct TStopping : TRecorder {
    // ReadingStopped turns true once any event has been recorded, so Feed ends after the first
    // frame and returns only its length.
    bool ReadingStopped() const override { return !Events.empty(); }
  } R;
  TqvrWSFrameReader Reader(R);
  std::string First = ClientFrame(0x81, "a");
  std::string Input = First + ClientFrame(0x81, "b");
  EXPECT_EQ(Reader.Feed(Input), First.size());
  EXPECT_EQ(R.Events, TEvents{"text:a"});
}

}  // namespace
