// The routing of a connection's first request, through the real server on a
// loopback port with raw sockets.
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <mutex>

#include "server/protocol_component.h"
#include "tests/server/ws_server_support.h"

namespace {

class Routing : public TServerTest {};

// Builds the exact 200 answer the server is expected to send: fixed header order, the given
// content type, the body, then one more CRLF. For example, Ok("text/css", "x") ends in
// "\r\n\r\nx\r\n".
std::string Ok(std::string_view ContentType, std::string_view Body) {
  return "HTTP/1.1 200 OK\r\nCache-Control: no-cache\r\nContent-Type: " + std::string(ContentType) +
         "\r\nServer: qvrWebSockets 4.5.2\r\n\r\n" + std::string(Body) + "\r\n";
}

// A minimal GET whose head ends with the empty line, so the server has the complete head once
// these bytes arrive.
std::string Get(std::string_view Path) {
  return "GET " + std::string(Path) + " HTTP/1.1\r\nHost: 127.0.0.1\r\nAccept: */*\r\n\r\n";
}

// A protocol component that answers HTTP requests with what it was given.
class TEchoProtocol : public TqvrWSProtocolComponent {
public:
  ~TEchoProtocol() override { CloseGate(); }
  std::string Protocol() const override { return "echo.proto"; }
  // Receives the part of the path after the protocol name, and the POST body. The returned text
  // becomes the body of a text/html 200. For example, POST /qvr/protocol/ECHO.PROTO/a/b with body
  // "body" gives "path=a/b;body=body".
  std::string HandleHTTPRequest(TqvrWSConnection*, const std::string& Path, const std::string& Body) override {
    return "path=" + Path + ";body=" + Body;
  }
};

// Each case opens a fresh raw connection, sends one request and compares every byte received up to
// the server's close. An empty Expected means the server closed without writing anything.
TEST_F(Routing, PlainRequestsAreAnsweredOrClosedWithExactBytes) {
  struct TCase {
    const char* Name;
    std::string Request;
    std::string Expected;  // everything the client receives before the close
  };
  // Serving of HTML files is off by default, so the page case needs this switched on.
  FServer->Options.HTMLFiles = true;
  // Start returns the bound port. Host is the text the script and page placeholders are expected
  // to be replaced with, so the expected bodies are built from it.
  const int Port = Start();
  const std::string Host = "127.0.0.1:" + std::to_string(Port);
  // A comma joins two file names, and both bodies come back one after the other. A query string is
  // not stripped: "?v=2.js" is looked up as a file name and gets a 404, while "?v=2" no longer
  // ends in a served extension and gets no answer at all. "Upgrade:" without the blank makes the
  // last request a plain GET for a missing .js.
  const TCase Cases[] = {
      {"script with placeholders", Get("/qvrWebSockets.js"),
       Ok("text/javascript; charset=utf-8", "var ws = 'ws://" + Host + "/';\r\n")},
      {"name in capitals, last path segment", Get("/a/b/QVRWEBSOCKETS.JS"),
       Ok("text/javascript; charset=utf-8", "var ws = 'ws://" + Host + "/';\r\n")},
      {"page", Get("/x/dataset.qvr.jsonrpc.html"), Ok("text/html", "<p>" + Host + "</p>\r\n")},
      {"style sheet", Get("/style.css"), Ok("text/css", "p { color: red; }\r\n")},
      {"two scripts in one request", Get("/qvrWebSockets.js,qvrWebSockets.js"),
       Ok("text/javascript; charset=utf-8", "var ws = 'ws://" + Host + "/';\r\nvar ws = 'ws://" + Host + "/';\r\n")},
      {"missing page", Get("/missing.html"), "HTTP/1.1 404 Not Found\r\n\r\n"},
      {"missing script", Get("/nothing.js"), "HTTP/1.1 404 Not Found\r\n\r\n"},
      {"query string stays part of the name", Get("/qvrWebSockets.js?v=2.js"), "HTTP/1.1 404 Not Found\r\n\r\n"},
      {"query string hides the extension from the masks", Get("/qvrWebSockets.js?v=2"), ""},
      {"favicon", Get("/favicon.ico"), ""},
      {"flash bridge movie is not built in", Get("/WebSocketMain.swf"), ""},
      {"session request of the authentication feature", Get("/qvr/req/auth/session/x.js"), ""},
      {"unknown request", Get("/index"), ""},
      {"not HTTP at all", "hello\r\n", ""},
      {"flash policy request", "<policy-file-request/>\r\n", ""},
      {"event stream", "GET /events HTTP/1.1\r\nAccept: text/event-stream\r\n\r\n", ""},
      {"upgrade header without the blank is a plain GET",
       "GET /chat.js HTTP/1.1\r\nUpgrade:websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: x\r\n\r\n",
       "HTTP/1.1 404 Not Found\r\n\r\n"},
  };
  for (const TCase& Case : Cases) {
    SCOPED_TRACE(Case.Name);
    // A new client is needed for each case, because the server closes the connection after every
    // answer.
    TRawClient Client(Port);
    ASSERT_TRUE(Client.Connected());
    Client.Send(Case.Request);
    EXPECT_EQ(Client.ReadUntilClosed(), Case.Expected);
    // Confirms the read ended because the server closed the connection.
    EXPECT_TRUE(Client.PeerClosed());
  }
}

// With both file kinds switched off, requests for files reach OnUnknownProtocol. Each arrives with
// Accept still false, and because the handler leaves it false the connection is closed without an
// answer.
TEST_F(Routing, SwitchedOffFileKindsFallThroughToUnknownProtocol) {
  FServer->Options.JavascriptFiles = false;  // HTMLFiles is off by default
  std::mutex Lock;
  std::vector<std::string> Seen;
  // The handler may run on threads other than the test's, hence the mutex around Seen.
  FServer->OnUnknownProtocol = [&](TqvrWSConnection* Connection, bool& Accept) {
    // HeadersRequest is reached through the server-side connection type. Its first entry is the
    // request line without its line ending.
    auto* Server = dynamic_cast<TqvrWSConnectionServer*>(Connection);
    std::lock_guard Guard(Lock);
    Seen.push_back(Server->HeadersRequest.empty() ? "" : Server->HeadersRequest.front());
    EXPECT_FALSE(Accept);
  };
  const int Port = Start();
  for (const char* Path : {"/qvrWebSockets.js", "/dataset.qvr.jsonrpc.html", "/style.css"}) {
    SCOPED_TRACE(Path);
    TRawClient Client(Port);
    Client.Send(Get(Path));
    EXPECT_EQ(Client.ReadUntilClosed(), "");
    EXPECT_TRUE(Client.PeerClosed());
  }
  // Seen is read under the same lock the handler writes with.
  std::lock_guard Guard(Lock);
  EXPECT_EQ(Seen, (std::vector<std::string>{"GET /qvrWebSockets.js HTTP/1.1", "GET /dataset.qvr.jsonrpc.html HTTP/1.1",
                                             "GET /style.css HTTP/1.1"}));
}

// The read buffer holds 64 bytes and the header is 100 000 bytes long, so the server routes on the
// part of the head it has read. The request line already names the script, so the answer is a 200.
// Only the status line is checked.
TEST_F(Routing, RequestHeadLargerThanTheReadBufferIsRoutedWithWhatArrived) {
  FServer->MaxReadBufferSize = 64;
  const int Port = Start();
  TRawClient Client(Port);
  std::string Request = "GET /qvrWebSockets.js HTTP/1.1\r\nX-Padding: " + std::string(100000, 'a') + "\r\n\r\n";
  Client.Send(Request);
  std::string Answer = Client.ReadUntilClosed();
  // 17 is the length of "HTTP/1.1 200 OK\r\n".
  EXPECT_EQ(Answer.substr(0, 17), "HTTP/1.1 200 OK\r\n");
}

TEST_F(Routing, RefusedTCPConnectionIsClosedWithoutEvents) {
  // The handlers here may run on a connection thread, so the counter is atomic and the error text
  // comes back through a promise.
  std::atomic<int> Events{0};
  std::string Error;
  FServer->SetNotifyEvents(TwsNotifyEvent::neNoSync);
  // Accept arrives true; setting it to false closes the socket before any handshake, with no bytes
  // sent and neither OnConnect nor OnDisconnect raised.
  FServer->OnTCPConnect = [](TqvrWSConnection*, bool& Accept) {
    EXPECT_TRUE(Accept);
    Accept = false;
  };
  FServer->OnConnect = [&](TqvrWSConnection*) { ++Events; };
  FServer->OnDisconnect = [&](TqvrWSConnection*, int) { ++Events; };
  std::promise<std::string> Reported;
  FServer->OnError = [&](TqvrWSConnection* Connection, const std::string& Text) {
    EXPECT_NE(Connection, nullptr);
    // set_value throws if called a second time, so this also requires the error to be reported
    // only once.
    Reported.set_value(Text);
  };
  const int Port = Start();
  TRawClient Client(Port);
  Client.Send(UpgradeRequest());
  EXPECT_EQ(Client.ReadUntilClosed(), "");
  EXPECT_TRUE(Client.PeerClosed());
  auto Future = Reported.get_future();
  ASSERT_EQ(Future.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_EQ(Future.get(), "Connection rejected by server.");
  // Events is checked only after deactivation, so an event raised late cannot slip past the check.
  FServer->SetActive(false);  // joins the connection threads: every event has been raised
  EXPECT_EQ(Events.load(), 0);
}

// Accepting an unknown protocol turns it into a full connection. OnConnect sees it enabled, and
// the client's close later raises exactly one disconnect.
TEST_F(Routing, AcceptedUnknownProtocolIsConnectedAndReportedOnce) {
  FServer->OnUnknownProtocol = [](TqvrWSConnection* Connection, bool& Accept) {
    // The handler takes the request itself.
    dynamic_cast<TqvrWSConnectionServer*>(Connection)->TCP().InputClear();
    Accept = true;
  };
  std::vector<std::string> Order;
  FServer->OnConnect = [&](TqvrWSConnection* Connection) {
    EXPECT_TRUE(Connection->Enabled());
    Order.push_back("connect");
  };
  FServer->OnDisconnect = [&](TqvrWSConnection*, int) { Order.push_back("disconnect"); };
  const int Port = Start();
  {
    TRawClient Client(Port);
    Client.Send("HELLO custom protocol\r\n\r\n");
    // The connect is awaited while the client is still open. Leaving the block closes the socket,
    // and that close drives the disconnect.
    ASSERT_TRUE(PumpUntil([&] { return Order.size() == 1; }));
  }
  ASSERT_TRUE(PumpUntil([&] { return Order.size() == 2; }));
  EXPECT_EQ(Order, (std::vector<std::string>{"connect", "disconnect"}));
}

// A POST to /qvr/xhr/<Guid> delivers its body as a message to the WebSocket connection with that
// Guid. A Guid that no connection has gets no answer and produces no message.
TEST_F(Routing, MessagePostReachesTheNamedConnectionOnly) {
  std::vector<std::string> Messages;
  std::string Guid;
  FServer->OnConnect = [&](TqvrWSConnection* Connection) { Guid = Connection->Guid(); };
  FServer->OnMessage = [&](TqvrWSConnection* Connection, const std::string& Text) {
    EXPECT_EQ(Connection->Guid(), Guid);
    Messages.push_back(Text);
  };
  const int Port = Start();
  TRawClient Socket(Port);
  Socket.Send(UpgradeRequest());
  // Reads only up to the end of the handshake answer, so this socket stays open as the live
  // target.
  ASSERT_NE(Socket.ReadUntil("\r\n\r\n").find("101 Switching Protocols"), std::string::npos);
  // OnConnect fills in Guid; waiting for it makes sure the POST below names a live connection.
  ASSERT_TRUE(PumpUntil([&] { return !Guid.empty(); }));

  {
    SCOPED_TRACE("unknown Guid: no answer");
    TRawClient Poster(Port);
    Poster.Send("POST /qvr/xhr/0123456789ABCDEF0123456789ABCDEF HTTP/1.1\r\nContent-Length: 3\r\n\r\nabc");
    EXPECT_EQ(Poster.ReadUntilClosed(), "");
  }
  {
    SCOPED_TRACE("live Guid");
    TRawClient Poster(Port);
    // The header name is in lower case, so Content-Length must be matched regardless of case. The
    // 11 bytes "hello there" are the body, and the answer is an empty text/html 200.
    Poster.Send("POST /qvr/xhr/" + Guid + " HTTP/1.1\r\ncontent-length: 11\r\n\r\nhello there");
    EXPECT_EQ(Poster.ReadUntilClosed(), Ok("text/html", ""));
  }
  ASSERT_TRUE(PumpUntil([&] { return !Messages.empty(); }));
  // Exactly one message arrives, so the post with the unknown Guid was not delivered anywhere.
  EXPECT_EQ(Messages, std::vector<std::string>{"hello there"});
}

// The component is registered before Start. POST /qvr/protocol/<name>/<rest> picks a component by
// its Protocol name regardless of case, and a name with no component gets no answer.
TEST_F(Routing, ProtocolPostIsAnsweredByTheMatchingComponent) {
  TEchoProtocol Echo;
  FServer->RegisterProtocol(&Echo);
  const int Port = Start();
  {
    TRawClient Poster(Port);
    Poster.Send("POST /qvr/protocol/ECHO.PROTO/a/b HTTP/1.1\r\nContent-Length: 4\r\n\r\nbody");
    EXPECT_EQ(Poster.ReadUntilClosed(), Ok("text/html", "path=a/b;body=body"));
  }
  {
    TRawClient Poster(Port);
    Poster.Send("POST /qvr/protocol/other/a HTTP/1.1\r\nContent-Length: 4\r\n\r\nbody");
    EXPECT_EQ(Poster.ReadUntilClosed(), "");
  }
  // Deactivating first joins the connection threads, so none of them still uses Echo when it is
  // unregistered and then destroyed at the end of the scope.
  FServer->SetActive(false);
  FServer->UnRegisterProtocol(&Echo);
}

}  // namespace
