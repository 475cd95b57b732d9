// The opening handshake as the real server runs it, with raw sockets.
#include <gtest/gtest.h>

#include <future>
#include <mutex>

#include "server/protocol_component.h"
#include "tests/server/ws_server_support.h"

namespace {

// Fixture on top of TServerTest. Record installs handlers that append to FEvents, and tests that
// check server events call it before Start.
class HandshakeIntegration : public TServerTest {
protected:
  // Events of the server, recorded on the main thread.
  void Record() {
    // C->Protocol is empty for a connection without a subprotocol, so such a connection records
    // "connect " with a trailing blank.
    FServer->OnConnect = [this](TqvrWSConnection* C) { FEvents.push_back("connect " + C->Protocol); };
    FServer->OnDisconnect = [this](TqvrWSConnection*, int Code) {
      FEvents.push_back("disconnect " + std::to_string(Code));
    };
    FServer->OnError = [this](TqvrWSConnection*, const std::string& Text) { FEvents.push_back("error " + Text); };
  }
  std::vector<std::string> FEvents;
};

// A protocol component whose Protocol() returns the comma-separated names passed in. Registering
// it with the server adds those names to the offer.
class TChatProtocol : public TqvrWSProtocolComponent {
public:
  explicit TChatProtocol(std::string Names) : FNames(std::move(Names)) {}
  ~TChatProtocol() override { CloseGate(); }
  std::string Protocol() const override { return FNames; }

private:
  std::string FNames;
};

TEST_F(HandshakeIntegration, RFC6455SampleKeyIsAnsweredWithTheRFCAcceptValue) {
  Record();
  // Start returns the listening port that the raw clients connect to.
  const int Port = Start();
  TRawClient Client(Port);
  Client.Send(UpgradeRequest("/chat", "Origin: http://example.com\r\n"));
  // The accept value is the one RFC 6455 gives for its sample key, so this test relies on
  // UpgradeRequest sending that key. Reading stops at the blank line that ends the head.
  EXPECT_EQ(Client.ReadUntil("\r\n\r\n"),
            "HTTP/1.1 101 Switching Protocols\r\n"
            "Upgrade: websocket\r\n"
            "Connection: Upgrade\r\n"
            "Sec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\n"
            "Server: qvrWebSockets 4.5.2\r\n"
            "\r\n");
  // PumpUntil runs the loop until the predicate holds. The connect event must arrive before the
  // client closes, so the expected order is fixed.
  ASSERT_TRUE(PumpUntil([&] { return FEvents.size() == 1; }));
  Client.Close();
  ASSERT_TRUE(PumpUntil([&] { return FEvents.size() == 2; }));
  // Closing the socket without a close frame gives disconnect code 0.
  EXPECT_EQ(FEvents, (std::vector<std::string>{"connect ", "disconnect 0"}));
}

TEST_F(HandshakeIntegration, RefusedHandshakesCloseWithoutAnyResponse) {
  struct TCase {
    const char* Name;
    std::string Request;
    std::string Error;
  };
  const TCase Cases[] = {
      {"HTTP/1.0", "GET /chat HTTP/1.0\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: x\r\n\r\n",
       "Error Decoding Header: GET"},
      {"upgrade not ending in websocket",
       "GET /chat HTTP/1.1\r\nUpgrade: websocket2\r\nConnection: Upgrade\r\nSec-WebSocket-Key: x\r\n\r\n",
       "Error Decoding Header: WebSocket"},
      {"connection without upgrade",
       "GET /chat HTTP/1.1\r\nUpgrade: websocket\r\nConnection: keep-alive\r\nSec-WebSocket-Key: x\r\n\r\n",
       "Error Decoding Header: Upgrade"},
      {"no key", "GET /chat HTTP/1.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n\r\n",
       "Error Decoding Header: WebSocket-Key"},
      {"key without the blank",
       "GET /chat HTTP/1.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key:abc\r\n\r\n",
       "Error Decoding Header: WebSocket-Key"},
      {"unsupported subprotocols", UpgradeRequest("/chat", "Sec-WebSocket-Protocol: a, b\r\n"),
       "Error Protocol: a\r\nb\r\n not supported."},
      {"origin not allowed", UpgradeRequest("/chat", "Origin: http://evil.example\r\n"),
       "Origin http://evil.example not allowed"},
      {"Hixie-76 key without a space",
       "GET /demo HTTP/1.1\r\nHost: example.com\r\nConnection: Upgrade\r\nSec-WebSocket-Key2: 12998\r\n"
       "Upgrade: WebSocket\r\nSec-WebSocket-Key1: 4 @1  46546xW%0l 1 5\r\n\r\n^n:ds[4U",
       "Error decoding sec-webSocket-key."},
  };
  Record();
  FServer->SecurityOptions.OriginsAllowed = "http://good.example,https://*.good.example";
  const int Port = Start();
  // Each refusal gets a fresh client, and FEvents is cleared so that only this case's error is
  // compared.
  for (const TCase& Case : Cases) {
    SCOPED_TRACE(Case.Name);
    FEvents.clear();
    TRawClient Client(Port);
    Client.Send(Case.Request);
    // The server closes without writing a byte, so the client reads nothing before end of stream.
    EXPECT_EQ(Client.ReadUntilClosed(), "");
    EXPECT_TRUE(Client.PeerClosed());
    ASSERT_TRUE(PumpUntil([&] { return !FEvents.empty(); }));
    EXPECT_EQ(FEvents, std::vector<std::string>{"error " + Case.Error});
  }
  // No connect or disconnect event followed any of them.
  FServer->SetActive(false);
  // Switching the server off and running pending work would surface any late connect or disconnect
  // event. Only the last case's error must remain.
  FLoop.ProcessPending();
  EXPECT_EQ(FEvents.size(), 1u);
}

TEST_F(HandshakeIntegration, OriginMasksAndMissingOriginPass) {
  FServer->SecurityOptions.OriginsAllowed = "http://good.example,https://*.good.example";
  const int Port = Start();
  // The first value matches the https mask through its wildcard, the second matches the first
  // entry ignoring case, and the empty string sends no Origin line, which passes.
  for (const char* Extra : {"Origin: https://www.good.example\r\n", "Origin: HTTP://GOOD.EXAMPLE\r\n", ""}) {
    SCOPED_TRACE(Extra);
    TRawClient Client(Port);
    Client.Send(UpgradeRequest("/chat", Extra));
    // 34 characters are the status line plus its CRLF.
    EXPECT_EQ(Client.ReadUntil("\r\n").substr(0, 34), "HTTP/1.1 101 Switching Protocols\r\n");
  }
}

TEST_F(HandshakeIntegration, SubprotocolIsNegotiatedAgainstRegisteredComponents) {
  TChatProtocol Chat("superchat,chat");
  std::vector<std::string> ChatEvents;
  Chat.OnConnect = [&](TqvrWSConnection* C) { ChatEvents.push_back("connect " + C->Protocol); };
  Record();
  FServer->RegisterProtocol(&Chat);
  // The server's offer is the registered component's name list as given.
  EXPECT_EQ(FServer->ProtocolOffer(), "superchat,chat");
  const int Port = Start();
  TRawClient Client(Port);
  // The client's order wins and its spelling is echoed, so "Chat" is chosen even though the server
  // lists superchat first.
  Client.Send(UpgradeRequest("/chat", "Sec-WebSocket-Protocol: Chat, superchat\r\n"));
  std::string Response = Client.ReadUntil("\r\n\r\n");
  // The protocol line must come right before the accept line.
  EXPECT_NE(Response.find("\r\nSec-WebSocket-Protocol: Chat\r\nSec-WebSocket-Accept: "), std::string::npos)
      << Response;
  ASSERT_TRUE(PumpUntil([&] { return !ChatEvents.empty(); }));
  EXPECT_EQ(ChatEvents, std::vector<std::string>{"connect Chat"});
  // The server's own events see only connections without a subprotocol.
  EXPECT_TRUE(FEvents.empty());
  // The server is switched off before the component is unregistered, and Chat is destroyed at the
  // end of the scope.
  FServer->SetActive(false);
  FServer->UnRegisterProtocol(&Chat);
}

TEST_F(HandshakeIntegration, HandshakeHandlerLinesAreWritten) {
  // The handler receives the response lines before they are written and may edit them. Index 4 is
  // the product line only because no subprotocol line comes before it.
  FServer->OnHandshake = [](TqvrWSConnection*, std::vector<std::string>& Headers) {
    Headers.erase(Headers.begin() + 4);  // the product line
    Headers.push_back("X-Extra: 1");
  };
  const int Port = Start();
  TRawClient Client(Port);
  Client.Send(UpgradeRequest());
  EXPECT_EQ(Client.ReadUntil("\r\n\r\n"),
            "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
            "Sec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\nX-Extra: 1\r\n\r\n");
}

// draft-hixie-thewebsocketprotocol-76 section 1.3 example.
const std::string Hixie76Request =
    "GET /demo HTTP/1.1\r\n"
    "Host: example.com\r\n"
    "Connection: Upgrade\r\n"
    "Sec-WebSocket-Key2: 12998 5 Y3 1  .P00\r\n"
    "Sec-WebSocket-Protocol: sample\r\n"
    "Upgrade: WebSocket\r\n"
    "Sec-WebSocket-Key1: 4 @1  46546xW%0l 1 5\r\n"
    "Origin: http://example.com\r\n"
    "\r\n"
    "^n:ds[4U";

TEST_F(HandshakeIntegration, Hixie76DraftExampleGetsTheDraftDigest) {
  TChatProtocol Sample("sample");
  // Registering "sample" lets the request's Sec-WebSocket-Protocol value be echoed in the head.
  FServer->RegisterProtocol(&Sample);
  const int Port = Start();
  TRawClient Client(Port);
  Client.Send(Hixie76Request);
  const std::string Head =
      "HTTP/1.1 101 WebSocket Protocol Handshake\r\n"
      "Upgrade: WebSocket\r\n"
      "Connection: Upgrade\r\n"
      "Sec-WebSocket-Origin: http://example.com\r\n"
      "Sec-WebSocket-Location: ws://example.com/demo\r\n"
      "Sec-WebSocket-Protocol: sample\r\n"
      "Server: qvrWebSockets 4.5.2\r\n"
      "\r\n";
  // The Hixie-76 head carries no length, so the test reads exactly the head plus the 16-byte
  // digest. It compares the result with the draft's example.
  EXPECT_EQ(Client.ReadExact(Head.size() + 16), Head + "8jKS'y:G*Co,Wxa-");
  FServer->SetActive(false);
  FServer->UnRegisterProtocol(&Sample);
}

TEST_F(HandshakeIntegration, SwitchedOffDialectIsAnsweredThenClosedWithEvents) {
  struct TCase {
    const char* Name;
    bool RFC6455;
    bool Hixie76;
    std::string Request;
  };
  const std::string Hixie76NoProtocol =
      "GET /demo HTTP/1.1\r\nHost: example.com\r\nConnection: Upgrade\r\n"
      "Sec-WebSocket-Key2: 12998 5 Y3 1  .P00\r\nUpgrade: WebSocket\r\n"
      "Sec-WebSocket-Key1: 4 @1  46546xW%0l 1 5\r\nOrigin: http://example.com\r\n\r\n^n:ds[4U";
  const TCase Cases[] = {
      {"Hixie-76 off", true, false, Hixie76NoProtocol},
      {"RFC 6455 off", false, true, UpgradeRequest()},
  };
  Record();
  for (const TCase& Case : Cases) {
    SCOPED_TRACE(Case.Name);
    FEvents.clear();
    // The server is stopped before its dialect switches change, then restarted with the new
    // settings for each case.
    FServer->SetActive(false);
    FServer->Specifications.RFC6455 = Case.RFC6455;
    FServer->Specifications.Drafts.Hixie76 = Case.Hixie76;
    const int Port = Start();
    TRawClient Client(Port);
    Client.Send(Case.Request);
    std::string Answer = Client.ReadUntilClosed();
    // A request in a switched-off dialect is still answered with a 101 status, and then the server
    // closes the socket.
    EXPECT_EQ(Answer.substr(0, 13), "HTTP/1.1 101 ");
    EXPECT_TRUE(Client.PeerClosed());
    ASSERT_TRUE(PumpUntil([&] { return FEvents.size() == 2; }));
    // Such a connection still raises connect, and on closing it raises disconnect with code 0.
    EXPECT_EQ(FEvents, (std::vector<std::string>{"connect ", "disconnect 0"}));
  }
}

}  // namespace
