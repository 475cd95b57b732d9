/*
 * Tests the handshake parser and its helpers without sockets. A server object is built from the
 * request lines, plus a callback that supplies the bytes after the head for Hixie-76. It exposes
 * the parsed headers, builds response lines for a chosen subprotocol and given extension lines,
 * and composes the reply bytes from them. Subprotocol negotiation, origin masks, Hixie-76 key
 * numbers and the request URL are checked as free functions, and failures surface as
 * TqvrWSException messages that the tests compare.
 */
#include "server/handshake.h"

#include <gtest/gtest.h>

#include "server/ws_exception.h"

namespace {

using TLines = std::vector<std::string>;

// The error message a request's parse fails with, or "" when it parses.
std::string ParseError(const TLines& Lines) {
  // Building the object parses the lines, and any header error surfaces as an exception.
  try {
    TqvrWSHandShakeServer H(Lines);
    return "";
  } catch (const TqvrWSException& E) {
    return E.what();
  }
}

TEST(Handshake, Rfc6455SampleRequestGetsTheRfcAcceptValueAndResponseInOrder) {
  // RFC 6455 section 1.3.
  TqvrWSHandShakeServer H({"GET /chat HTTP/1.1", "Host: server.example.com", "Upgrade: websocket",
                           "Connection: Upgrade", "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==",
                           "Origin: http://example.com", "Sec-WebSocket-Protocol: chat, superchat",
                           "Sec-WebSocket-Version: 13"});
  EXPECT_EQ(H.Specification(), TwsSpecification::spRFC6455);
  EXPECT_EQ(H.Get(), "/chat");
  EXPECT_EQ(H.Host(), "server.example.com");
  EXPECT_EQ(H.Origin(), "http://example.com");
  EXPECT_EQ(H.Protocols(), "chat, superchat");
  EXPECT_EQ(H.Version(), "13");
  // Every header the request carries reports as present, and those it lacks report as absent.
  EXPECT_TRUE(H.IsGET() && H.IsUpgrade() && H.IsConnection() && H.IsHost() && H.IsKey() && H.IsOrigin() &&
              H.IsProtocols() && H.IsVersion());
  EXPECT_FALSE(H.IsExtensions() || H.IsKey1() || H.IsKey2());

  std::string Protocol = NegotiateSubprotocol(H.Protocols(), "superchat,chat");
  EXPECT_EQ(Protocol, "chat");  // client order wins
  TLines Expected{"HTTP/1.1 101 Switching Protocols",
                  "Upgrade: websocket",
                  "Connection: Upgrade",
                  "Sec-WebSocket-Protocol: chat",
                  "Sec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=",
                  "Server: qvrWebSockets 4.5.2",
                  "Sec-WebSocket-Extensions: permessage-deflate"};
  // The order is: status, Upgrade, Connection, the protocol line when one was chosen, Accept, the
  // product line, then the extension lines passed in.
  TLines Lines = H.ResponseLines(Protocol, {"Sec-WebSocket-Extensions: permessage-deflate"});
  EXPECT_EQ(Lines, Expected);

  // A handler's extra line is written before the empty line.
  Lines.push_back("X-Extra: 1");
  // ComposeReply joins the lines with CRLF and appends the empty line. Error stays empty on
  // success.
  TqvrWSHandshakeReply Reply = H.ComposeReply(Lines);
  EXPECT_EQ(Reply.Error, "");
  EXPECT_EQ(Reply.Bytes,
            "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
            "Sec-WebSocket-Protocol: chat\r\nSec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\n"
            "Server: qvrWebSockets 4.5.2\r\nSec-WebSocket-Extensions: permessage-deflate\r\nX-Extra: 1\r\n\r\n");
}

TEST(Handshake, WithoutProtocolTheResponseHasNoProtocolLine) {
  // A key line alone is enough to parse; no Upgrade, Connection or Host line is required.
  TqvrWSHandShakeServer H({"GET / HTTP/1.1", "Sec-WebSocket-Key: abc"});
  EXPECT_EQ(NegotiateSubprotocol(H.Protocols(), "chat"), "");
  TLines Expected{"HTTP/1.1 101 Switching Protocols", "Upgrade: websocket", "Connection: Upgrade",
                  "Sec-WebSocket-Accept: " + AcceptValue("abc"), "Server: qvrWebSockets 4.5.2"};
  EXPECT_EQ(H.ResponseLines(""), Expected);
  EXPECT_EQ(H.Get(), "/");
}

TEST(Handshake, HeaderNamesIgnoreCaseAndNeedTheBlankAfterTheColon) {
  // The method and header names match in any case, and a Connection list passes as long as one of
  // its tokens is upgrade.
  TqvrWSHandShakeServer H({"get /x HTTP/1.1", "sec-websocket-key: k1", "HOST: h", "sec-websocket-protocol: p",
                           "upgrade: WebSocket", "connection: keep-alive, upgrade"});
  EXPECT_EQ(H.Key(), "k1");
  EXPECT_EQ(H.Host(), "h");
  EXPECT_EQ(H.Protocols(), "p");
  EXPECT_EQ(H.Get(), "/x");

  // Values are kept exactly as received; the last line of a header wins.
  TqvrWSHandShakeServer Raw({"GET /x HTTP/1.1", "Sec-WebSocket-Key: first", "Sec-WebSocket-Key:  second ",
                             "Sec-WebSocket-Key1:abc"});
  // The second key line overrides the first and keeps its surrounding blanks.
  EXPECT_EQ(Raw.Key(), " second ");
  // Without a blank after the colon, the line is not taken as the Key1 header at all.
  EXPECT_FALSE(Raw.IsKey1());

  EXPECT_EQ(ParseError({"GET /x HTTP/1.1", "Sec-WebSocket-Key:abc"}), "Error Decoding Header: WebSocket-Key");
}

TEST(Handshake, EveryHeaderErrorHasItsMessage) {
  struct TCase {
    const char* Name;
    TLines Lines;
    std::string Error;
  } Cases[] = {
      {"http 1.0", {"GET /chat HTTP/1.0", "Upgrade: websocket", "Sec-WebSocket-Key: k"}, "Error Decoding Header: GET"},
      {"http 1.1 passes", {"GET /chat HTTP/1.1", "Sec-WebSocket-Key: k"}, ""},
      {"upgrade not websocket", {"GET / HTTP/1.1", "Upgrade: h2c", "Sec-WebSocket-Key: k"},
       "Error Decoding Header: WebSocket"},
      {"upgrade any case", {"GET / HTTP/1.1", "Upgrade: WEBSOCKET", "Sec-WebSocket-Key: k"}, ""},
      {"connection without upgrade", {"GET / HTTP/1.1", "Connection: keep-alive", "Sec-WebSocket-Key: k"},
       "Error Decoding Header: Upgrade"},
      {"no key", {"GET / HTTP/1.1", "Upgrade: websocket", "Connection: Upgrade"},
       "Error Decoding Header: WebSocket-Key"},
      {"empty key line counts", {"GET / HTTP/1.1", "Sec-WebSocket-Key: "}, ""},
      {"key2 alone counts", {"GET / HTTP/1.1", "Sec-WebSocket-Key2: 1 2"}, ""},
      {"missing host origin version accepted", {"Sec-WebSocket-Key: k"}, ""},
  };
  // The cases show the rules: only HTTP/1.1 passes, Upgrade must be websocket in any case, and a
  // Connection line without upgrade fails. A key is required, though an empty key or Key2 alone
  // still counts.
  for (const TCase& C : Cases) {
    SCOPED_TRACE(C.Name);
    EXPECT_EQ(ParseError(C.Lines), C.Error);
  }
}

TEST(Handshake, SubprotocolNegotiation) {
  struct TCase {
    const char* Offered;
    const char* Server;
    const char* Result;  // nullptr: refused
  } Cases[] = {
      {"chat, superchat", "superchat,chat", "chat"},
      {"Chat", "chat", "Chat"},
      {" x ,  y", "Y", "y"},
      {"", "chat", ""},
      {"a, b", "chat", nullptr},
      {"a", "", nullptr},
  };
  // Matching ignores case and the blanks around names, and returns the client's spelling. An empty
  // offer yields "", and an offer the server cannot meet throws.
  for (const TCase& C : Cases) {
    SCOPED_TRACE(C.Offered);
    if (C.Result) {
      EXPECT_EQ(NegotiateSubprotocol(C.Offered, C.Server), C.Result);
    } else {
      EXPECT_THROW(NegotiateSubprotocol(C.Offered, C.Server), TqvrWSException);
    }
  }
  try {
    NegotiateSubprotocol("a, b", "chat");
    FAIL();
  } catch (const TqvrWSException& E) {
    // The message lists each offered name followed by CRLF.
    EXPECT_STREQ(E.what(), "Error Protocol: a\r\nb\r\n not supported.");
  }
}

TEST(Handshake, OriginCheckWithMasks) {
  const char* Allowed = "http://a.example,http://*.trusted.org";
  EXPECT_NO_THROW(CheckOrigin("http://a.example", Allowed));
  // The mask's * stands for any run of characters.
  EXPECT_NO_THROW(CheckOrigin("HTTP://www.Trusted.org", Allowed));  // only the second mask, any case
  EXPECT_NO_THROW(CheckOrigin("", Allowed));                        // no Origin line
  EXPECT_NO_THROW(CheckOrigin("http://evil.example", ""));          // check disabled
  // Masks also accept a bracketed character class.
  EXPECT_NO_THROW(CheckOrigin("http://b1", "http://b[0-9]"));
  try {
    CheckOrigin("http://evil.example", Allowed);
    FAIL();
  } catch (const TqvrWSException& E) {
    EXPECT_STREQ(E.what(), "Origin http://evil.example not allowed");
  }
}

TEST(Handshake, Hixie76DraftExamplesGiveTheDraftDigests) {
  struct TCase {
    std::string Key1, Key2, Key3, Digest;
  } Cases[] = {
      // draft-hixie-thewebsocketprotocol-76 section 1.3.
      {"4 @1  46546xW%0l 1 5", "12998 5 Y3 1  .P00", "^n:ds[4U", "8jKS'y:G*Co,Wxa-"},
      // and its section 5.2 walk-through.
      {"18x 6]8vM;54 *(5:  {   U1]8  z [  8", "1_ tx7X d  <  nw  334J702) 7]o}` 0", "Tm[K T2u",
       "fQJ,fN/4F4!~K~MH"},
  };
  for (const TCase& C : Cases) {
    SCOPED_TRACE(C.Key1);
    // Counts calls to show that the key-3 callback runs once, during construction.
    int Calls = 0;
    TqvrWSHandShakeServer H({"GET /demo HTTP/1.1", "Host: example.com", "Connection: Upgrade",
                             "Sec-WebSocket-Key2: " + C.Key2, "Upgrade: WebSocket", "Sec-WebSocket-Key1: " + C.Key1,
                             "Origin: http://example.com"},
                            [&] {
                              ++Calls;
                              return C.Key3;
                            });
    EXPECT_EQ(Calls, 1);
    EXPECT_EQ(H.Specification(), TwsSpecification::spHixie76);
    EXPECT_EQ(H.Key3(), C.Key3);
    TLines Expected{"HTTP/1.1 101 WebSocket Protocol Handshake",
                    "Upgrade: WebSocket",
                    "Connection: Upgrade",
                    "Sec-WebSocket-Origin: http://example.com",
                    "Sec-WebSocket-Location: ws://example.com/demo",
                    "Sec-WebSocket-Protocol: *",
                    "Server: qvrWebSockets 4.5.2"};
    // Extension lines passed in are dropped for Hixie-76.
    TLines Lines = H.ResponseLines("", {"Sec-WebSocket-Extensions: ignored"});
    EXPECT_EQ(Lines, Expected);
    TqvrWSHandshakeReply Reply = H.ComposeReply(Lines);
    EXPECT_EQ(Reply.Error, "");
    ASSERT_GE(Reply.Bytes.size(), 16u);
    // The reply is the head, the blank line, then the 16-byte digest.
    EXPECT_EQ(Reply.Bytes.substr(Reply.Bytes.size() - 16), C.Digest);
    EXPECT_EQ(Reply.Bytes.substr(Reply.Bytes.size() - 20, 4), "\r\n\r\n");
  }
  TqvrWSHandShakeServer WithProtocol({"GET / HTTP/1.1", "Sec-WebSocket-Key1: 1 2", "Sec-WebSocket-Key2: 3 4"});
  // Index 5 is where the protocol line sits in the Hixie-76 head.
  EXPECT_EQ(WithProtocol.ResponseLines("chat")[5], "Sec-WebSocket-Protocol: chat");
}

TEST(Handshake, Hixie76KeyNumbers) {
  struct TCase {
    const char* Key;
    bool Ok;
    std::uint32_t Number;
  } Cases[] = {
      {"1 0", true, 10},
      {"7  ", true, 3},                      // 7 / 2, truncated
      {"99999999999 ", true, 1215752191u},  // digits taken modulo 2^32
      {"12345", false, 0},                   // no space
      {" ", true, 0},
  };
  // A key's digits are read as one number and divided by the key's count of spaces. "1 0" gives 10
  // / 1 = 10 and "7  " gives 7 / 2 = 3. "99999999999 " wraps to 99999999999 - 23 * 2^32 =
  // 1215752191, and " " gives 0. A key with no space fails.
  for (const TCase& C : Cases) {
    SCOPED_TRACE(C.Key);
    std::uint32_t N = 0;
    EXPECT_EQ(Hixie76KeyNumber(C.Key, N), C.Ok);
    if (C.Ok) {
      EXPECT_EQ(N, C.Number);
    }
  }
}

TEST(Handshake, Hixie76KeyWithoutSpaceStillYieldsTheHeadWithoutDigest) {
  TqvrWSHandShakeServer H({"GET /demo HTTP/1.1", "Host: h", "Sec-WebSocket-Key1: 12345", "Sec-WebSocket-Key2: 1 2"},
                          [] { return std::string("abcdefgh"); });
  TLines Lines = H.ResponseLines("");
  TqvrWSHandshakeReply Reply = H.ComposeReply(Lines);
  // A bad key number does not throw at parse time. ComposeReply reports the error and still
  // returns the head, ending with the blank line but without a digest.
  EXPECT_EQ(Reply.Error, "Error decoding sec-webSocket-key.");
  EXPECT_EQ(Reply.Bytes.substr(Reply.Bytes.size() - 4), "\r\n\r\n");
  EXPECT_EQ(Reply.Bytes.find("Sec-WebSocket-Location: ws://h/demo\r\n") != std::string::npos, true);
  // Asking for the digest directly throws instead.
  EXPECT_THROW(H.Hixie76Digest(), TqvrWSException);
}

TEST(Handshake, Key3IsAskedForOnlyWhenBothHixieKeysAreSet) {
  int Calls = 0;
  auto Reader = [&] {
    ++Calls;
    return std::string();
  };
  TqvrWSHandShakeServer A({"GET / HTTP/1.1", "Sec-WebSocket-Key1: 1 2"}, Reader);
  TqvrWSHandShakeServer B({"GET / HTTP/1.1", "Sec-WebSocket-Key: k"}, Reader);
  // A lone Key1 or an RFC 6455 key does not trigger a read.
  EXPECT_EQ(Calls, 0);
  TqvrWSHandShakeServer C({"GET / HTTP/1.1", "Sec-WebSocket-Key1: 1 2", "Sec-WebSocket-Key2: 3 4"}, Reader);
  EXPECT_EQ(Calls, 1);
  EXPECT_EQ(C.Key3(), "");  // no bytes after the head: the digest covers the two numbers only
  // An empty key 3 still composes without error.
  EXPECT_EQ(C.ComposeReply({}).Error, "");
}

TEST(Handshake, RequestUrl) {
  // The URL is the second token of a GET line. Repeated blanks are skipped, and other methods give
  // "".
  EXPECT_EQ(RequestURL("GET /chat?x=1 HTTP/1.1"), "/chat?x=1");
  EXPECT_EQ(RequestURL("GET  /a  HTTP/1.1"), "/a");
  EXPECT_EQ(RequestURL("POST /a HTTP/1.1"), "");
}

}  // namespace
