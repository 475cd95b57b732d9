// A connection's frames through the real server: what the reader's outcomes turn
// into (events, answers, closes) and what the writes put on the wire.
#include <gtest/gtest.h>

#include <functional>

#include "tests/server/ws_server_support.h"

namespace {

// Each value is cut to a char, building raw frame bytes.
std::string Bytes(std::initializer_list<int> Values) {
  std::string Result;
  for (int Value : Values) Result.push_back(static_cast<char>(Value));
  return Result;
}

// A server frame without a mask: first byte then one length byte, so it fits payloads of up to 125
// bytes only.
std::string Unmasked(std::uint8_t FirstByte, std::string_view Payload) {
  std::string Frame = Bytes({FirstByte, static_cast<int>(Payload.size())});
  return Frame + std::string(Payload);
}

std::string Describe(const std::string& Text) {
  // Long payloads are shown by size, for example a 20000-byte text as "<20000 bytes>", to keep
  // event lists readable.
  return Text.size() > 40 ? "<" + std::to_string(Text.size()) + " bytes>" : Text;
}

class ConnectionIO : public TServerTest {
protected:
  // The server echoes texts and binaries and records every event in order.
  void SetUp() override {
    TServerTest::SetUp();
    FServer->OnMessage = [this](TqvrWSConnection* C, const std::string& Text) {
      FEvents.push_back("message " + Describe(Text));
      // When a test sets OnText, it replaces the echo and gets the TCP connection to write to or
      // close.
      if (OnText) OnText(*dynamic_cast<TqvrWSConnectionTCP*>(C), Text);
      else C->WriteData(Text);
    };
    FServer->OnBinary = [this](TqvrWSConnection* C, const std::string& Data) {
      FEvents.push_back("binary " + Describe(Data));
      C->WriteData(TqvrWSBinary{Data});
    };
    FServer->OnFragmented = [this](TqvrWSConnection*, const std::string& Data, TOpcode OpCode, bool More) {
      // Each fragment event shows its data, its opcode's name and whether more follows.
      FEvents.push_back("fragment " + Data + " " + std::string(ToString(OpCode)) + (More ? " more" : " last"));
    };
    FServer->OnError = [this](TqvrWSConnection*, const std::string& Text) { FEvents.push_back("error " + Text); };
    FServer->OnConnect = [this](TqvrWSConnection*) { ++FConnects; };
    FServer->OnDisconnect = [this](TqvrWSConnection* C, int Code) {
      std::string Reason = C->CloseReason();
      // The close reason is appended only when it is not empty.
      FEvents.push_back("disconnect " + std::to_string(Code) + (Reason.empty() ? "" : " " + Reason));
    };
  }

  // Connects and completes an RFC 6455 handshake.
  std::unique_ptr<TRawClient> Open(int Port, std::string_view Request = UpgradeRequest(),
                                   std::string_view ResponseEnd = "\r\n\r\n") {
    int Before = FConnects;
    auto Client = std::make_unique<TRawClient>(Port);
    // Pumps the main loop while the client blocks on the socket, so server events keep being
    // raised during reads.
    Client->WhileWaiting = [this] { FLoop.ProcessPending(); };
    Client->Send(Request);
    // For the older handshake the reply ends with a body, so the caller passes its last bytes
    // instead of a blank line.
    std::string Head = Client->ReadUntil(ResponseEnd);
    EXPECT_EQ(Head.substr(0, 13), "HTTP/1.1 101 ");
    // Waiting for the connect event makes sure the connection is registered before any frame is
    // sent.
    EXPECT_TRUE(PumpUntil([&] { return FConnects == Before + 1; }));
    return Client;
  }

  std::function<void(TqvrWSConnectionTCP&, const std::string&)> OnText;
  std::vector<std::string> FEvents;
  int FConnects = 0;
};

struct TFrameCase {
  const char* Name;
  std::string Send;
  std::string Reply;                // exact bytes back
  // When the server closes, everything up to end of stream is compared; otherwise exactly the
  // reply is read and the client closes.
  bool ClosedByServer;              // else the client closes after the reply
  std::vector<std::string> Events;  // including the disconnect
  // Sets server options for one case; empty for most.
  std::function<void(TqvrWebSocketServer&)> Setup = {};
};

TEST_F(ConnectionIO, ReaderOutcomesBecomeEventsAnswersAndCloses) {
  const std::string Big(20000, 'z');
  const std::string Ping126(126, 'p');
  auto CleanDisconnect = [](TqvrWebSocketServer& S) { S.Options.CleanDisconnect = true; };
  auto ValidateUTF8 = [](TqvrWebSocketServer& S) { S.Options.ValidateUTF8 = true; };
  auto Quiet = [](TqvrWebSocketServer& S) { S.Options.RaiseDisconnectExceptions = false; };
  // Length 126 announces a 16-bit length, 0x4E20 = 20000. Close payloads hold a big-endian code:
  // 0x03E9 = 1001, 0x0FA0 = 4000, 0x03ED = 1005, 0x03E7 = 999, 0x1388 = 5000. Under
  // CleanDisconnect the server answers 0x03E8 = 1000 or, for a protocol error, 0x03EA = 1002.
  const std::vector<TFrameCase> Cases = {
      {"text in one frame", ClientFrame(0x81, "Hello"), Unmasked(0x81, "Hello"), false,
       {"message Hello", "disconnect 0"}},
      {"text in two frames", ClientFrame(0x01, "Hel") + ClientFrame(0x80, "lo"), Unmasked(0x81, "Hello"), false,
       {"message Hello", "disconnect 0"}},
      {"ping between two fragments", ClientFrame(0x01, "Hel") + ClientFrame(0x89, "p!") + ClientFrame(0x80, "lo"),
       Unmasked(0x8A, "p!") + Unmasked(0x81, "Hello"), false, {"message Hello", "disconnect 0"}},
      {"empty ping", ClientFrame(0x89, ""), Bytes({0x8A, 0x00}), false, {"disconnect 0"}},
      {"20000 bytes in one burst", ClientFrame(0x81, Big), Bytes({0x81, 126, 0x4E, 0x20}) + Big, false,
       {"message <20000 bytes>", "disconnect 0"}},
      {"binary", ClientFrame(0x82, Bytes({1, 0, 2})), Unmasked(0x82, Bytes({1, 0, 2})), false,
       {"binary " + Bytes({1, 0, 2}), "disconnect 0"}},
      {"unsolicited pong is ignored", ClientFrame(0x8A, "x") + ClientFrame(0x81, "after"), Unmasked(0x81, "after"),
       false, {"message after", "disconnect 0"}},
      {"unmasked frame", Unmasked(0x81, "Hello"), "", true, {"error Message is not masked", "disconnect 0"}},
      {"close 1001", ClientFrame(0x88, Bytes({0x03, 0xE9})), "", true, {"disconnect 1001"}},
      {"close 4000 with a reason", ClientFrame(0x88, Bytes({0x0F, 0xA0}) + "bye"), "", true, {"disconnect 4000 bye"}},
      {"close 1005", ClientFrame(0x88, Bytes({0x03, 0xED})), "", true,
       {"error Invalid close code", "disconnect 1005"}},
      {"close 999", ClientFrame(0x88, Bytes({0x03, 0xE7})), "", true, {"error Invalid close code", "disconnect 999"}},
      {"close 5000", ClientFrame(0x88, Bytes({0x13, 0x88})), "", true,
       {"error Invalid close code", "disconnect 5000"}},
      {"one-byte close payload", ClientFrame(0x88, "x"), "", true,
       {"error Invalid Payload length for close code", "disconnect 0"}},
      {"ping of 126 bytes", ClientFrame(0x89, Ping126), "", true,
       {"error Control frames are only allowed to have payload up to and including 125 octets", "disconnect 0"}},
      {"ping without FIN", ClientFrame(0x09, "x"), "", true,
       {"error Control Message must not be fragmented", "disconnect 0"}},
      {"RSV1 without compression", ClientFrame(0xC1, "x"), "", true,
       {"error Invalid value of RSV while no Extension Negotiated", "disconnect 0"}},
      {"continuation without a message", ClientFrame(0x80, "x"), "", true,
       {"error Unfragmented message after continuation frame with FIN", "disconnect 0"}},
      {"text inside a fragmented message", ClientFrame(0x01, "a") + ClientFrame(0x81, "b"), "", true,
       {"error OpCode error, received opText after Continuation not finished", "disconnect 0"}},
      {"reserved opcode", ClientFrame(0x83, "x"), "", true, {"error Invalid Control OptCode", "disconnect 0"}},
      {"malformed UTF-8 with ValidateUTF8", ClientFrame(0x81, Bytes({0xC0, 0x80})), "", true,
       {"error Invalid UTF8 message", "disconnect 0"}, ValidateUTF8},
      {"protocol error closes silently without RaiseDisconnectExceptions", Unmasked(0x81, "x"), "", true,
       {"disconnect 0"}, Quiet},
      {"close answered with 1000 under CleanDisconnect", ClientFrame(0x88, Bytes({0x03, 0xE9})),
       Bytes({0x88, 0x02, 0x03, 0xE8}), true, {"disconnect 1001"}, CleanDisconnect},
      {"protocol error answered with its code under CleanDisconnect", Unmasked(0x81, "x"),
       Bytes({0x88, 0x02, 0x03, 0xEA}), true, {"error Message is not masked", "disconnect 0"}, CleanDisconnect},
  };
  for (const TFrameCase& Case : Cases) {
    SCOPED_TRACE(Case.Name);
    // Each case starts on a fresh server, and options are reset before the case's setup, so
    // settings never carry over between cases.
    FServer->SetActive(false);
    FLoop.ProcessPending();
    FServer->Options.CleanDisconnect = false;
    FServer->Options.ValidateUTF8 = false;
    FServer->Options.RaiseDisconnectExceptions = true;
    if (Case.Setup) Case.Setup(*FServer);
    auto Client = Open(Start());
    // Cleared after the handshake so only this case's events, including its disconnect, are
    // compared.
    FEvents.clear();
    Client->Send(Case.Send);
    if (Case.ClosedByServer) {
      EXPECT_EQ(Client->ReadUntilClosed(), Case.Reply);
      EXPECT_TRUE(Client->PeerClosed());
    } else {
      EXPECT_EQ(Client->ReadExact(Case.Reply.size()), Case.Reply);
      // The client closes after the reply, which gives the disconnect with code 0.
      Client->Close();
    }
    // Events arrive through the main loop, so the test pumps until as many as expected have come.
    ASSERT_TRUE(PumpUntil([&] { return FEvents.size() >= Case.Events.size(); }));
    EXPECT_EQ(FEvents, Case.Events);
  }
}

TEST_F(ConnectionIO, FragmentDeliveryFollowsFragmentedMessages) {
  struct TCase {
    TwsFragmentedMessages Mode;
    std::vector<std::string> Events;
  };
  // frgOnlyFragmented gives one event per fragment and no message; frgAll gives fragment events
  // with the last holding the whole text, then the message.
  const TCase Cases[] = {
      {TwsFragmentedMessages::frgOnlyFragmented, {"fragment Hel opText more", "fragment lo opText last"}},
      {TwsFragmentedMessages::frgAll, {"fragment Hel opText more", "fragment Hello opText last", "message Hello"}},
  };
  // A silent text handler, so nothing is echoed.
  OnText = [](TqvrWSConnectionTCP&, const std::string&) {};
  for (const TCase& Case : Cases) {
    SCOPED_TRACE(ToString(Case.Mode));
    FServer->SetActive(false);
    FServer->Options.FragmentedMessages = Case.Mode;
    auto Client = Open(Start());
    FEvents.clear();
    Client->Send(ClientFrame(0x01, "Hel") + ClientFrame(0x80, "lo"));
    ASSERT_TRUE(PumpUntil([&] { return FEvents.size() == Case.Events.size(); }));
    EXPECT_EQ(FEvents, Case.Events);
  }
}

TEST_F(ConnectionIO, WritesPutTheExactFramesOnTheWire) {
  struct TCase {
    const char* Command;
    std::string Reply;
    bool ClosedByServer;
    bool CleanDisconnect;
  };
  // With a chunk size of 4, ten bytes go out as 4, 4 and 2, with opcodes text, continuation and
  // final continuation. Disconnect sends a close frame with 4000 only under CleanDisconnect;
  // otherwise the socket just closes with nothing sent.
  const TCase Cases[] = {
      {"fragments", Unmasked(0x01, "abcd") + Unmasked(0x00, "efgh") + Unmasked(0x80, "ij"), false, false},
      {"streamed", Unmasked(0x01, "ab") + Unmasked(0x00, "cd") + Unmasked(0x80, "ef"), false, false},
      {"close", Bytes({0x88, 0x02, 0x03, 0xE8}), false, false},
      {"disconnect", Bytes({0x88, 0x02, 0x0F, 0xA0}), true, true},
      {"disconnect", "", true, false},
      {"ping", Unmasked(0x89, "a"), false, false},
  };
  OnText = [](TqvrWSConnectionTCP& C, const std::string& Text) {
    if (Text == "fragments") C.WriteData("abcdefghij", 4, TwsStreaming::stmNone);
    if (Text == "streamed") {
      C.WriteData("ab", 0, TwsStreaming::stmFirst);
      C.WriteData("cd", 0, TwsStreaming::stmContinue);
      C.WriteData("ef", 0, TwsStreaming::stmLast);
    }
    // Close sends the close frame but leaves the socket open, so the client reads exactly four
    // bytes.
    if (Text == "close") C.Close(1000);
    if (Text == "disconnect") C.Disconnect(4000);
    if (Text == "ping") C.Ping("a");
  };
  for (const TCase& Case : Cases) {
    SCOPED_TRACE(std::string(Case.Command) + (Case.CleanDisconnect ? " clean" : ""));
    FServer->SetActive(false);
    FServer->Options.CleanDisconnect = Case.CleanDisconnect;
    auto Client = Open(Start());
    Client->Send(ClientFrame(0x81, Case.Command));
    if (Case.ClosedByServer) {
      EXPECT_EQ(Client->ReadUntilClosed(), Case.Reply);
    } else {
      EXPECT_EQ(Client->ReadExact(Case.Reply.size()), Case.Reply);
    }
  }
}

TEST_F(ConnectionIO, PolitelyClosedConnectionDiscardsInputUntilThePeerCloses) {
  OnText = [](TqvrWSConnectionTCP& C, const std::string&) { C.Close(1000); };
  auto Client = Open(Start());
  Client->Send(ClientFrame(0x81, "bye"));
  // 0x03E8 is 1000, the code passed to Close.
  EXPECT_EQ(Client->ReadExact(4), Bytes({0x88, 0x02, 0x03, 0xE8}));
  // After the close frame this text is discarded and raises no message event.
  Client->Send(ClientFrame(0x81, "ignored"));
  Client->Close();
  ASSERT_TRUE(PumpUntil([&] { return FEvents.size() == 2; }));
  EXPECT_EQ(FEvents, (std::vector<std::string>{"message bye", "disconnect 0"}));
}

TEST_F(ConnectionIO, PongsRetireTheOldestPendingPingOrCloseOnAMismatch) {
  TqvrWSConnectionTCP* Connection = nullptr;
  OnText = [&](TqvrWSConnectionTCP& C, const std::string& Text) {
    Connection = &C;
    // One ping per character: "ab" sends pings "a" and "b".
    for (char Ping : Text) C.Ping(std::string(1, Ping));
  };
  auto Client = Open(Start());
  Client->Send(ClientFrame(0x81, "ab"));
  // Two three-byte frames, one per ping.
  EXPECT_EQ(Client->ReadExact(6), Unmasked(0x89, "a") + Unmasked(0x89, "b"));
  Client->Send(ClientFrame(0x8A, "b"));
  ASSERT_TRUE(PumpUntil([&] { return Connection && Connection->Pong() == "b"; }));
  EXPECT_EQ(Connection->PendingPings(), 1u);  // "a" went, "b" waits

  // "c" matches no pending ping, so the server reports an error and closes without sending
  // anything.
  Client->Send(ClientFrame(0x8A, "c"));
  EXPECT_EQ(Client->ReadUntilClosed(), "");
  ASSERT_TRUE(PumpUntil([&] { return FEvents.size() == 3; }));
  EXPECT_EQ(FEvents,
            (std::vector<std::string>{"message ab", "error Received Pong is different from Sent Ping", "disconnect 0"}));
}

TEST_F(ConnectionIO, Hixie76FramesAndClosingFrame) {
  // A handshake of the older draft with two key headers and eight body bytes; the reply ends with
  // a 16-byte body.
  const std::string Request =
      "GET /demo HTTP/1.1\r\nHost: example.com\r\nConnection: Upgrade\r\n"
      "Sec-WebSocket-Key2: 12998 5 Y3 1  .P00\r\nUpgrade: WebSocket\r\n"
      "Sec-WebSocket-Key1: 4 @1  46546xW%0l 1 5\r\nOrigin: http://example.com\r\n\r\n^n:ds[4U";
  auto Client = Open(Start(), Request, "8jKS'y:G*Co,Wxa-");
  // Frames of that draft wrap text between 0x00 and 0xFF, and the echo comes back the same way.
  Client->Send(Bytes({0x00}) + "hi" + Bytes({0xFF}));
  EXPECT_EQ(Client->ReadExact(4), Bytes({0x00}) + "hi" + Bytes({0xFF}));
  // The two-byte closing frame is sent back, yet the connection stays open.
  Client->Send(Bytes({0xFF, 0x00}));
  EXPECT_EQ(Client->ReadExact(2), Bytes({0xFF, 0x00}));
  // Still open.
  Client->Send(Bytes({0x00}) + "again" + Bytes({0xFF}));
  EXPECT_EQ(Client->ReadExact(7), Bytes({0x00}) + "again" + Bytes({0xFF}));
}

}  // namespace
