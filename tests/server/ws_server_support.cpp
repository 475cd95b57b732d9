/*
 * Implements the raw loopback client and the server fixture declared in the header. Every client
 * read goes through ReadSome, which polls the socket against a deadline and appends one recv's
 * worth of bytes. ReadUntil, ReadExact and ReadUntilClosed keep bytes they pulled in but did not
 * hand out in FBuffer, so a later read starts from them. ReadFrame builds on ReadExact to decode
 * one server frame header and payload. The fixture installs its event loop as the platform main
 * loop in SetUp and removes it in TearDown, and PumpUntil runs that loop's queued calls on the
 * test thread.
 */
#include "tests/server/ws_server_support.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <algorithm>
#include <cstring>
#include <thread>
#include <utility>

// A failed connect leaves FSocket at -1 instead of throwing, so Connected() reports it and Send
// and ReadSome return at once.
TRawClient::TRawClient(int Port) {
  FSocket = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in Address{};
  Address.sin_family = AF_INET;
  Address.sin_port = htons(static_cast<std::uint16_t>(Port));
  Address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(FSocket, reinterpret_cast<sockaddr*>(&Address), sizeof Address) != 0) {
    ::close(FSocket);
    FSocket = -1;
    return;
  }
  // Nagle's algorithm is turned off so that small requests go out without waiting for an
  // acknowledgement.
  int One = 1;
  ::setsockopt(FSocket, IPPROTO_TCP, TCP_NODELAY, &One, sizeof One);
}

TRawClient::~TRawClient() { Close(); }

void TRawClient::Close() {
  if (FSocket >= 0) ::close(FSocket);
  FSocket = -1;
}

void TRawClient::Send(std::string_view Bytes) {
  // send may write only part of the bytes, so the loop continues from the rest; MSG_NOSIGNAL keeps
  // a closed peer from raising SIGPIPE, and any error ends the send silently.
  while (!Bytes.empty() && FSocket >= 0) {
    ssize_t Sent = ::send(FSocket, Bytes.data(), Bytes.size(), MSG_NOSIGNAL);
    if (Sent <= 0) return;
    Bytes.remove_prefix(static_cast<std::size_t>(Sent));
  }
}

// FTimedOut and FPeerClosed are only ever set here and in ReadUntilClosed, never cleared, so they
// report whether any earlier read hit them.
bool TRawClient::ReadSome(std::string& Into, int TimeOutMs) {
  if (FSocket < 0) return false;
  auto Deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(TimeOutMs);
  for (;;) {
    auto Left = std::chrono::duration_cast<std::chrono::milliseconds>(Deadline - std::chrono::steady_clock::now());
    if (Left.count() <= 0) {
      FTimedOut = true;
      return false;
    }
    // With a main loop to keep moving, wait in short slices.
    int Slice = WhileWaiting ? std::min<int>(5, static_cast<int>(Left.count())) : static_cast<int>(Left.count());
    pollfd Poll{FSocket, POLLIN, 0};
    // poll also reports a hang-up as ready; recv then returns 0 or an error, which marks the peer
    // closed.
    if (::poll(&Poll, 1, Slice) > 0) break;
    if (WhileWaiting) WhileWaiting();
  }
  char Buffer[65536];
  ssize_t Got = ::recv(FSocket, Buffer, sizeof Buffer, 0);
  if (Got <= 0) {
    FPeerClosed = true;
    return false;
  }
  Into.append(Buffer, static_cast<std::size_t>(Got));
  return true;
}

// Returns and clears FBuffer, including bytes left there by an earlier ReadUntil or ReadExact.
std::string TRawClient::ReadUntilClosed(int TimeOutMs) {
  auto Deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(TimeOutMs);
  while (!FPeerClosed) {
    auto Left = std::chrono::duration_cast<std::chrono::milliseconds>(Deadline - std::chrono::steady_clock::now());
    if (Left.count() <= 0) {
      FTimedOut = true;
      break;
    }
    // ReadSome failing while the peer is still open means a time-out or no socket, so the loop
    // stops instead of spinning.
    if (!ReadSome(FBuffer, static_cast<int>(Left.count())) && !FPeerClosed) break;
  }
  return std::exchange(FBuffer, {});
}

// FBuffer is searched before any read, so a Needle that is already buffered returns without
// touching the socket. For "...\r\n\r\n" followed by frame bytes, ReadUntil("\r\n\r\n") returns
// the headers and leaves the frame bytes for ReadFrame.
std::string TRawClient::ReadUntil(std::string_view Needle, int TimeOutMs) {
  auto Deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(TimeOutMs);
  std::size_t Found;
  while ((Found = FBuffer.find(Needle)) == std::string::npos) {
    auto Left = std::chrono::duration_cast<std::chrono::milliseconds>(Deadline - std::chrono::steady_clock::now());
    // On time-out or close, everything buffered is returned and FBuffer is emptied.
    if (Left.count() <= 0 || !ReadSome(FBuffer, static_cast<int>(Left.count()))) return std::exchange(FBuffer, {});
  }
  std::string Result = FBuffer.substr(0, Found + Needle.size());
  FBuffer.erase(0, Found + Needle.size());
  return Result;
}

std::string TRawClient::ReadExact(std::size_t Count, int TimeOutMs) {
  auto Deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(TimeOutMs);
  while (FBuffer.size() < Count) {
    auto Left = std::chrono::duration_cast<std::chrono::milliseconds>(Deadline - std::chrono::steady_clock::now());
    if (Left.count() <= 0 || !ReadSome(FBuffer, static_cast<int>(Left.count()))) break;
  }
  // A short result still consumes the bytes it returns.
  std::string Result = FBuffer.substr(0, std::min(Count, FBuffer.size()));
  FBuffer.erase(0, Result.size());
  return Result;
}

bool TRawClient::ReadFrame(std::uint8_t& FirstByte, std::string& Payload, int TimeOutMs) {
  std::string Head = ReadExact(2, TimeOutMs);
  if (Head.size() < 2) return false;
  FirstByte = static_cast<std::uint8_t>(Head[0]);
  // The & 0x7F drops the mask bit, and no mask key is read.
  std::uint64_t Length = static_cast<std::uint8_t>(Head[1]) & 0x7F;
  int Extra = Length == 126 ? 2 : Length == 127 ? 8 : 0;
  if (Extra) {
    std::string Bytes = ReadExact(static_cast<std::size_t>(Extra), TimeOutMs);
    if (Bytes.size() < static_cast<std::size_t>(Extra)) return false;
    Length = 0;
    // Extended lengths are big-endian: the bytes 0x01 0x00 after a 126 give 256.
    for (char B : Bytes) Length = (Length << 8) | static_cast<std::uint8_t>(B);
  }
  Payload = ReadExact(static_cast<std::size_t>(Length), TimeOutMs);
  return Payload.size() == Length;
}

// Extra is inserted verbatim before the closing blank line, so each of its headers must already
// end in CR LF.
std::string UpgradeRequest(std::string_view Path, std::string_view Extra, std::string_view Key) {
  std::string Request = "GET " + std::string(Path) + " HTTP/1.1\r\n";
  Request += "Host: server.example.com\r\n";
  Request += "Upgrade: websocket\r\n";
  Request += "Connection: Upgrade\r\n";
  Request += "Sec-WebSocket-Key: " + std::string(Key) + "\r\n";
  Request += "Sec-WebSocket-Version: 13\r\n";
  Request += Extra;
  Request += "\r\n";
  return Request;
}

// The main loop is installed before the server is created. Port 0 in Bindings lets the system pick
// a free port, which Start reads back.
void TServerTest::SetUp() {
  platform::SetMainLoop(&FLoop);
  FFiles.Register("qvrWebSockets.js", "var ws = 'ws{%ssl%}://{%host%}:{%port%}/';");
  FFiles.Register("dataset.qvr.jsonrpc.html", "<p>{%HOST%}:{%Port%}</p>");
  FFiles.Register("style.css", "p { color: red; }");
  FServer = std::make_unique<TqvrWebSocketServer>();
  FServer->Bindings = {{"127.0.0.1", 0, 4}};
  FServer->HTTPFiles = &FFiles;
}

void TServerTest::TearDown() {
  // The server is destroyed first, so calls it queues while going down still run on the installed
  // loop before the loop is removed.
  FServer.reset();
  FLoop.ProcessPending();
  platform::SetMainLoop(nullptr);
}

int TServerTest::Start() {
  FServer->SetActive(true);
  std::vector<int> Ports = FServer->BoundPorts();
  // Returns 0 when nothing was bound.
  return Ports.empty() ? 0 : Ports.front();
}

bool TServerTest::PumpUntil(const std::function<bool()>& Done, int TimeOutMs) {
  auto Deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(TimeOutMs);
  for (;;) {
    // Done is checked after each ProcessPending, so a condition met by the last queued call counts
    // even at the deadline.
    FLoop.ProcessPending();
    if (Done()) return true;
    if (std::chrono::steady_clock::now() >= Deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}
