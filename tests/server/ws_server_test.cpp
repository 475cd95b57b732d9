// The server component: settings, Active and its lifecycle.
#include <gtest/gtest.h>

#include <stdexcept>

#include "tests/server/ws_server_support.h"

namespace {

// WSServer is a fixture alias that gives these tests their own suite name.
class WSServer : public TServerTest {};

TEST_F(WSServer, DefaultsAreTheDocumentedOnes) {
  // A local server is used because SetUp has already changed the fixture's Bindings and HTTPFiles.
  TqvrWebSocketServer Server;
  EXPECT_FALSE(Server.Active());
  EXPECT_EQ(Server.Port, 80);
  EXPECT_TRUE(Server.Bindings.empty());
  EXPECT_EQ(Server.MaxConnections, 0);
  EXPECT_EQ(Server.NotifyEvents(), TwsNotifyEvent::neAsynchronous);
  EXPECT_TRUE(Server.Specifications.RFC6455);
  EXPECT_TRUE(Server.Specifications.Drafts.Hixie76);
  EXPECT_EQ(Server.SecurityOptions.OriginsAllowed, "");
  EXPECT_FALSE(Server.HeartBeat.Enabled);
  EXPECT_EQ(Server.HeartBeat.Interval, 300);
  EXPECT_EQ(Server.HeartBeat.Timeout, 0);
  EXPECT_EQ(Server.QueueOptions.Text.Level, TwsQueueMsgLevels::qmNone);
  EXPECT_EQ(Server.Version(), "4.5.2");
  EXPECT_EQ(Server.Options.ReadTimeOut(), 10);
  EXPECT_EQ(Server.Options.WriteTimeOut, 0);
  EXPECT_FALSE(Server.Options.HTMLFiles);
  EXPECT_TRUE(Server.Options.JavascriptFiles);
  EXPECT_EQ(Server.Options.FragmentedMessages, TwsFragmentedMessages::frgOnlyBuffer);
  EXPECT_FALSE(Server.Options.CleanDisconnect);
  EXPECT_TRUE(Server.Options.RaiseDisconnectExceptions);
  EXPECT_FALSE(Server.Options.ValidateUTF8);
  EXPECT_FALSE(Server.UseNagle);
  EXPECT_EQ(Server.MaxReadBufferSize, 1024000u);
  EXPECT_TRUE(Server.Optimizations.Connections.Enabled);
  EXPECT_EQ(Server.Optimizations.Connections.CacheSize, 100);
  EXPECT_TRUE(Server.Optimizations.Channels.Enabled);
  EXPECT_TRUE(Server.Optimizations.ConnectionsFree.Enabled);
  EXPECT_EQ(Server.Optimizations.ConnectionsFree.Interval, 60);
  EXPECT_FALSE(Server.TCPKeepAlive.Enabled);
  EXPECT_EQ(Server.TCPKeepAlive.Time, 7200000);
  EXPECT_EQ(Server.TCPKeepAlive.Interval, 1000);
}

TEST_F(WSServer, ReadTimeOutOfZeroOrLessReadsBackAsOne) {
  // 0 and -5 must read back as 1, while 1 and 25 read back unchanged.
  for (int Value : {0, -5, 1, 25}) {
    SCOPED_TRACE(Value);
    FServer->Options.SetReadTimeOut(Value);
    EXPECT_EQ(FServer->Options.ReadTimeOut(), Value <= 0 ? 1 : Value);
  }
}

TEST_F(WSServer, ActiveTrueWhileActiveClosesEveryConnectionAndKeepsThePort) {
  std::vector<std::string> Events;
  FServer->OnConnect = [&](TqvrWSConnection*) { Events.push_back("connect"); };
  FServer->OnDisconnect = [&](TqvrWSConnection*, int) { Events.push_back("disconnect"); };
  int Startups = 0;
  FServer->OnStartup = [&](TqvrWSServer_Base*) { ++Startups; };
  const int Port = Start();
  TRawClient First(Port), Second(Port);
  First.Send(UpgradeRequest());
  Second.Send(UpgradeRequest());
  // Waiting for each handshake reply ensures both connections exist before the pump counts their
  // connect events.
  First.ReadUntil("\r\n\r\n");
  Second.ReadUntil("\r\n\r\n");
  ASSERT_TRUE(PumpUntil([&] { return Events.size() == 2; }));

  // SetActive(true) is called a second time on an already active server.
  FServer->SetActive(true);
  First.ReadUntilClosed();
  Second.ReadUntilClosed();
  EXPECT_TRUE(First.PeerClosed());
  EXPECT_TRUE(Second.PeerClosed());
  ASSERT_TRUE(PumpUntil([&] { return Events.size() == 4; }));
  EXPECT_EQ(Events, (std::vector<std::string>{"connect", "connect", "disconnect", "disconnect"}));

  EXPECT_TRUE(FServer->Active());
  // The same port stays bound and OnStartup is not raised again.
  EXPECT_EQ(FServer->BoundPorts(), std::vector<int>{Port});
  EXPECT_EQ(Startups, 1);
  TRawClient Third(Port);
  // A plain HTTP file request checks that the listener still accepts and serves; only the status
  // line is compared.
  Third.Send("GET /qvrWebSockets.js HTTP/1.1\r\n\r\n");
  EXPECT_EQ(Third.ReadUntilClosed().substr(0, 15), "HTTP/1.1 200 OK");
}

TEST_F(WSServer, BindFailureAbortsTheActivation) {
  const int Port = Start();
  TqvrWebSocketServer Second;
  // This binding asks for the port the fixture's server already holds.
  Second.Bindings = {{"127.0.0.1", Port, 4}};
  std::vector<std::string> Seen;
  Second.OnStartup = [&](TqvrWSServer_Base*) { Seen.push_back("startup"); };
  Second.OnShutdown = [&](TqvrWSServer_Base*) { Seen.push_back("shutdown"); };
  EXPECT_THROW(Second.SetActive(true), std::exception);
  EXPECT_FALSE(Second.Active());
  // A failed activation raises OnShutdown but never OnStartup.
  EXPECT_EQ(Seen, std::vector<std::string>{"shutdown"});
  // The first server still serves.
  TRawClient Client(Port);
  Client.Send("GET /qvrWebSockets.js HTTP/1.1\r\n\r\n");
  EXPECT_EQ(Client.ReadUntilClosed().substr(0, 15), "HTTP/1.1 200 OK");
}

TEST_F(WSServer, DeactivationClosesConnectionsAndRaisesShutdownAfterwards) {
  std::vector<std::string> Seen;
  FServer->OnStartup = [&](TqvrWSServer_Base*) { Seen.push_back("startup"); };
  FServer->OnShutdown = [&](TqvrWSServer_Base*) { Seen.push_back("shutdown"); };
  FServer->OnDisconnect = [&](TqvrWSConnection*, int) { Seen.push_back("disconnect"); };
  const int Port = Start();
  TRawClient Client(Port);
  Client.Send(UpgradeRequest());
  Client.ReadUntil("\r\n\r\n");
  // Both the count and the list must show the connection before deactivation.
  ASSERT_TRUE(PumpUntil([&] { return FServer->Count() == 1 && FServer->ConnectionList().size() == 1; }));
  FServer->SetActive(false);
  EXPECT_FALSE(FServer->Active());
  EXPECT_TRUE(FServer->BoundPorts().empty());
  Client.ReadUntilClosed();
  EXPECT_TRUE(Client.PeerClosed());
  // The disconnect was queued by the connection's thread before shut-down ended.
  FLoop.ProcessPending();
  // Shutdown comes before disconnect because the disconnect event waits in the loop until
  // ProcessPending runs it.
  EXPECT_EQ(Seen, (std::vector<std::string>{"startup", "shutdown", "disconnect"}));
}

TEST_F(WSServer, LoadingStoresActiveUntilLoaded) {
  // While loading, SetActive only records the value; binding happens in Loaded.
  FServer->BeginLoading();
  FServer->SetActive(true);
  EXPECT_TRUE(FServer->Active());
  EXPECT_TRUE(FServer->BoundPorts().empty());
  FServer->Loaded();
  EXPECT_TRUE(FServer->Active());
  ASSERT_EQ(FServer->BoundPorts().size(), 1u);
}

TEST_F(WSServer, StartStopAndReStartRunOnTheirOwnThreads) {
  // Start, Stop and ReStart return before the state changes, so each step pumps until Active
  // flips.
  FServer->Start();
  ASSERT_TRUE(PumpUntil([&] { return FServer->Active(); }));
  const int Port = FServer->BoundPorts().front();
  FServer->Stop();
  ASSERT_TRUE(PumpUntil([&] { return !FServer->Active(); }));
  // Binding the old port explicitly lets the client reconnect to it after the restart.
  FServer->Bindings = {{"127.0.0.1", Port, 4}};
  FServer->ReStart();
  ASSERT_TRUE(PumpUntil([&] { return FServer->Active(); }));
  TRawClient Client(Port);
  Client.Send(UpgradeRequest());
  EXPECT_EQ(Client.ReadUntil("\r\n").substr(0, 12), "HTTP/1.1 101");
  FServer->ReStart();  // stops, then starts again
  Client.ReadUntilClosed();
  EXPECT_TRUE(Client.PeerClosed());
  ASSERT_TRUE(PumpUntil([&] { return FServer->Active(); }));
}

TEST_F(WSServer, DestroyingAnActiveServerClosesConnectionsWithoutEvents) {
  int Events = 0;
  FServer->OnDisconnect = [&](TqvrWSConnection*, int) { ++Events; };
  const int Port = Start();
  TRawClient Client(Port);
  Client.Send(UpgradeRequest());
  Client.ReadUntil("\r\n\r\n");
  // A pending Start thread is left running while the server is destroyed; no disconnect event may
  // reach the loop afterwards.
  FServer->Start();  // a thread that may still be running when the server goes
  FServer.reset();
  Client.ReadUntilClosed();
  EXPECT_TRUE(Client.PeerClosed());
  FLoop.ProcessPending();
  EXPECT_EQ(Events, 0);
}

TEST_F(WSServer, ClosedConnectionIsFreedByTheTimerAfterItsDisconnectEvent) {
  // An interval of 1 makes the freeing timer fire within the pump's time limit. The weak_ptr
  // observes the connection's lifetime without keeping it alive.
  FServer->Optimizations.ConnectionsFree.Interval = 1;
  std::weak_ptr<TqvrWSConnection> Watched;
  bool Disconnected = false;
  FServer->OnConnect = [&](TqvrWSConnection* C) { Watched = C->shared_from_this(); };
  FServer->OnDisconnect = [&](TqvrWSConnection* C, int) {
    EXPECT_FALSE(Watched.expired());
    EXPECT_EQ(C, Watched.lock().get());
    Disconnected = true;
  };
  const int Port = Start();
  {
    TRawClient Client(Port);
    Client.Send(UpgradeRequest());
    Client.ReadUntil("\r\n\r\n");
    ASSERT_TRUE(PumpUntil([&] { return !Watched.expired(); }));
  }
  // Leaving the scope closed the client, which leads to the disconnect event.
  ASSERT_TRUE(PumpUntil([&] { return Disconnected; }));
  // After the event, the connection waits in the free list until the timer releases it.
  EXPECT_EQ(FServer->FreeListCount(), 1u);
  ASSERT_TRUE(PumpUntil([&] { return Watched.expired(); }));
  EXPECT_EQ(FServer->FreeListCount(), 0u);
}

TEST_F(WSServer, DeactivationReleasesTheObjectsWaitingInTheFreeList) {
  std::weak_ptr<TqvrWSConnection> Watched;
  bool Disconnected = false;
  FServer->OnConnect = [&](TqvrWSConnection* C) { Watched = C->shared_from_this(); };
  FServer->OnDisconnect = [&](TqvrWSConnection*, int) { Disconnected = true; };
  const int Port = Start();
  {
    TRawClient Client(Port);
    Client.Send(UpgradeRequest());
    Client.ReadUntil("\r\n\r\n");
    ASSERT_TRUE(PumpUntil([&] { return !Watched.expired(); }));
  }
  ASSERT_TRUE(PumpUntil([&] { return Disconnected; }));
  // At the default 60 s interval the timer has not fired yet, so only deactivation can release the
  // object.
  EXPECT_FALSE(Watched.expired());  // waits for the 60 s timer
  FServer->SetActive(false);
  EXPECT_TRUE(Watched.expired());
}

}  // namespace
