/*
 * Implements the test client and fixture. TQvrClient opens a loopback TCP socket, performs the
 * WebSocket upgrade by hand and keeps received bytes in FBuffer, from which ReadFrame cuts whole
 * server frames. The fixture installs FLoop as the main loop, so server work happens only while
 * Next or PumpUntil call ProcessPending on the test thread. Start registers the protocol with the
 * server before activating it and reads back the port the system chose; Connect then waits for the
 * session text each new client receives first.
 */
#include "tests/message/protocol_qvr_support.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "server/http_files.h"
#include "tests/server/frame_test_support.h"

TQvrClient::TQvrClient(int Port, std::string_view Protocol) {
  FSocket = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in Address{};
  Address.sin_family = AF_INET;
  Address.sin_port = htons(static_cast<std::uint16_t>(Port));
  Address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // On a failed connect the socket is closed and Open() stays false.
  if (::connect(FSocket, reinterpret_cast<sockaddr*>(&Address), sizeof Address) != 0) {
    Close();
    return;
  }
  int One = 1;
  ::setsockopt(FSocket, IPPROTO_TCP, TCP_NODELAY, &One, sizeof One);
  std::string Request = "GET /qvr HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                        "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n";
  // The subprotocol header is sent only when a name is given.
  if (!Protocol.empty()) Request += "Sec-WebSocket-Protocol: " + std::string(Protocol) + "\r\n";
  Request += "\r\n";
  ::send(FSocket, Request.data(), Request.size(), MSG_NOSIGNAL);
  auto Deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  std::size_t End;
  // Reads until the blank line that ends the response head; a poll time-out just loops until the
  // 10-second deadline, while a closed socket gives up.
  while ((End = FBuffer.find("\r\n\r\n")) == std::string::npos) {
    if (std::chrono::steady_clock::now() > Deadline || !Fill(100)) {
      if (FClosed || std::chrono::steady_clock::now() > Deadline) return;
    }
  }
  const std::string Head = FBuffer.substr(0, End);
  // Bytes after the head stay in FBuffer, since the first frame may arrive in the same read.
  FBuffer.erase(0, End + 4);
  // Only the status line is checked: any 101 response counts as open.
  FOpen = Head.rfind("HTTP/1.1 101", 0) == 0;
}

TQvrClient::~TQvrClient() { Close(); }

void TQvrClient::Close() {
  if (FSocket >= 0) ::close(FSocket);
  FSocket = -1;
}

bool TQvrClient::Fill(int WaitMs) {
  if (FSocket < 0) return false;
  pollfd Poll{FSocket, POLLIN, 0};
  // A time-out or poll error returns false without marking the socket closed; only recv returning
  // 0 or less sets FClosed.
  if (::poll(&Poll, 1, WaitMs) <= 0) return false;
  char Buffer[65536];
  ssize_t Got = ::recv(FSocket, Buffer, sizeof Buffer, 0);
  if (Got <= 0) {
    FClosed = true;
    return false;
  }
  FBuffer.append(Buffer, static_cast<std::size_t>(Got));
  return true;
}

void TQvrClient::SendFrame(std::uint8_t FirstByte, std::string_view Payload) {
  std::string Frame = frame_test::ClientFrame(FirstByte, Payload);
  std::string_view Bytes = Frame;
  // send may write only part of the frame, so the rest is sent again until all is written or send
  // fails.
  while (!Bytes.empty() && FSocket >= 0) {
    ssize_t Sent = ::send(FSocket, Bytes.data(), Bytes.size(), MSG_NOSIGNAL);
    if (Sent <= 0) return;
    Bytes.remove_prefix(static_cast<std::size_t>(Sent));
  }
}

// 0x81 is FIN with the text opcode; 0x82 below is FIN with the binary opcode.
void TQvrClient::SendText(std::string_view Text) { SendFrame(0x81, Text); }

void TQvrClient::SendBinary(std::string_view Data) { SendFrame(0x82, Data); }

std::optional<std::pair<int, std::string>> TQvrClient::ReadFrame(int WaitMs) {
  for (;;) {
    // Server frames are unmasked (RFC 6455 section 5.1).
    if (FBuffer.size() >= 2) {
      const auto Byte = [&](std::size_t I) { return static_cast<std::uint8_t>(FBuffer[I]); };
      std::size_t Header = 2;
      // The mask bit is cleared; 126 and 127 announce a 16-bit or 64-bit length, e.g. 0x7E
      // followed by 0x01 0x00 gives Header 4 and Length 256.
      std::uint64_t Length = Byte(1) & 0x7F;
      if (Length == 126) {
        Header = 4;
        if (FBuffer.size() >= Header) Length = (Byte(2) << 8) | Byte(3);
      } else if (Length == 127) {
        Header = 10;
        if (FBuffer.size() >= Header) {
          Length = 0;
          for (std::size_t I = 2; I < 10; ++I) Length = (Length << 8) | Byte(I);
        }
      }
      // Until all extended length bytes have arrived, the size check against Header fails and more
      // bytes are read.
      if (FBuffer.size() >= Header && FBuffer.size() - Header >= Length) {
        // The low four bits of the first byte are the opcode, 1 for text and 8 for close.
        std::pair<int, std::string> Frame{Byte(0) & 0x0F, FBuffer.substr(Header, Length)};
        FBuffer.erase(0, Header + Length);
        return Frame;
      }
    }
    if (!Fill(WaitMs)) return std::nullopt;
  }
}

std::string AckText(std::string_view Id) {
  return R"({"jsonrpc":"2.0","result":{"method":"qvr@acknowledgment"},"id":")" + std::string(Id) + "\"}";
}

// --- fixture ---------------------------------------------------------------------------

void TQvrServerTest::SetUp() {
  // Server and protocol post their work to FLoop, which runs only when the test pumps it.
  platform::SetMainLoop(&FLoop);
  FServer = std::make_unique<TqvrWebSocketServer>();
  // Port 0 lets the system pick a free port; Start reads it back.
  FServer->Bindings = {{"127.0.0.1", 0, 4}};
}

void TQvrServerTest::TearDown() {
  // Deactivating first lets the pending pass run its queued work while protocol and server still
  // exist; the protocol is destroyed before the server it was registered with.
  if (FServer) FServer->SetActive(false);
  FLoop.ProcessPending();
  FProtocol.reset();
  FServer.reset();
  // A last pass runs what is still pending before the loop is detached.
  FLoop.ProcessPending();
  platform::SetMainLoop(nullptr);
}

std::unique_ptr<TqvrWSProtocol_qvr_Server> TQvrServerTest::MakeProtocol() {
  return std::make_unique<TqvrWSProtocol_qvr_Server>();
}

void TQvrServerTest::Start() {
  // A protocol the test already made, with its handlers, is kept.
  if (!FProtocol) FProtocol = MakeProtocol();
  FProtocol->SetServer(FServer.get());
  // The protocol is registered and loaded before SetActive, so it is in place before any client
  // connects.
  FProtocol->Loaded();
  FServer->SetActive(true);
  std::vector<int> Ports = FServer->BoundPorts();
  ASSERT_FALSE(Ports.empty());
  FPort = Ports.front();
}

bool TQvrServerTest::PumpUntil(const std::function<bool()>& Done, int TimeOutMs) {
  auto Deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(TimeOutMs);
  for (;;) {
    FLoop.ProcessPending();
    if (Done()) return true;
    if (std::chrono::steady_clock::now() >= Deadline) return false;
    // Sleeping 1 ms between passes keeps the wait from spinning.
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

std::string TQvrServerTest::Next(TQvrClient& Client, int TimeOutMs) {
  auto Deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(TimeOutMs);
  while (std::chrono::steady_clock::now() < Deadline) {
    FLoop.ProcessPending();
    // Each round runs the loop, then waits at most 2 ms for a frame; frames that are neither text
    // nor close, such as ping or binary, are skipped.
    if (auto Frame = Client.ReadFrame(2)) {
      if (Frame->first == 1) return Frame->second;
      if (Frame->first == 8) return "<close>";
      continue;
    }
    // The "<closed>", "<close>" and "<time-out>" texts make a failed comparison show what
    // happened.
    if (Client.Closed()) return "<closed>";
  }
  return "<time-out>";
}

std::unique_ptr<TQvrClient> TQvrServerTest::Connect(std::string* Guid) {
  auto Client = std::make_unique<TQvrClient>(FPort, BaseProtocolName);
  EXPECT_TRUE(Client->Open());
  const std::string Session = Next(*Client);
  // {"jsonrpc":"2.0","result":{"method":"qvr@session","message":"<guid>"},"qos":...,"id":"<guid>"}
  const std::string Prefix = R"({"jsonrpc":"2.0","result":{"method":"qvr@session","message":")";
  EXPECT_EQ(Session.rfind(Prefix, 0), 0u) << Session;
  // The guid is the 32 characters after the prefix; a shorter text leaves Guid unchanged.
  if (Guid && Session.size() >= Prefix.size() + 32) *Guid = Session.substr(Prefix.size(), 32);
  return Client;
}

void TQvrServerTest::ExpectNothingMore(TQvrClient& Client) {
  // The probe has no id, so it gets no acknowledgment; its only reply is the protocol name, and
  // any text queued earlier would arrive before it.
  Client.SendText(R"({"jsonrpc":"2.0","method":"qvr@protocol"})");
  EXPECT_EQ(Next(Client), BaseProtocolName);
}
