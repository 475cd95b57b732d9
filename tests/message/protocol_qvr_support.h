#pragma once
// Helpers of the message protocol server's integration tests: a small WebSocket
// client on 127.0.0.1 that negotiates a subprotocol, and a fixture that runs a
// server with a TqvrWSProtocol_qvr_Server on a free port, its main loop on the
// test thread.
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/event_loop.h"
#include "protocols/message/protocol_qvr_server.h"
#include "server/ws_server.h"

class TQvrClient {
public:
  TQvrClient(int Port, std::string_view Protocol);
  ~TQvrClient();
  TQvrClient(const TQvrClient&) = delete;
  TQvrClient& operator=(const TQvrClient&) = delete;

  // The 101 response arrived and named the subprotocol.
  bool Open() const { return FOpen; }
  void SendText(std::string_view Text);
  void SendBinary(std::string_view Data);
  void Close();
  // The socket's next complete frame, when one is there within WaitMs; sets
  // Closed() when the server closed the connection.
  std::optional<std::pair<int, std::string>> ReadFrame(int WaitMs);
  bool Closed() const { return FClosed; }

private:
  friend class TQvrServerTest;
  bool Fill(int WaitMs);
  void SendFrame(std::uint8_t FirstByte, std::string_view Payload);

  int FSocket = -1;
  bool FOpen = false;
  bool FClosed = false;
  std::string FBuffer;
};

class TQvrServerTest : public ::testing::Test {
protected:
  void SetUp() override;
  void TearDown() override;

  // Registers the component (made by MakeProtocol) and activates the server.
  virtual std::unique_ptr<TqvrWSProtocol_qvr_Server> MakeProtocol();
  void Start();
  // A client of the message protocol whose session text has been read.
  std::unique_ptr<TQvrClient> Connect(std::string* Guid = nullptr);
  // The next text message of the client, running the main loop meanwhile; empty
  // when none came within TimeOutMs.
  std::string Next(TQvrClient& Client, int TimeOutMs = 10000);
  // Proves that nothing else was sent to the client: the next text is the plain
  // protocol name answering a probe sent now.
  void ExpectNothingMore(TQvrClient& Client);
  // Runs the main loop until Done or the time-out.
  bool PumpUntil(const std::function<bool()>& Done, int TimeOutMs = 10000);

  platform::TEventLoop FLoop;
  std::unique_ptr<TqvrWebSocketServer> FServer;
  std::unique_ptr<TqvrWSProtocol_qvr_Server> FProtocol;
  int FPort = 0;
};

// '{"jsonrpc":"2.0","result":{"method":"qvr@acknowledgment"},"id":"<Id>"}'
std::string AckText(std::string_view Id);
