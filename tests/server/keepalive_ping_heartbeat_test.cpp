// Keep-alive through the real server: pings and their pongs, the pending-ping
// list, and the heartbeat with its time-out check.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "platform/date_time.h"
#include "server/close_codes.h"
#include "tests/server/ws_server_support.h"

namespace {

class KeepAlive : public TServerTest {
protected:
  void SetUp() override {
    TServerTest::SetUp();
    FServer->OnConnect = [this](TqvrWSConnection* C) { FConnections.push_back(C->shared_from_this()); };
    FServer->OnDisconnect = [this](TqvrWSConnection*, int Code) { FCodes.push_back(Code); };
    FServer->OnError = [this](TqvrWSConnection*, const std::string& Error) { FErrors.push_back(Error); };
    FServer->OnException = [this](TqvrWSConnection*, const std::exception& E) { FErrors.push_back(E.what()); };
  }

  TRawClient& Open(int Port) {
    std::size_t Before = FConnections.size();
    FClients.push_back(std::make_unique<TRawClient>(Port));
    TRawClient& Client = *FClients.back();
    Client.Send(UpgradeRequest("/"));
    EXPECT_EQ(Client.ReadUntil("\r\n\r\n").substr(0, 12), "HTTP/1.1 101");
    EXPECT_TRUE(PumpUntil([&] { return FConnections.size() == Before + 1; }));
    return Client;
  }

  TqvrWSConnectionTCP& Tcp(std::size_t Index) { return dynamic_cast<TqvrWSConnectionTCP&>(*FConnections.at(Index)); }

  // Answers every ping with its pong until Stop is set; on a thread of its own.
  static void Answer(TRawClient& Client, const std::atomic<bool>& Stop) {
    std::uint8_t First = 0;
    std::string Payload;
    while (!Stop && !Client.PeerClosed())
      if (Client.ReadFrame(First, Payload, 100) && First == 0x89) Client.Send(ClientFrame(0x8A, Payload));
  }

  std::vector<TqvrWSConnectionPtr> FConnections;
  std::vector<std::unique_ptr<TRawClient>> FClients;
  std::vector<int> FCodes;
  std::vector<std::string> FErrors;
};

TEST(HeartBeatTimeStamp, KnownTimeIsWrittenWithoutSeparators) {
  EXPECT_EQ(platform::FormatTimeStamp(platform::EncodeDateTime({2021, 3, 4, 5, 6, 7, 89})), "20210304050607089");
}

TEST_F(KeepAlive, PingWithTimeOutWaitsForTheMatchingPong) {
  const int Port = Start();
  TRawClient& Client = Open(Port);
  TqvrWSConnectionTCP& Connection = Tcp(0);

  // Nobody answers: false once the time ran out; the ping stays pending.
  EXPECT_FALSE(Connection.Ping("abc", 50));
  std::uint8_t First = 0;
  std::string Payload;
  ASSERT_TRUE(Client.ReadFrame(First, Payload));
  EXPECT_EQ(First, 0x89);
  EXPECT_EQ(Payload, "abc");
  EXPECT_EQ(Connection.PendingPings(), 1u);

  std::atomic<bool> Stop{false};
  std::thread Answerer([&] { Answer(Client, Stop); });
  EXPECT_TRUE(Connection.Ping("abc", 5000));
  EXPECT_EQ(Connection.Pong(), "abc");
  // Pong already equals the text: true at once, whether or not its own pong came.
  EXPECT_TRUE(Connection.Ping("abc", 1));
  EXPECT_FALSE(Connection.Ping("abc", 0));  // 0: returns right after sending
  Stop = true;
  Answerer.join();
  EXPECT_NE(Connection.LastPong.load(), 0);
  EXPECT_GE(Connection.LastPing.load(), Connection.FirstPing.load());
}

TEST_F(KeepAlive, PongMatching) {
  struct TCase {
    const char* Name;
    std::vector<std::string> Pings;
    std::string Pong;
    bool Closes;
    std::size_t PendingAfter;
    std::string PongText;
  } Cases[] = {
      {"unsolicited pong is ignored", {}, "x", false, 0, ""},
      {"the answer to the only ping", {"a"}, "a", false, 0, "a"},
      {"an answer to the newer retires the oldest", {"a", "b"}, "b", false, 1, "b"},
      {"a pong matching nothing pending closes", {"a"}, "b", true, 0, ""},
  };
  const int Port = Start();
  for (std::size_t I = 0; I < std::size(Cases); ++I) {
    const TCase& Case = Cases[I];
    SCOPED_TRACE(Case.Name);
    TRawClient& Client = Open(Port);
    TqvrWSConnectionTCP& Connection = Tcp(I);
    for (const std::string& Text : Case.Pings) Connection.Ping(Text);
    Client.Send(ClientFrame(0x8A, Case.Pong));
    if (Case.Closes) {
      Client.ReadUntilClosed();
      EXPECT_FALSE(Client.TimedOut());
      EXPECT_TRUE(PumpUntil([&] { return !FErrors.empty(); }));
      EXPECT_EQ(FErrors.back(), "Received Pong is different from Sent Ping");
      continue;
    }
    // A text after the pong shows the pong was handled.
    Client.Send(ClientFrame(0x81, "after"));
    EXPECT_TRUE(PumpUntil([&] { return Connection.MsgReceived() == "after"; }));
    EXPECT_EQ(Connection.PendingPings(), Case.PendingAfter);
    EXPECT_EQ(Connection.Pong(), Case.PongText);
    EXPECT_TRUE(Connection.Enabled() && !Connection.Disconnected());
  }
}

// Interval and Timeout in both orders: an answering client stays, a silent one
// is dropped by the time-out check through the exception path.
TEST_F(KeepAlive, HeartBeatDropsOnlyTheSilentConnection) {
  struct TCase {
    int Interval, Timeout;
  } Cases[] = {{1, 2}, {2, 1}};
  for (const TCase& Case : Cases) {
    SCOPED_TRACE(std::to_string(Case.Interval) + "," + std::to_string(Case.Timeout));
    FServer.reset();
    FConnections.clear();
    FClients.clear();
    FErrors.clear();
    FCodes.clear();
    SetUp();
    FServer->HeartBeat.Enabled = true;
    FServer->HeartBeat.Interval = Case.Interval;
    FServer->HeartBeat.Timeout = Case.Timeout;
    std::atomic<int> Asked{0};
    FServer->OnBeforeHeartBeat = [&](TqvrWSServer_Base*, TqvrWSConnection* C, bool& Handled) {
      ++Asked;
      Handled = FConnections.size() > 2 && C == FConnections[2].get();  // exempt from pings and the check
    };
    const int Port = Start();
    TRawClient& Answering = Open(Port);
    TRawClient& Silent = Open(Port);
    TRawClient& Exempt = Open(Port);
    std::atomic<bool> Stop{false};
    std::thread Answerer([&] { Answer(Answering, Stop); });
    struct TJoin {
      std::atomic<bool>& Stop;
      std::thread& Thread;
      ~TJoin() {
        Stop = true;
        Thread.join();
      }
    } Join{Stop, Answerer};

    EXPECT_TRUE(PumpUntil([&] { return !FErrors.empty(); }, 15000));
    Silent.ReadUntilClosed(5000);
    EXPECT_TRUE(Silent.PeerClosed());
    ASSERT_EQ(FErrors.size(), 1u);
    EXPECT_EQ(FErrors[0], "HeartBeat Timeout exceeded.");
    EXPECT_TRUE(FConnections[1]->Disconnected());
    // Two more sweeps (and their checks) leave the others alone.
    const int Seen = Asked;
    EXPECT_TRUE(PumpUntil([&] { return Asked >= Seen + 4; }, 15000));
    EXPECT_FALSE(FConnections[0]->Disconnected());
    EXPECT_FALSE(FConnections[2]->Disconnected());
    EXPECT_EQ(Tcp(2).PendingPings(), 0u);
    EXPECT_EQ(FErrors.size(), 1u) << FErrors.back();
    (void)Exempt;
  }
}

}  // namespace
