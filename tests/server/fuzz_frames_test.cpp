// Replayed fuzzing with a fixed seed: thousands of random and mutated inputs, each
// fed in one burst and in random chunk sizes. The readers must agree with themselves
// whatever the segmentation, and never fail other than through their error paths.
#include <gtest/gtest.h>

#include <random>

#include "server/extensions.h"
#include "server/handshake.h"
#include "server/hixie76_reader.h"
#include "server/ws_exception.h"
#include "tests/server/frame_test_support.h"

namespace {

using frame_test::TRecorder;
using TEvents = std::vector<std::string>;

// Wraps a fixed-seed Mersenne Twister, so every run draws the same inputs. All helpers draw from
// this one generator, so changing the order of calls shifts every later round.
class TFuzz {
public:
  explicit TFuzz(unsigned Seed) : FRandom(Seed) {}
  // Returns 0 for N == 0 instead of taking a remainder by zero, so callers can pass empty sizes.
  std::size_t Below(std::size_t N) { return N == 0 ? 0 : FRandom() % N; }
  // For example, Chance(30) is true when a draw in 0..99 is below 30.
  bool Chance(int Percent) { return Below(100) < static_cast<std::size_t>(Percent); }
  std::string Bytes(std::size_t N) {
    std::string S;
    for (std::size_t I = 0; I < N; ++I) S.push_back(static_cast<char>(FRandom()));
    return S;
  }
  // Mostly ASCII, sometimes well-formed or broken multi-byte sequences.
  std::string Text(std::size_t N) {
    static const char* Pieces[] = {"a", "Z", " ", "\xE2\x82\xAC", "\xF0\x9F\x98\x80", "\xC0", "\x80", "\xED\xA0\x80"};
    // Pieces are up to four bytes long, so the result can run past N, and callers that need an
    // exact length must trim it.
    std::string S;
    while (S.size() < N) S += Chance(90) ? Pieces[Below(3)] : Pieces[Below(8)];
    return S;
  }
  // Random cut points for feeding.
  std::vector<std::size_t> Cuts(std::size_t N) {
    std::vector<std::size_t> C;
    for (std::size_t At = 0; At < N;) {
      // Half the steps are 1..4 bytes and the rest 1..300. The last cut can reach or pass N;
      // FeedCut skips such cuts.
      At += 1 + (Chance(50) ? Below(4) : Below(300));
      C.push_back(At);
    }
    return C;
  }
  std::string Mutate(std::string S) {
    // Applies zero to three edits. The loop stops once the string is empty, so every
    // Below(S.size()) below has a non-zero range.
    int Count = static_cast<int>(Below(4));
    for (int I = 0; I < Count && !S.empty(); ++I) {
      switch (Below(4)) {
        case 0: S[Below(S.size())] ^= static_cast<char>(1 << Below(8)); break;
        case 1: S.resize(Below(S.size())); break;
        case 2: S.insert(Below(S.size()), Bytes(1 + Below(6))); break;
        // std::string::erase clamps the count, so erasing near the end just shortens the string.
        default: S.erase(Below(S.size()), 1 + Below(3)); break;
      }
    }
    return S;
  }

private:
  std::mt19937 FRandom;
};

std::string RandomFrame(TFuzz& F) {
  // 0x0 and 0x1 appear twice, doubling their weight. 0x3 and 0xB are opcodes outside the defined
  // set.
  static const std::uint8_t Opcodes[] = {0x0, 0x1, 0x2, 0x8, 0x9, 0xA, 0x0, 0x1, 0x3, 0xB};
  std::uint8_t B0 = Opcodes[F.Below(sizeof Opcodes)];
  if (F.Chance(70)) B0 |= 0x80;
  // In 5% of frames one of the bits 0x10, 0x20 or 0x40 is set in the first byte.
  if (F.Chance(5)) B0 |= static_cast<std::uint8_t>(0x10 << F.Below(3));
  std::string Payload;
  if ((B0 & 0x0F) == 0x8 && F.Chance(70)) {
    // Mixes codes inside and outside the usual close-code ranges, so close handling sees both
    // kinds.
    static const int Codes[] = {1000, 1001, 1005, 999, 3000, 4999, 5000};
    int Code = Codes[F.Below(7)];
    Payload = {static_cast<char>(Code >> 8), static_cast<char>(Code & 0xFF)};
    if (F.Chance(30)) Payload += F.Text(F.Below(10));
  } else {
    // 70000 needs the 64-bit length form, 126..525 the 16-bit form, and under 40 the short form.
    std::size_t N = F.Chance(3) ? 70000 : F.Chance(10) ? 126 + F.Below(400) : F.Below(40);
    Payload = F.Chance(60) ? F.Text(N) : F.Bytes(N);
    if (Payload.size() > N) Payload.resize(N);
  }
  // One frame in ten uses a forced length form instead of the shortest one.
  int Form = F.Chance(90) ? 0 : F.Chance(50) ? 16 : 64;
  // About 5% of frames go unmasked, which matters when the reader's RequireMask is set.
  return frame_test::ClientFrame(B0, Payload, !F.Chance(5), Form);
}

struct TOutcome {
  TEvents Events;
  int CloseCode = 0;
  bool Stopped = false;
  // Defaulted equality lets a whole outcome (events, close code and stop flag) be compared in one
  // assertion.
  bool operator==(const TOutcome&) const = default;
};

struct TReaderSetup {
  bool RequireMask, Validate, Compressed;
  TwsFragmentedMessages Mode;
  std::size_t ReadBufferSize, MaxMessageSize;
};

TOutcome RunReader(const TReaderSetup& S, std::string_view Input, const std::vector<std::size_t>& Cuts) {
  TRecorder R;
  TqvrWSExtensions E;
  // The deflate extension is enabled and given an offer to decode before the reader is pointed at
  // it.
  if (S.Compressed) {
    E.PerMessage_Deflate.Enabled = true;
    E.DecodeExtensions("permessage-deflate");
  }
  TqvrWSFrameReader Reader(R);
  Reader.RequireMask = S.RequireMask;
  Reader.ValidateUTF8 = S.Validate;
  Reader.FragmentedMessages = S.Mode;
  Reader.ReadBufferSize = S.ReadBufferSize;
  Reader.MaxMessageSize = S.MaxMessageSize;
  Reader.Extensions = &E;
  // A thrown protocol exception becomes one more event. So two runs agree only if they throw the
  // same text after the same events.
  try {
    frame_test::FeedCut(Reader, Input, Cuts);
  } catch (const TqvrWSException& Error) {
    R.Events.push_back(std::string("exception:") + Error.what());
  }
  return {R.Events, Reader.CloseCode(), Reader.Stopped()};
}

TEST(FuzzFrameReader, SegmentationNeverChangesTheOutcome) {
  // A fixed seed keeps all 3000 rounds the same from run to run, so a reported round number can be
  // replayed.
  TFuzz F(20240611);
  for (int Round = 0; Round < 3000; ++Round) {
    std::string Stream;
    std::size_t Frames = 1 + F.Below(6);
    for (std::size_t I = 0; I < Frames; ++I) Stream += RandomFrame(F);
    if (F.Chance(40)) Stream = F.Mutate(Stream);
    // Now and then the stream is replaced by up to 63 random bytes, so the reader also meets input
    // with no frame structure at all.
    if (F.Chance(5)) Stream = F.Bytes(F.Below(64));
    static const TwsFragmentedMessages Modes[] = {TwsFragmentedMessages::frgOnlyBuffer,
                                                  TwsFragmentedMessages::frgOnlyFragmented,
                                                  TwsFragmentedMessages::frgAll};
    // RequireMask is on in 80% of rounds, and UTF-8 validation, compression and mode are drawn.
    // Small read buffers (1..64) and small message limits (1..200) push the reader through its
    // partial-read and size paths.
    TReaderSetup S{!F.Chance(20), F.Chance(50), F.Chance(15), Modes[F.Below(3)],
                   F.Chance(30) ? 1 + F.Below(64) : 16384, F.Chance(20) ? 1 + F.Below(200) : kDefaultMaxMessageSize};
    TOutcome Burst = RunReader(S, Stream, {});
    TOutcome Chunked = RunReader(S, Stream, F.Cuts(Stream.size()));
    // ASSERT stops at the first mismatch, so the round reported is the first one that diverged.
    ASSERT_EQ(Burst, Chunked) << "round " << Round;
  }
}

TEST(FuzzHixie76Reader, SegmentationNeverChangesTheOutcome) {
  TFuzz F(76);
  for (int Round = 0; Round < 3000; ++Round) {
    std::string Stream;
    // Zero to eleven parts, so an empty stream is also tried.
    std::size_t Parts = F.Below(12);
    for (std::size_t I = 0; I < Parts; ++I) {
      // Each part is a complete text frame, the two-byte close frame, 1..5 random bytes, or a text
      // frame left open.
      switch (F.Below(4)) {
        case 0: Stream += std::string(1, '\0') + F.Text(F.Below(30)) + "\xFF"; break;
        case 1: Stream += std::string("\xFF\x00", 2); break;
        case 2: Stream += F.Bytes(1 + F.Below(5)); break;
        default: Stream += std::string(1, '\0') + F.Text(F.Below(30)); break;
      }
    }
    // A small limit in 20% of rounds reaches the reader's message-size check.
    std::size_t Max = F.Chance(20) ? 1 + F.Below(40) : 1 << 20;
    auto RunHixie = [&](const std::vector<std::size_t>& Cuts) {
      TRecorder R;
      TqvrWSHixie76Reader Reader(R);
      Reader.MaxMessageSize = Max;
      // There is no try block, so any exception escaping the Hixie-76 reader fails the test.
      frame_test::FeedCut(Reader, Stream, Cuts);
      for (const std::string& Ev : R.Events)
        if (Ev.rfind("text:", 0) == 0) {
          // Text pieces include broken sequences, so every delivered text must already have passed
          // validation.
          EXPECT_TRUE(ValidUTF8(Ev.substr(5)));
        }
      return R.Events;
    };
    ASSERT_EQ(RunHixie({}), RunHixie(F.Cuts(Stream.size()))) << "round " << Round;
  }
}

TEST(FuzzHandshake, ParserFailsOnlyThroughItsOwnErrors) {
  // Header-name prefixes are paired with values at random. The values include request-line endings
  // with HTTP/1.0 and HTTP/1.1 and an extension offer with a parameter.
  static const char* Names[] = {"GET /",           "Upgrade: ",         "Connection: ",
                                "Host: ",          "Sec-WebSocket-Key: ", "Origin: ",
                                "Sec-WebSocket-Protocol: ", "Sec-WebSocket-Version: ", "Sec-WebSocket-Extensions: ",
                                "Sec-WebSocket-Key1: ",     "Sec-WebSocket-Key2: ",     "X-Other: "};
  static const char* Values[] = {"websocket", "Upgrade", "chat, superchat", "13", "1 2 3", "12345", "",
                                 "x HTTP/1.0", "chat HTTP/1.1", "permessage-deflate; client_max_window_bits=9"};
  TFuzz F(1455);
  int Parsed = 0;
  for (int Round = 0; Round < 3000; ++Round) {
    std::vector<std::string> Lines;
    std::size_t Count = F.Below(10);
    for (std::size_t I = 0; I < Count; ++I) {
      std::string Line = std::string(Names[F.Below(12)]) + Values[F.Below(10)];
      if (F.Chance(30)) Line = F.Mutate(Line);
      // Random upper-casing checks that names and values are matched in any case.
      for (char& C : Line)
        if (F.Chance(20)) C = static_cast<char>(std::toupper(static_cast<unsigned char>(C)));
      Lines.push_back(Line);
    }
    try {
      // The key-3 reader yields either 8 random bytes or none.
      TqvrWSHandShakeServer H(Lines, [&] { return F.Bytes(F.Chance(50) ? 8 : 0); });
      ++Parsed;
      std::string Protocol;
      // Failures after parsing, such as refused subprotocols or origins, are allowed. Only a parse
      // failure must carry the header error text.
      try {
        Protocol = NegotiateSubprotocol(H.Protocols(), "chat,superchat");
        CheckOrigin(H.Origin(), "http://*.example,file://*");
        TqvrWSExtensions E;
        E.PerMessage_Deflate.Enabled = true;
        E.DecodeExtensions(H.Extensions());
        TqvrWSHandshakeReply Reply = H.ComposeReply(H.ResponseLines(Protocol, E.HeaderLines()));
        // Whenever every step succeeds, the reply must contain the blank line that ends the head.
        EXPECT_NE(Reply.Bytes.find("\r\n\r\n"), std::string::npos);
      } catch (const TqvrWSException&) {
      }
    } catch (const TqvrWSException& Error) {
      EXPECT_NE(std::string(Error.what()).find("Error Decoding Header"), std::string::npos);
    }
  }
  EXPECT_GT(Parsed, 100);  // the generator reaches the parser's success path too
}

}  // namespace
