#pragma once
// Helpers of the server's integration tests: a raw loopback client, a server
// fixture bound to 127.0.0.1 on a free port with the main loop on the test thread.
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "platform/event_loop.h"
#include "server/http_files.h"
#include "server/ws_server.h"
#include "tests/server/frame_test_support.h"

// A blocking TCP client on 127.0.0.1 with bounded reads.
class TRawClient {
public:
  explicit TRawClient(int Port);
  ~TRawClient();
  TRawClient(const TRawClient&) = delete;
  TRawClient& operator=(const TRawClient&) = delete;

  bool Connected() const { return FSocket >= 0; }
  void Send(std::string_view Bytes);
  // Everything until the server closes the socket (or TimeOutMs passes; then
  // TimedOut() is true).
  std::string ReadUntilClosed(int TimeOutMs = 10000);
  // Reads until Needle has arrived (or the socket closes, or the time-out); returns all read.
  std::string ReadUntil(std::string_view Needle, int TimeOutMs = 10000);
  // Reads exactly Count bytes (fewer when the socket closes or time runs out).
  std::string ReadExact(std::size_t Count, int TimeOutMs = 10000);
  // One unmasked server frame: its first byte and its payload; false on close or time-out.
  bool ReadFrame(std::uint8_t& FirstByte, std::string& Payload, int TimeOutMs = 10000);
  bool TimedOut() const { return FTimedOut; }
  // Called while a read waits (e.g. to run the main loop that answers).
  std::function<void()> WhileWaiting;
  bool PeerClosed() const { return FPeerClosed; }
  void Close();

private:
  // One read of what is available within TimeOutMs; false on close or time-out.
  bool ReadSome(std::string& Into, int TimeOutMs);

  int FSocket = -1;
  std::string FBuffer;  // read and not yet handed out
  bool FTimedOut = false;
  bool FPeerClosed = false;
};

// RFC 6455 upgrade request for the given path and extra header lines (each ending CR LF).
std::string UpgradeRequest(std::string_view Path = "/chat", std::string_view Extra = "",
                           std::string_view Key = "dGhlIHNhbXBsZSBub25jZQ==");

// A masked client frame (RFC 6455 section 5.3) with a fixed key.
// A masked client frame, shortest length form.
using frame_test::ClientFrame;

class TServerTest : public ::testing::Test {
protected:
  void SetUp() override;
  void TearDown() override;

  // Activates the server and returns the bound port.
  int Start();
  // Runs the main loop's queued calls until Done is true or TimeOutMs passes.
  bool PumpUntil(const std::function<bool()>& Done, int TimeOutMs = 10000);

  platform::TEventLoop FLoop;
  TqvrHTTPFiles FFiles;
  std::unique_ptr<TqvrWebSocketServer> FServer;
};
