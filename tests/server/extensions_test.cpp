/*
 * Tests the negotiation and compression of the permessage-deflate and x-webkit-deflate-frame
 * extensions in TqvrWSExtensions, checking the results against a peer built directly on zlib.
 * Negotiate and Negotiated pass an offer to DecodeExtensions. The frame writer or reader is then
 * pointed at the negotiated object, so compressed frames go through the same state that chose the
 * parameters. TZlibPeer stands in for the other end, and InflateThroughWindow decodes with a
 * bounded window to show whether a negotiated window size was kept. Messages are written or fed in
 * a set order, because compression history carries from one message to the next.
 */
#include "server/extensions.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <random>

#include "server/frame_writer.h"
#include "server/ws_exception.h"
#include "tests/server/frame_test_support.h"

namespace {

using frame_test::ClientFrame;
using frame_test::TRecorder;
using TEvents = std::vector<std::string>;

// A peer's side of permessage-deflate straight on zlib: one stream per direction kept
// across messages (context takeover) unless Reset is asked for.
class TZlibPeer {
public:
  // The window bits given here shape only the inflater; Open always builds the deflater with a
  // 15-bit raw window, memory level 8 and level 6.
  explicit TZlibPeer(int WindowBits = 15) : FBits(WindowBits) { Open(); }
  ~TZlibPeer() {
    deflateEnd(&FDeflate);
    inflateEnd(&FInflate);
  }
  void Open() {
    FDeflate = z_stream{};
    FInflate = z_stream{};
    // Negative window bits select raw deflate data with no zlib header or checksum, which is the
    // form carried in frames.
    EXPECT_EQ(deflateInit2(&FDeflate, 6, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY), Z_OK);
    EXPECT_EQ(inflateInit2(&FInflate, -FBits), Z_OK);
  }
  // Ending and reopening both streams drops all history, so the next message is neither compressed
  // nor inflated against earlier ones.
  void Reset() {
    deflateEnd(&FDeflate);
    inflateEnd(&FInflate);
    Open();
  }
  // RFC 7692 section 7.2.1: sync flush, then drop the trailing 0x00 0x00 0xFF 0xFF.
  std::string Compress(std::string_view Plain) {
    // The 1024 spare bytes cover deflate's overhead on short or incompressible input, so that one
    // call finishes the message.
    std::string Out(Plain.size() + 1024, '\0');
    FDeflate.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(Plain.data()));
    FDeflate.avail_in = static_cast<uInt>(Plain.size());
    FDeflate.next_out = reinterpret_cast<Bytef*>(Out.data());
    FDeflate.avail_out = static_cast<uInt>(Out.size());
    EXPECT_EQ(deflate(&FDeflate, Z_SYNC_FLUSH), Z_OK);
    // avail_out is the part deflate left unused, so shrinking by it keeps just the bytes that were
    // written.
    Out.resize(Out.size() - FDeflate.avail_out);
    EXPECT_EQ(Out.substr(Out.size() - 4), std::string("\x00\x00\xff\xff", 4));
    Out.resize(Out.size() - 4);
    return Out;
  }
  // RFC 7692 section 7.2.2: add the tail back and inflate. Empty optional on error.
  std::optional<std::string> Decompress(std::string Compressed) {
    Compressed.append("\x00\x00\xff\xff", 4);
    // One inflate call writes into a fixed 4 MiB buffer, which bounds the size of the messages
    // this helper decodes.
    std::string Out(1 << 22, '\0');
    FInflate.next_in = reinterpret_cast<Bytef*>(Compressed.data());
    FInflate.avail_in = static_cast<uInt>(Compressed.size());
    FInflate.next_out = reinterpret_cast<Bytef*>(Out.data());
    FInflate.avail_out = static_cast<uInt>(Out.size());
    int E = inflate(&FInflate, Z_SYNC_FLUSH);
    // Z_STREAM_END is accepted as well as Z_OK; any other result, such as a data error on corrupt
    // input, becomes an empty optional.
    if (E != Z_OK && E != Z_STREAM_END) return std::nullopt;
    Out.resize(Out.size() - FInflate.avail_out);
    return Out;
  }

private:
  int FBits;
  z_stream FDeflate{};
  z_stream FInflate{};
};

// Each answer line is followed by "|", so one line yields "line|" and an empty negotiation yields
// "".
std::string Negotiate(TqvrWSExtensions& E, std::string_view Offer) {
  E.DecodeExtensions(Offer);
  std::string Lines;
  for (const std::string& L : E.HeaderLines()) Lines += L + "|";
  return Lines;
}

TEST(Extensions, NegotiationAnswers) {
  // In these rows an offer is answered only when its extension is enabled, a bare
  // client_max_window_bits is answered as 15, unknown parameters such as x=1 are dropped, and 7,
  // 16 or a non-number is refused. When both extensions are enabled and both are offered,
  // permessage-deflate wins, and of two permessage-deflate offers only the first is taken.
  struct {
    const char* Offer;
    bool PerMessage, Frame;
    std::string Answer;  // response lines joined with "|"; "!" + message when refused
  } Cases[] = {
      {"permessage-deflate; client_max_window_bits", false, false, ""},
      {"permessage-deflate; client_max_window_bits", true, false,
       "Sec-WebSocket-Extensions: permessage-deflate;client_max_window_bits=15|"},
      {"permessage-deflate; client_no_context_takeover; server_max_window_bits=10", true, false,
       "Sec-WebSocket-Extensions: permessage-deflate;client_no_context_takeover;server_max_window_bits=10|"},
      {"permessage-deflate; server_no_context_takeover; client_max_window_bits=12; x=1", true, false,
       "Sec-WebSocket-Extensions: permessage-deflate;server_no_context_takeover;client_max_window_bits=12|"},
      {"permessage-deflate; server_max_window_bits", true, false,
       "Sec-WebSocket-Extensions: permessage-deflate;server_max_window_bits=15|"},
      {"PerMessage-Deflate", true, false, "Sec-WebSocket-Extensions: permessage-deflate|"},
      {"permessage-deflate; Client_No_Context_Takeover", true, false, "Sec-WebSocket-Extensions: permessage-deflate|"},
      {"permessage-deflate; client_max_window_bits=7", true, false, "!Invalid Value for WindowBits 7"},
      {"permessage-deflate; server_max_window_bits=16", true, false, "!Invalid Value for WindowBits 16"},
      {"permessage-deflate; client_max_window_bits=ten", true, false, "!Invalid Value for WindowBits ten"},
      {"x-webkit-deflate-frame, permessage-deflate", true, true, "Sec-WebSocket-Extensions: permessage-deflate|"},
      {"x-webkit-deflate-frame; no_context_takeover", true, true, "Sec-WebSocket-Extensions: x-webkit-deflate-frame|"},
      {"x-webkit-deflate-frame", false, false, ""},
      {"permessage-deflate; client_max_window_bits=10, permessage-deflate", true, false,
       "Sec-WebSocket-Extensions: permessage-deflate;client_max_window_bits=10|"},
      {"", true, true, ""},
  };
  for (const auto& C : Cases) {
    SCOPED_TRACE(C.Offer);
    TqvrWSExtensions E;
    E.PerMessage_Deflate.Enabled = C.PerMessage;
    E.DeflateFrame.Enabled = C.Frame;
    // When DecodeExtensions throws, the checks after it are skipped and only the message is
    // compared, with "!" put in front to match the row.
    try {
      EXPECT_EQ(Negotiate(E, C.Offer), C.Answer);
      // Without an exception, a non-empty answer must mean an extension was negotiated and
      // compression is on, and an empty answer must mean neither; at most one extension is ever
      // listed.
      EXPECT_EQ(E.ExtensionNegotiated(), !C.Answer.empty());
      EXPECT_EQ(E.Compression(), !C.Answer.empty());
      EXPECT_LE(E.List().size(), 1u);
    } catch (const TqvrWSException& Error) {
      EXPECT_EQ("!" + std::string(Error.what()), C.Answer);
    }
  }
}

TEST(Extensions, SettingsAreCheckedAndCopiedWithoutState) {
  TqvrWSExtensions Server;
  // The setters check their range before storing anything, so 7 and 16 bits are refused with
  // TqvrWSException.
  EXPECT_THROW(Server.PerMessage_Deflate.SetServerMaxWindowBits(7), TqvrWSException);
  EXPECT_THROW(Server.DeflateFrame.SetWindowBits(16), TqvrWSException);
  Server.SetMode(TwsApplicationMode::appServer);
  Server.PerMessage_Deflate.Enabled = true;
  Server.PerMessage_Deflate.SetClientMaxWindowBits(9);
  Server.PerMessage_Deflate.MemLevel = 1;
  Server.DeflateFrame.SetWindowBits(11);
  // Assign copies the mode and every setting checked below, but the Active flag stays false on the
  // copy.
  Server.PerMessage_Deflate.SetActive(true);

  TqvrWSExtensions Connection;
  Connection.Assign(Server);
  EXPECT_EQ(Connection.Mode(), TwsApplicationMode::appServer);
  EXPECT_EQ(Connection.PerMessage_Deflate.Mode, TwsApplicationMode::appServer);
  EXPECT_TRUE(Connection.PerMessage_Deflate.Enabled);
  EXPECT_EQ(Connection.PerMessage_Deflate.ClientMaxWindowBits(), 9);
  EXPECT_EQ(Connection.PerMessage_Deflate.MemLevel, 1);
  EXPECT_EQ(Connection.DeflateFrame.WindowBits(), 11);
  EXPECT_FALSE(Connection.PerMessage_Deflate.Active());
}

// Enables both extensions in server mode and then negotiates the offer; returning E lets calls be
// chained.
TqvrWSExtensions& Negotiated(TqvrWSExtensions& E, std::string_view Offer) {
  E.PerMessage_Deflate.Enabled = true;
  E.DeflateFrame.Enabled = true;
  E.SetMode(TwsApplicationMode::appServer);
  E.DecodeExtensions(Offer);
  return E;
}

// Builds fifty pieces "quote N last=12.5; " with N = (Seed*7+I)%13. Seed 0 starts 0, 7, 1 and Seed
// 1 starts 7, 1, 8, so the two texts differ but both compress well.
std::string Repetitive(int Seed) {
  std::string S;
  for (int I = 0; I < 50; ++I) S += "quote " + std::to_string((Seed * 7 + I) % 13) + " last=12.5; ";
  return S;
}

// The server's messages, each a fresh stream primed with the history, decode in one
// peer stream that keeps its context, like a browser's.
TEST(Extensions, ServerMessagesInflateInAPeerStreamWithContextTakeover) {
  TqvrWSExtensions E;
  Negotiated(E, "permessage-deflate");
  TqvrWSFrameWriter W;
  W.Extensions = &E;
  TZlibPeer Peer;
  std::size_t FirstSize = 0;
  for (int I = 0; I < 5; ++I) {
    std::string Plain = Repetitive(I % 2);
    std::string Frame = W.WriteText(Plain, 0, TwsStreaming::stmNone);
    ASSERT_EQ(static_cast<unsigned char>(Frame[0]), 0xC1);  // FIN, RSV1, text
    // Server frames are unmasked. A payload under 126 bytes has a two-byte header, and longer ones
    // here use the 16-bit length form, which makes four bytes in all.
    std::size_t Header = static_cast<unsigned char>(Frame[1]) < 126 ? 2 : 4;
    // The peer inflates every frame in one stream, so each message must decode against the history
    // of the messages before it.
    auto Out = Peer.Decompress(Frame.substr(Header));
    ASSERT_TRUE(Out.has_value()) << I;
    EXPECT_EQ(*Out, Plain);
    if (I == 0) FirstSize = Frame.size();
    // Message 2 repeats message 0's text. With context takeover it compresses to back-references
    // and must come out under half the size of frame 0.
    if (I == 2) {
      EXPECT_LT(Frame.size(), FirstSize / 2);  // refers back into message 0
    }
  }
  // Control frames are never compressed.
  EXPECT_EQ(W.PingFrame("a"), std::string("\x89\x01" "a", 3));
}

TEST(Extensions, ServerNoContextTakeoverMakesEachMessageStandAlone) {
  TqvrWSExtensions E;
  Negotiated(E, "permessage-deflate; server_no_context_takeover");
  for (int I = 0; I < 3; ++I) {
    std::string Payload = Repetitive(0);
    // WriteStream compresses Payload in place. The text is the same every time, so with context
    // takeover a later message would point into an earlier one and would not decode in a fresh
    // inflater.
    E.WriteStream(Payload);
    TZlibPeer Fresh;  // no history at all
    EXPECT_EQ(Fresh.Decompress(Payload), Repetitive(0));
  }
}

// Inflates with output taken 16 bytes at a time, so that zlib can look back only
// through its window of 2^Bits bytes (a large output buffer would serve as one).
std::optional<std::string> InflateThroughWindow(std::string Compressed, int Bits) {
  Compressed.append("\x00\x00\xff\xff", 4);
  // Z{} leaves avail_out at 0, so the first pass of the loop always runs.
  z_stream Z{};
  if (inflateInit2(&Z, -Bits) != Z_OK) return std::nullopt;
  Z.next_in = reinterpret_cast<Bytef*>(Compressed.data());
  Z.avail_in = static_cast<uInt>(Compressed.size());
  std::string Out;
  int E = Z_OK;
  // The loop keeps going while input remains or the last chunk was filled, since a full chunk may
  // mean more output is still pending.
  while (E == Z_OK && (Z.avail_in > 0 || Z.avail_out == 0)) {
    char Chunk[16];
    Z.next_out = reinterpret_cast<Bytef*>(Chunk);
    Z.avail_out = sizeof Chunk;
    E = inflate(&Z, Z_SYNC_FLUSH);
    Out.append(Chunk, sizeof Chunk - Z.avail_out);
  }
  inflateEnd(&Z);
  // Z_BUF_ERROR only reports that no progress was possible, which happens once input and pending
  // output are used up. A back-reference beyond the window gives a data error and so an empty
  // optional.
  if (E != Z_OK && E != Z_BUF_ERROR && E != Z_STREAM_END) return std::nullopt;
  return Out;
}

TEST(Extensions, ServerMaxWindowBits10KeepsDistancesInA1KiBWindow) {
  // The fixed seed makes the random block, and with it the sizes compared below, the same on every
  // run.
  std::mt19937 Random(7);
  std::string Block;
  for (int I = 0; I < 3000; ++I) Block.push_back(static_cast<char>('a' + Random() % 26));
  std::string Plain = Block + Block;  // a copy 3000 bytes back: out of reach of a 1 KiB window
  TqvrWSExtensions Narrow;
  Negotiated(Narrow, "permessage-deflate; client_no_context_takeover; server_max_window_bits=10");
  EXPECT_EQ(Narrow.PerMessage_Deflate.ServerMaxWindowBits(), 10);
  EXPECT_TRUE(Narrow.PerMessage_Deflate.ClientNoContextTakeOver);
  std::string Payload = Plain;
  // server_max_window_bits=10 limits the compressor to a 1 KiB window, so it cannot copy from 3000
  // bytes back and the whole text decodes through a 10-bit window.
  Narrow.WriteStream(Payload);
  EXPECT_EQ(InflateThroughWindow(Payload, 10), Plain);

  // The same text compressed with the full window does not decode in a 1 KiB window.
  TqvrWSExtensions Wide;
  Negotiated(Wide, "permessage-deflate");
  std::string WidePayload = Plain;
  Wide.WriteStream(WidePayload);
  // The full window does reach the repeated block, so its output is smaller.
  EXPECT_LT(WidePayload.size(), Payload.size());
  EXPECT_EQ(InflateThroughWindow(WidePayload, 15), Plain);
  EXPECT_EQ(InflateThroughWindow(WidePayload, 10), std::nullopt);
}

// Members are built in declaration order, so R and E exist before Reader binds to R; the
// constructor then negotiates the offer and points the reader at E.
struct TReaderRig {
  TRecorder R;
  TqvrWSExtensions E;
  TqvrWSFrameReader Reader{R};
  explicit TReaderRig(std::string_view Offer, TwsFragmentedMessages Mode = TwsFragmentedMessages::frgOnlyBuffer) {
    Negotiated(E, Offer);
    Reader.Extensions = &E;
    Reader.FragmentedMessages = Mode;
  }
};

// A client keeping its compression context: the second message refers into the first.
TEST(Extensions, ClientMessagesAreRestoredWithContextTakeover) {
  // A bare offer and one that names 15 bits outright must behave alike.
  for (const char* Offer : {"permessage-deflate", "permessage-deflate; client_max_window_bits=15"}) {
    SCOPED_TRACE(Offer);
    TReaderRig Rig(Offer);
    TZlibPeer Client;
    std::string Wire;
    TEvents Expected;
    for (int I = 0; I < 4; ++I) {
      std::string Plain = Repetitive(I % 2);
      // One client stream compresses all four messages, so the later messages point into earlier
      // ones and the reader must keep its inflater between messages.
      Wire += ClientFrame(0xC1, Client.Compress(Plain));  // FIN, RSV1, text
      Expected.push_back("text:" + Plain);
    }
    Wire += ClientFrame(0x81, "plain");  // RSV1 clear: not compressed
    Expected.push_back("text:plain");
    // The wire is cut at these positions, so headers and compressed payloads arrive in pieces.
    frame_test::FeedCut(Rig.Reader, Wire, {5, 100, 101, 400});
    EXPECT_EQ(Rig.R.Events, Expected);
  }
}

TEST(Extensions, ClientNoContextTakeoverRestoresEachMessageAlone) {
  TReaderRig Rig("permessage-deflate; client_no_context_takeover");
  TEvents Expected;
  for (int I = 0; I < 3; ++I) {
    TZlibPeer Client;  // a fresh compressor for every message
    std::string Plain = Repetitive(0);
    // Each message is a complete stream on its own and must decode whatever the reader has seen
    // before.
    Rig.Reader.Feed(ClientFrame(0xC1, Client.Compress(Plain)));
    Expected.push_back("text:" + Plain);
  }
  EXPECT_EQ(Rig.R.Events, Expected);
}

// Round trips through our own writer and reader, whole, fragmented and streamed.
TEST(Extensions, WriterAndReaderRoundTrip) {
  for (const char* Offer : {"permessage-deflate", "x-webkit-deflate-frame"}) {
    for (auto Mode : {TwsFragmentedMessages::frgOnlyBuffer, TwsFragmentedMessages::frgOnlyFragmented}) {
      SCOPED_TRACE(std::string(Offer) + " " + std::string(ToString(Mode)));
      TqvrWSExtensions ServerSide;
      Negotiated(ServerSide, Offer);
      TqvrWSFrameWriter W;
      W.Extensions = &ServerSide;
      W.Masked = true;  // read back as a client's frames
      // The reader side negotiates the same offer in its own TqvrWSExtensions, so writer and
      // reader each keep separate compression state.
      TReaderRig Rig(Offer, Mode);
      std::string A = Repetitive(0), B = Repetitive(1);
      // Written in order: compression history makes the order matter.
      std::string Wire = W.WriteText(A, 0, TwsStreaming::stmNone);
      Wire += W.WriteText(B + B, 10, TwsStreaming::stmNone);
      // stmFirst, stmContinue and stmLast make one message of A, B and A, which the check below
      // expects as A+B+A.
      Wire += W.WriteStream(A, 0, TwsStreaming::stmFirst);
      Wire += W.WriteStream(B, 0, TwsStreaming::stmContinue);
      Wire += W.WriteStream(A, 0, TwsStreaming::stmLast);
      Wire += W.WriteText(A, 0, TwsStreaming::stmNone);
      frame_test::FeedCut(Rig.Reader, Wire, {1, 2, 3, 50, 333});
      std::string Joined;
      TEvents Messages;
      // Fragment events read "fragment:<op>:<more|last>:<data>". The first colon from index 9 on
      // ends the opcode and the next one ends the more/last field, so "fragment:opText:more:Hel"
      // yields "Hel". Data is joined until a last fragment closes the message, and other events
      // only lose their "kind:" prefix.
      for (const std::string& Ev : Rig.R.Events) {
        if (Ev.rfind("fragment:", 0) == 0) {
          std::size_t Colon = Ev.find(':', Ev.find(':', 9) + 1);
          Joined += Ev.substr(Colon + 1);
          if (Ev.find(":last:") != std::string::npos) {
            Messages.push_back(Joined);
            Joined.clear();
          }
        } else {
          Messages.push_back(Ev.substr(Ev.find(':') + 1));
        }
      }
      EXPECT_EQ(Messages, (TEvents{A, B + B, A + B + A, A}));
    }
  }
}

TEST(Extensions, DecompressionBombAndCorruptDataAreRefused) {
  TReaderRig Rig("permessage-deflate");
  Rig.Reader.MaxMessageSize = 1 << 20;
  TZlibPeer Client;
  // Eight MiB of zeros compresses to under 64 KiB but would inflate far past the 1 MiB limit, so
  // the reader must stop with 1009 instead of producing the whole output.
  std::string Bomb = Client.Compress(std::string(8 << 20, '\0'));
  EXPECT_LT(Bomb.size(), 64u * 1024);
  Rig.Reader.Feed(ClientFrame(0xC2, Bomb));
  EXPECT_EQ(Rig.R.Events, TEvents{"disconnect:1009:Message too big"});

  TReaderRig Broken("permessage-deflate");
  try {
    // Bytes that are not valid deflate data make Feed throw, and the reader must be left stopped.
    Broken.Reader.Feed(ClientFrame(0xC1, std::string("\xff\xff\xff\xff\xff", 5)));
    FAIL() << "no error";
  } catch (const TqvrWSException& E) {
    EXPECT_STREQ(E.what(), "Error Deflating Frame.");
  }
  EXPECT_TRUE(Broken.Reader.Stopped());

  // The whole-message form bounds its output too.
  TqvrWSExtensions E;
  Negotiated(E, "permessage-deflate");
  E.MaxMessageSize = 1000;
  // 0xC1 sets FIN, RSV1 and text, as in the frames above. ReadStream then inflates 5000 bytes,
  // past the MaxMessageSize of 1000, and must throw with close code 1009.
  E.DecodeHeader(0xC1);
  std::string Big = TZlibPeer().Compress(std::string(5000, 'x'));
  try {
    E.ReadStream(Big);
    FAIL() << "no error";
  } catch (const TqvrWSException& Error) {
    EXPECT_EQ(Error.CloseCode(), 1009);
  }
}

}  // namespace
