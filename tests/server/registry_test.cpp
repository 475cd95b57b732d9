// The registry through the real server: lookups, broadcast filters, DisconnectAll,
// Ping, event order, and a peer that stops reading.
#include <gtest/gtest.h>

#include <thread>

#include "server/protocol_component.h"
#include "tests/server/ws_server_support.h"

namespace {

// Each connect keeps a shared owner of its connection and logs the event. A disconnect logs the
// Guid and the close code, and a message logs its text.
class Registry : public TServerTest {
protected:
  void SetUp() override {
    TServerTest::SetUp();
    // Holding the shared pointer keeps the connection object alive after the server lets it go, so
    // tests can still read Guid() or Disconnected() afterwards.
    FServer->OnConnect = [this](TqvrWSConnection* C) {
      FConnections.push_back(C->shared_from_this());
      FLog.push_back("connect");
    };
    FServer->OnDisconnect = [this](TqvrWSConnection* C, int Code) {
      FLog.push_back("disconnect " + C->Guid() + " " + std::to_string(Code));
    };
    FServer->OnMessage = [this](TqvrWSConnection*, const std::string& Text) { FLog.push_back("message " + Text); };
    // Copies the handlers above: connections of "chat" report through it.
    FServer->RegisterProtocol("chat");
  }

  // Opens a connection offering Protocol (empty: none) and waits for its connect event.
  TRawClient& Open(int Port, std::string_view Protocol = {}) {
    std::size_t Before = FConnections.size();
    FClients.push_back(std::make_unique<TRawClient>(Port));
    TRawClient& Client = *FClients.back();
    // The protocol header is added only when one is given. Its CR LF ending keeps the request's
    // header block well formed.
    Client.Send(UpgradeRequest("/", Protocol.empty() ? "" : "Sec-WebSocket-Protocol: " + std::string(Protocol) + "\r\n"));
    EXPECT_EQ(Client.ReadUntil("\r\n\r\n").substr(0, 12), "HTTP/1.1 101");
    // Waiting for the connect event keeps FConnections[i] and FClients[i] on the same connection.
    EXPECT_TRUE(PumpUntil([&] { return FConnections.size() == Before + 1; }));
    return Client;
  }

  // Text frames a client received up to the marker "end".
  static std::vector<std::string> Received(TRawClient& Client) {
    std::vector<std::string> Texts;
    std::uint8_t First = 0;
    std::string Payload;
    while (Client.ReadFrame(First, Payload) && Payload != "end") Texts.push_back(Payload);
    return Texts;
  }

  void EndAll() {
    // Sent after the broadcasts, the marker arrives behind them on each connection, so Received
    // sees every earlier frame.
    for (const auto& Connection : FConnections) EXPECT_TRUE(FServer->WriteData(Connection->Guid(), "end"));
  }

  std::vector<TqvrWSConnectionPtr> FConnections;  // in the order the clients opened
  std::vector<std::unique_ptr<TRawClient>> FClients;
  std::vector<std::string> FLog;
};

// The fourth Broadcast argument excludes Guids and the fifth restricts to Guids, and exclusion
// wins. For "exclude wins", G1 is only excluded, G2 is in both lists and G3 is only included, so
// only client 3 gets it. The protocol matches without regard to case, since "CHAT" and "Chat"
// reach the chat clients. Channels are case-sensitive here: "_quotes" reaches nobody. "_news"
// without a protocol misses client 3 because client 3 speaks chat.
TEST_F(Registry, BroadcastFiltersOnProtocolGuidsAndChannels) {
  const int Port = Start();
  Open(Port);                        // 0: no subprotocol
  Open(Port, "chat");                // 1
  Open(Port, "CHAT");                // 2
  Open(Port, "chat");                // 3
  FConnections[1]->DoSubscribe("_Quotes");
  FConnections[3]->DoSubscribe("_news,_Quotes");
  const std::string G1 = FConnections[1]->Guid(), G2 = FConnections[2]->Guid(), G3 = FConnections[3]->Guid();

  FServer->Broadcast("no protocol");
  FServer->Broadcast("chat", "", "chat");
  FServer->Broadcast("exclude wins", "", "Chat", G1 + "," + G2, G2 + "," + G3);
  FServer->Broadcast("lower-case channel", "_quotes", "chat");
  FServer->Broadcast("channel", "_Quotes", "chat");
  FServer->Broadcast("news without protocol", "_news");
  FServer->Broadcast(TqvrWSBinary{"bin"}, "", "chat", "", G1);
  EndAll();

  EXPECT_EQ(Received(*FClients[0]), std::vector<std::string>{"no protocol"});
  EXPECT_EQ(Received(*FClients[1]), (std::vector<std::string>{"chat", "channel", "bin"}));
  EXPECT_EQ(Received(*FClients[2]), (std::vector<std::string>{"chat"}));
  EXPECT_EQ(Received(*FClients[3]), (std::vector<std::string>{"chat", "exclude wins", "channel"}));
}

// Without the index, "_quotes" matches the subscription "_Quotes". A comma list matches when any
// one of its entries matches.
TEST_F(Registry, WithoutTheChannelIndexChannelsCompareWithoutLetterCase) {
  FServer->Optimizations.Channels.Enabled = false;
  const int Port = Start();
  Open(Port, "chat");
  Open(Port, "chat");
  FConnections[0]->DoSubscribe("_Quotes");
  FServer->Broadcast("lower-case channel", "_quotes", "chat");
  FServer->Broadcast("either", "_other,_QUOTES", "chat");
  EndAll();
  EXPECT_EQ(Received(*FClients[0]), (std::vector<std::string>{"lower-case channel", "either"}));
  EXPECT_TRUE(Received(*FClients[1]).empty());
}

TEST_F(Registry, LookupsByGuidAndIndex) {
  const int Port = Start();
  Open(Port);
  // Plain only connects and never sends an upgrade, so it is listed but has no completed
  // handshake.
  TRawClient Plain(Port);  // connected, never handshaken
  // Listed from accept; its connection object comes with the accept step.
  ASSERT_TRUE(PumpUntil([&] { return FServer->ConnectionList().size() == 2; }));
  EXPECT_EQ(FServer->Count(), 2);

  const std::string Guid = FConnections[0]->Guid();
  EXPECT_EQ(Guid.size(), 32u);
  // The Guid is 32 uppercase hex characters and is the same on every call.
  EXPECT_EQ(Guid.find_first_not_of("0123456789ABCDEF"), std::string::npos) << Guid;
  EXPECT_EQ(FConnections[0]->Guid(), Guid);
  EXPECT_EQ(FServer->GetConnectionByGuid(Guid), FConnections[0]);
  EXPECT_EQ(FServer->GetConnectionByGuid(std::string(32, '0')), nullptr);
  EXPECT_FALSE(FServer->WriteData(std::string(32, '0'), "x"));
  EXPECT_TRUE(FServer->WriteData(Guid, "x"));

  // The connection that has not finished its handshake is listed but not reachable by Guid.
  std::vector<TqvrWSConnectionPtr> Listed = {FServer->GetConnectionByIndex(0), FServer->GetConnectionByIndex(1)};
  ASSERT_TRUE(Listed[0] && Listed[1]);
  // The test assumes no order in the list, so the pending connection is whichever entry is not
  // FConnections[0].
  TqvrWSConnectionPtr Pending = Listed[0] == FConnections[0] ? Listed[1] : Listed[0];
  EXPECT_FALSE(Pending->Enabled());
  EXPECT_FALSE(FServer->WriteData(Pending->Guid(), "x"));
  // An index equal to Count() yields null, while a negative index throws.
  EXPECT_EQ(FServer->GetConnectionByIndex(FServer->Count()), nullptr);
  EXPECT_THROW(FServer->GetConnectionByIndex(-1), std::out_of_range);
}

TEST_F(Registry, DisconnectAllReportsEachConnectionOnceWithItsCloseCode) {
  const int Port = Start();
  for (int I = 0; I < 3; ++I) Open(Port);
  FLog.clear();
  FServer->DisconnectAll();
  for (auto& Client : FClients) {
    Client->ReadUntilClosed();
    EXPECT_TRUE(Client->PeerClosed());
  }
  // Each of the three connections reports exactly one disconnect, with code 0.
  ASSERT_TRUE(PumpUntil([&] { return FLog.size() == 3; }));
  // Deactivating and draining the loop afterwards shows that no second disconnect event is logged.
  FServer->SetActive(false);
  FLoop.ProcessPending();
  std::vector<std::string> Expected;
  for (const auto& Connection : FConnections) Expected.push_back("disconnect " + Connection->Guid() + " 0");
  // Both lists are sorted because the order across connections is not fixed.
  std::sort(Expected.begin(), Expected.end());
  std::sort(FLog.begin(), FLog.end());
  EXPECT_EQ(FLog, Expected);
}

TEST_F(Registry, PingWithoutTextSendsTheLocalTimeStamp) {
  const int Port = Start();
  TRawClient& Client = Open(Port);
  bool Asked = false;
  // The handler starts with Handled false, so without a change every connection is pinged.
  FServer->OnBeforeHeartBeat = [&](TqvrWSServer_Base*, TqvrWSConnection*, bool& Handled) {
    EXPECT_FALSE(Handled);
    Asked = true;
  };
  FServer->Ping("");
  EXPECT_TRUE(Asked);
  std::uint8_t First = 0;
  std::string Payload;
  ASSERT_TRUE(Client.ReadFrame(First, Payload));
  EXPECT_EQ(First, 0x89);
  // An empty text is replaced by the local time as 17 digits.
  EXPECT_EQ(Payload.size(), 17u);  // yyyymmddhhnnsszzz
  EXPECT_EQ(Payload.find_first_not_of("0123456789"), std::string::npos) << Payload;

  // A handled connection is not pinged.
  FServer->OnBeforeHeartBeat = [](TqvrWSServer_Base*, TqvrWSConnection*, bool& Handled) { Handled = true; };
  // Handled makes this ping skip the connection, so the next frame the client reads is "end".
  FServer->Ping("skipped");
  EXPECT_TRUE(FServer->WriteData(FConnections[0]->Guid(), "end"));
  ASSERT_TRUE(Client.ReadFrame(First, Payload));
  EXPECT_EQ(Payload, "end");
}

TEST_F(Registry, EventsOfAConnectionArriveInOrderOnTheMainThread) {
  const std::thread::id Main = std::this_thread::get_id();
  std::vector<std::thread::id> Threads;
  FServer->OnConnect = [&](TqvrWSConnection*) {
    Threads.push_back(std::this_thread::get_id());
    FLog.push_back("connect");
  };
  FServer->OnMessage = [&](TqvrWSConnection*, const std::string& Text) {
    Threads.push_back(std::this_thread::get_id());
    FLog.push_back("message " + Text);
  };
  FServer->OnDisconnect = [&](TqvrWSConnection*, int) {
    Threads.push_back(std::this_thread::get_id());
    FLog.push_back("disconnect");
  };
  const int Port = Start();
  {
    TRawClient Client(Port);
    // Two messages travel in the same write as the upgrade request, and a third follows after the
    // response. The client is then destroyed at the end of the block.
    Client.Send(UpgradeRequest() + ClientFrame(0x81, "1") + ClientFrame(0x81, "2"));
    Client.ReadUntil("\r\n\r\n");
    Client.Send(ClientFrame(0x81, "3"));
  }  // closes without waiting: the events are still queued, in order
  ASSERT_TRUE(PumpUntil([&] { return FLog.size() == 5; })) << ::testing::PrintToString(FLog);
  EXPECT_EQ(FLog, (std::vector<std::string>{"connect", "message 1", "message 2", "message 3", "disconnect"}));
  // Every handler ran on the thread that runs the test.
  for (std::thread::id Thread : Threads) EXPECT_EQ(Thread, Main);
}

TEST_F(Registry, StalledReaderDoesNotHoldUpTheOthers) {
  const int Port = Start();
  TRawClient& Stalled = Open(Port);  // never reads
  (void)Stalled;
  constexpr int Readers = 100;
  for (int I = 0; I < Readers; ++I) Open(Port);
  const std::string Text(1024, 'q');
  constexpr int Messages = 200;
  for (int I = 0; I < Messages; ++I) FServer->Broadcast(Text + std::to_string(I));
  for (int I = 1; I <= Readers; ++I) {
    SCOPED_TRACE(I);
    std::uint8_t First = 0;
    std::string Payload;
    for (int M = 0; M < Messages; ++M) {
      ASSERT_TRUE(FClients[static_cast<std::size_t>(I)]->ReadFrame(First, Payload));
      ASSERT_EQ(Payload, Text + std::to_string(M));
    }
  }
}

TEST_F(Registry, PeerPastThePendingOutputLimitIsDroppedThroughTheExceptionPath) {
  std::vector<std::string> Errors;
  FServer->OnException = [&](TqvrWSConnection* C, const std::exception& E) {
    EXPECT_NE(C, nullptr);
    Errors.push_back(E.what());
  };
  const int Port = Start();
  TRawClient& Stalled = Open(Port);  // never reads
  TRawClient& Reader = Open(Port);
  const std::string Block(64 * 1024, 'b');
  // Far more than the kernel buffers and the 4 MiB of pending output hold.
  for (int I = 0; I < 400 && Errors.empty(); ++I) {
    FServer->Broadcast(Block);
    std::uint8_t First = 0;
    std::string Payload;
    ASSERT_TRUE(Reader.ReadFrame(First, Payload));
    ASSERT_EQ(Payload.size(), Block.size());
  }
  ASSERT_TRUE(PumpUntil([&] { return !Errors.empty(); }));
  // rfind with position 0 tests that the message starts with "Error writing message".
  EXPECT_EQ(Errors.front().rfind("Error writing message", 0), 0u) << Errors.front();
  Stalled.ReadUntilClosed(30000);
  EXPECT_TRUE(Stalled.PeerClosed());
  // The other connection is still served.
  EXPECT_TRUE(FServer->WriteData(FConnections[1]->Guid(), "end"));
  std::uint8_t First = 0;
  std::string Payload;
  ASSERT_TRUE(Reader.ReadFrame(First, Payload));
  EXPECT_EQ(Payload, "end");
}

// Protocol() returns the comma list given, so one component can answer to several names. The
// handlers capture this and the log, so both must outlive the component's registration.
class TNamedProtocol : public TqvrWSProtocolComponent {
public:
  TNamedProtocol(std::string Names, std::vector<std::string>& Log) : FNames(std::move(Names)), FLog(Log) {
    OnConnect = [this](TqvrWSConnection*) { FLog.push_back(FNames + " connect"); };
    OnMessage = [this](TqvrWSConnection*, const std::string& Text) { FLog.push_back(FNames + " message " + Text); };
    OnDisconnect = [this](TqvrWSConnection*, int) { FLog.push_back(FNames + " disconnect"); };
  }
  ~TNamedProtocol() override { CloseGate(); }
  std::string Protocol() const override { return FNames; }

private:
  std::string FNames;
  std::vector<std::string>& FLog;
};

TEST_F(Registry, EventsGoToEveryMatchingComponentAndTheDisconnectToTheFirst) {
  TNamedProtocol First("a,b", FLog), Second("b", FLog);
  FServer->RegisterProtocol(&First);
  FServer->RegisterProtocol(&Second);
  // The offer joins the names in registration order: "chat" from SetUp, then "a,b", then "b".
  EXPECT_EQ(FServer->ProtocolOffer(), "chat,a,b,b");
  FServer->UnRegisterProtocol("chat");  // by name: the owned component goes
  EXPECT_EQ(FServer->ProtocolOffer(), "a,b,b");
  EXPECT_EQ(First.NotifyEvents(), TwsNotifyEvent::neAsynchronous);  // the server's mode
  const int Port = Start();
  {
    TRawClient Client(Port);
    // "B" matches both components without regard to case. Connect and message reach each of them
    // in registration order, but the disconnect reaches only the first.
    Client.Send(UpgradeRequest("/", "Sec-WebSocket-Protocol: B\r\n"));
    Client.ReadUntil("\r\n\r\n");
    Client.Send(ClientFrame(0x81, "hi"));
    ASSERT_TRUE(PumpUntil([&] { return FLog.size() == 4; }));
  }
  ASSERT_TRUE(PumpUntil([&] { return FLog.size() == 5; }));
  EXPECT_EQ(FLog, (std::vector<std::string>{"a,b connect", "b connect", "a,b message hi", "b message hi",
                                             "a,b disconnect"}));
  FServer->SetActive(false);
  // The server is stopped and both components are unregistered before they leave scope, which
  // leaves the offer empty.
  FServer->UnRegisterProtocol(&First);
  FServer->UnRegisterProtocol(&Second);
  EXPECT_EQ(FServer->ProtocolOffer(), "");
}

}  // namespace
