/*
 * Checks the writer's bytes against hand-built frames: how long lengths are encoded, how text and
 * binary payloads are split per streaming mode and piece size, control frames, and the Hixie-76
 * dialect. The last test feeds masked output to the reader under every split plan. The writer's
 * Specification and Masked fields change what every later call returns, so each test sets them
 * before writing.
 */
#include "server/frame_writer.h"

#include <gtest/gtest.h>

#include "tests/server/frame_test_support.h"

namespace {

using frame_test::TRecorder;
using TEvents = std::vector<std::string>;

// Builds a string from int byte values, so entries above 0x7F become chars without escape
// sequences.
std::string Bytes(std::initializer_list<int> List) {
  std::string S;
  for (int B : List) S.push_back(static_cast<char>(B));
  return S;
}

TEST(FrameWriter, HeaderLengthForms) {
  struct {
    std::uint64_t Length;
    std::string Header;
  } Cases[] = {
      {0, Bytes({0x82, 0x00})},
      {125, Bytes({0x82, 0x7D})},
      {126, Bytes({0x82, 0x7E, 0x00, 0x7E})},
      {65535, Bytes({0x82, 0x7E, 0xFF, 0xFF})},
      {65536, Bytes({0x82, 0x7F, 0, 0, 0, 0, 0, 0x01, 0x00, 0x00})},
      {70000, Bytes({0x82, 0x7F, 0, 0, 0, 0, 0, 0x01, 0x11, 0x70})},
  };
  // 0x82 is FIN plus the binary opcode. Lengths up to 125 sit in the second byte. Lengths
  // 126..65535 take marker 0x7E and two big-endian bytes, and larger ones take 0x7F and eight
  // bytes. So 70000 = 0x011170 ends in 0x01 0x11 0x70.
  for (const auto& C : Cases) {
    SCOPED_TRACE(C.Length);
    EXPECT_EQ(TqvrWSFrameWriter::Header(TOpcode::opBinary, true, C.Length), C.Header);
  }
  const std::uint8_t Key[4] = {1, 2, 3, 4};
  // The expected first byte 0x41 is the text opcode with RSV1 (0x40) and no FIN. The length byte
  // 0x85 is the mask bit 0x80 plus length 5, and the four key bytes follow it.
  EXPECT_EQ(TqvrWSFrameWriter::Header(TOpcode::opText, false, 5, true, Key), Bytes({0x41, 0x85, 1, 2, 3, 4}));
  EXPECT_EQ(TqvrWSFrameWriter::Header(TOpcode::opPong, true, 0), Bytes({0x8A, 0x00}));
}

TEST(FrameWriter, TextWritesByStreamingMode) {
  TqvrWSFrameWriter W;
  struct {
    const char* Name;
    std::string Text;
    std::size_t Size;
    TwsStreaming Streaming;
    std::string Expected;
  } Cases[] = {
      {"whole", "abc", 0, TwsStreaming::stmNone, Bytes({0x81, 3}) + "abc"},
      {"fits its size", "abcd", 4, TwsStreaming::stmNone, Bytes({0x81, 4}) + "abcd"},
      {"cut in fours", "abcdefghij", 4, TwsStreaming::stmNone,
       Bytes({0x01, 4}) + "abcd" + Bytes({0x00, 4}) + "efgh" + Bytes({0x80, 2}) + "ij"},
      {"first", "ab", 0, TwsStreaming::stmFirst, Bytes({0x01, 2}) + "ab"},
      {"continue", "ab", 0, TwsStreaming::stmContinue, Bytes({0x00, 2}) + "ab"},
      {"last", "ab", 0, TwsStreaming::stmLast, Bytes({0x80, 2}) + "ab"},
      {"continue and last, fits", "ab", 2, TwsStreaming::stmContinueAndLast, Bytes({0x80, 2}) + "ab"},
      {"continue and last, cut", "abcde", 2, TwsStreaming::stmContinueAndLast,
       Bytes({0x00, 2}) + "ab" + Bytes({0x00, 2}) + "cd" + Bytes({0x80, 1}) + "e"},
      // "Fits" counts UTF-16 code units; the pieces are cut in bytes.
      {"two euro signs fit 2", "\xE2\x82\xAC\xE2\x82\xAC", 2, TwsStreaming::stmNone,
       Bytes({0x81, 6}) + "\xE2\x82\xAC\xE2\x82\xAC"},
      {"an emoji needs 2 units", "\xF0\x9F\x98\x80", 1, TwsStreaming::stmNone,
       Bytes({0x01, 1, 0xF0, 0x00, 1, 0x9F, 0x00, 1, 0x98, 0x80, 1, 0x80})},
  };
  // In the cut cases the first piece carries the opcode without FIN (0x01), middle pieces are
  // continuations (0x00), and the last is a continuation with FIN (0x80). For example,
  // "abcdefghij" in fours gives pieces of 4, 4 and 2 bytes.
  for (const auto& C : Cases) {
    SCOPED_TRACE(C.Name);
    EXPECT_EQ(W.WriteText(C.Text, C.Size, C.Streaming), C.Expected);
  }
}

TEST(FrameWriter, StreamWritesByStreamingMode) {
  TqvrWSFrameWriter W;
  std::string Data("\x00\x01\x02\x03\x04", 5);
  EXPECT_EQ(W.WriteStream(Data, 0, TwsStreaming::stmNone), Bytes({0x82, 5}) + Data);
  EXPECT_EQ(W.WriteStream(Data, 5, TwsStreaming::stmNone), Bytes({0x82, 5}) + Data);
  // Size 2 on five bytes gives pieces of 2, 2 and 1 with first bytes 0x02, 0x00 and 0x80. Size 0,
  // or a size equal to the length, writes one whole frame.
  EXPECT_EQ(W.WriteStream(Data, 2, TwsStreaming::stmNone),
            Bytes({0x02, 2, 0, 1, 0x00, 2, 2, 3, 0x80, 1, 4}));
  EXPECT_EQ(W.WriteStream(Data, 0, TwsStreaming::stmFirst), Bytes({0x02, 5}) + Data);
  EXPECT_EQ(W.WriteStream(Data, 0, TwsStreaming::stmContinue), Bytes({0x00, 5}) + Data);
  EXPECT_EQ(W.WriteStream(Data, 0, TwsStreaming::stmLast), Bytes({0x80, 5}) + Data);
  // In ContinueAndLast mode even the first piece is a continuation (0x00), so no piece carries the
  // binary opcode.
  EXPECT_EQ(W.WriteStream(Data, 3, TwsStreaming::stmContinueAndLast), Bytes({0x00, 3, 0, 1, 2, 0x80, 2, 3, 4}));
  EXPECT_EQ(W.WriteStream("", 0, TwsStreaming::stmNone), Bytes({0x82, 0}));
}

TEST(FrameWriter, ControlAndClosingFrames) {
  TqvrWSFrameWriter W;
  // The close payload is the code in big-endian order: 1000 = 0x03E8 and 4000 = 0x0FA0.
  EXPECT_EQ(W.CloseFrame(1000), Bytes({0x88, 2, 0x03, 0xE8}));
  EXPECT_EQ(W.CloseFrame(4000), Bytes({0x88, 2, 0x0F, 0xA0}));
  EXPECT_EQ(W.PingFrame(""), Bytes({0x89, 0}));
  EXPECT_EQ(W.PongFrame("x"), Bytes({0x8A, 1, 'x'}));
}

TEST(FrameWriter, Hixie76Frames) {
  TqvrWSFrameWriter W;
  W.Specification = TwsSpecification::spHixie76;
  // Under Hixie-76 a text message is one 0x00 ... 0xFF frame whatever the size and streaming mode.
  // Binary and close writes yield no bytes, and the closing handshake comes from the separate
  // static call.
  EXPECT_EQ(W.WriteText("hi", 1, TwsStreaming::stmFirst), Bytes({0x00, 'h', 'i', 0xFF}));
  EXPECT_EQ(W.WriteStream("hi", 0, TwsStreaming::stmNone), "");
  EXPECT_EQ(W.CloseFrame(1000), "");
  EXPECT_EQ(TqvrWSFrameWriter::Hixie76CloseFrame(), Bytes({0xFF, 0x00}));
}

// What a masking writer produces, the reader takes back whole, however it is cut.
TEST(FrameWriter, MaskedOutputReadsBack) {
  TqvrWSFrameWriter W;
  W.Masked = true;
  std::string Long(70000, 'q');
  std::string Wire = W.WriteText("abcdefghij", 3, TwsStreaming::stmNone) + W.WriteStream(Long, 0, TwsStreaming::stmNone) +
                     W.PingFrame("p") + W.WriteText("x", 0, TwsStreaming::stmFirst) +
                     W.WriteText("y", 0, TwsStreaming::stmLast) + W.CloseFrame(4000);
  // Wire[1] is the first frame's length byte, and its 0x80 bit shows that masking is on.
  EXPECT_EQ(static_cast<unsigned char>(Wire[1]) & 0x80, 0x80);
  // SplitPlans(200) cuts only within the first 200 bytes, so the rest of the 70000-byte binary
  // frame arrives in FeedCut's final push.
  for (const auto& Plan : frame_test::SplitPlans(200)) {
    TRecorder R;
    TqvrWSFrameReader Reader(R);
    frame_test::FeedCut(Reader, Wire, Plan);
    // The three-piece text and the First/Last pair each come back as one text event. The handler
    // sees a disconnect with code 1000 and no message, while CloseCode reports the 4000 that the
    // close frame carried.
    EXPECT_EQ(R.Events, (TEvents{"text:abcdefghij", "binary:" + Long, "ping:p", "text:xy", "disconnect:1000:"}));
    EXPECT_EQ(Reader.CloseCode(), 4000);
  }
}

}  // namespace
