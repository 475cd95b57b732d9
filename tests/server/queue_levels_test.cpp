// Per-connection queues through the real server: items handed over by any thread
// leave on the connection's own thread, level 0 before 1 before 2.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <thread>

#include "tests/server/ws_server_support.h"

namespace {

class Queues : public TServerTest {
protected:
  void SetUp() override {
    TServerTest::SetUp();
    FServer->OnConnect = [this](TqvrWSConnection* C) { FConnections.push_back(C->shared_from_this()); };
  }

  TRawClient& Open(int Port) {
    FClients.push_back(std::make_unique<TRawClient>(Port));
    TRawClient& Client = *FClients.back();
    Client.Send(UpgradeRequest("/"));
    EXPECT_EQ(Client.ReadUntil("\r\n\r\n").substr(0, 12), "HTTP/1.1 101");
    EXPECT_TRUE(PumpUntil([&] { return FConnections.size() == FClients.size(); }));
    return Client;
  }

  TqvrWSConnectionTCP& Tcp(std::size_t Index) { return dynamic_cast<TqvrWSConnectionTCP&>(*FConnections.at(Index)); }

  // Frames up to the text "end", each as its first byte in hex and its payload.
  static std::vector<std::string> Frames(TRawClient& Client) {
    std::vector<std::string> Result;
    std::uint8_t First = 0;
    std::string Payload;
    while (Client.ReadFrame(First, Payload, 5000) && Payload != "end") {
      char Hex[3];
      std::snprintf(Hex, sizeof Hex, "%02x", First);
      Result.push_back(std::string(Hex) + " " + Payload);
    }
    return Result;
  }

  std::vector<TqvrWSConnectionPtr> FConnections;
  std::vector<std::unique_ptr<TRawClient>> FClients;
};

TEST_F(Queues, LevelsAreWrittenInOrderAcrossAndWithinQueues) {
  FServer->QueueOptions.Ping.Level = TwsQueueMsgLevels::qmLevel0;
  FServer->QueueOptions.Binary.Level = TwsQueueMsgLevels::qmLevel1;
  FServer->QueueOptions.Text.Level = TwsQueueMsgLevels::qmLevel2;
  const int Port = Start();
  TRawClient& Client = Open(Port);
  // Queued by the connection's own thread inside its message handler: nothing can
  // be flushed before every item is in place.
  FServer->SetNotifyEvents(TwsNotifyEvent::neNoSync);
  FServer->OnMessage = [](TqvrWSConnection* C, const std::string&) {
    auto& Connection = dynamic_cast<TqvrWSConnectionTCP&>(*C);
    Connection.WriteData("t1");
    Connection.WriteData("t2");
    std::string Bytes = "b1";
    Connection.WriteData(TqvrWSBinary{Bytes});
    Bytes = "XX";  // the queue holds its own copy
    Connection.Ping("p");
    Connection.WriteData("t3");
    Connection.WriteData("end");
    EXPECT_TRUE(Connection.HasQueuedItems());
  };
  Client.Send(ClientFrame(0x81, "go"));
  EXPECT_EQ(Frames(Client), (std::vector<std::string>{"89 p", "82 b1", "81 t1", "81 t2", "81 t3"}));
}

TEST_F(Queues, QueuedTextLeavesOnTheConnectionsOwnThreadPromptly) {
  FServer->QueueOptions.Text.Level = TwsQueueMsgLevels::qmLevel1;
  const int Port = Start();
  TRawClient& Client = Open(Port);
  TqvrWSConnectionTCP& Connection = Tcp(0);
  {
    // Held write lock: a write on the calling thread could not finish.
    const auto Sent = Connection.SendBytes.load();
    Connection.Lock().Enter();
    std::atomic<bool> Returned{false};
    std::thread Other([&] {
      Connection.WriteData("a");
      Returned = true;
    });
    for (int I = 0; I < 5000 && !Returned; ++I) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_TRUE(Returned);
    EXPECT_EQ(Connection.SendBytes.load(), Sent);
    Connection.Lock().Leave();
    Other.join();
  }
  // No data arrives from the peer: only the wake gets the thread to write it.
  std::uint8_t First = 0;
  std::string Payload;
  ASSERT_TRUE(Client.ReadFrame(First, Payload, 5000));
  EXPECT_EQ(Payload, "a");
  EXPECT_FALSE(Connection.HasQueuedItems());
}

TEST_F(Queues, NothingQueuedIsSentAfterAClose) {
  FServer->QueueOptions.Text.Level = TwsQueueMsgLevels::qmLevel0;
  const int Port = Start();
  TRawClient& Client = Open(Port);
  TqvrWSConnectionTCP& Connection = Tcp(0);
  {
    TqvrLockGuard Hold(Connection.Lock());
    Connection.WriteData("before");
    Connection.Close(1000);
    Connection.WriteData("after");
  }
  std::uint8_t First = 0;
  std::string Payload;
  ASSERT_TRUE(Client.ReadFrame(First, Payload, 5000));
  EXPECT_EQ(First, 0x88);  // the close frame, nothing queued before or after it
  EXPECT_EQ(Payload, std::string("\x03\xe8", 2));
  Client.Send(ClientFrame(0x88, std::string("\x03\xe8", 2)));
  EXPECT_FALSE(Client.ReadFrame(First, Payload, 2000)) << Payload;
  EXPECT_FALSE(Connection.HasQueuedItems());
}

TEST_F(Queues, WithoutLevelsNothingIsQueued) {
  const int Port = Start();
  TRawClient& Client = Open(Port);
  TqvrWSConnectionTCP& Connection = Tcp(0);
  Connection.WriteData("now");
  EXPECT_GT(Connection.SendBytes.load(), 0u);
  EXPECT_FALSE(Connection.HasQueuedItems());
  std::uint8_t First = 0;
  std::string Payload;
  ASSERT_TRUE(Client.ReadFrame(First, Payload, 5000));
  EXPECT_EQ(Payload, "now");
}

}  // namespace
