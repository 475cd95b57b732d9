// The listening server: bindings, accept, handler order, limits, shutdown.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <tuple>
#include <string>
#include <thread>
#include <vector>

#include "server/transport.h"
#include "tests/server/tcp_test_support.h"

using namespace tcp_test;

namespace {

// Echoes whatever arrives; counts the handlers.
struct TEchoServer {
  TqvrTCPServer Server;
  // Each handler adds one to its counter; tests wait on or read these counts.
  TCounter Connects, Disconnects, Startups, Shutdowns;

  // Defaults to one IPv4 loopback binding on a port the system picks. The default-bindings test
  // passes an empty list instead.
  explicit TEchoServer(std::vector<TqvrBinding> Bindings = {{"127.0.0.1", 0, 4}}) {
    Server.Bindings = std::move(Bindings);
    Server.OnConnect = [this](TqvrTCPConnection&) { Connects.Add(); };
    Server.OnDisconnect = [this](TqvrTCPConnection&) { Disconnects.Add(); };
    Server.OnStartup = [this] { Startups.Add(); };
    Server.OnShutdown = [this] { Shutdowns.Add(); };
    // The second Send and Receive in the first test show that this step runs again for later
    // input.
    Server.OnExecute = [](TqvrTCPConnection& Connection) {
      if (Connection.InputEmpty()) Connection.WaitForData(TqvrTCPConnection::NoTimeOut);
      if (!Connection.InputEmpty()) Connection.Write(Connection.InputTake(Connection.InputSize()));
    };
  }
  int Port() const { return Server.BoundPorts().at(0); }
};

// SetActive(true) binds and raises OnStartup once. The client's close ends its loop through the
// silent disconnect, and SetActive(false) raises OnShutdown once.
TEST(TcpServer, EchoesThroughExecuteAndRaisesEachHandlerOnce) {
  TEchoServer Echo;
  Echo.Server.SetActive(true);
  ASSERT_TRUE(Echo.Server.Active());
  // Checked as soon as SetActive returns, so OnStartup has run inside it.
  EXPECT_EQ(Echo.Startups.Count(), 1);
  ASSERT_EQ(Echo.Server.BoundPorts().size(), 1u);
  EXPECT_NE(Echo.Port(), 0);
  {
    TRawClient Client(Echo.Port());
    Client.Send("hello, ");
    EXPECT_EQ(Client.Receive(7), "hello, ");
    Client.Send("world");
    EXPECT_EQ(Client.Receive(5), "world");
  }  // the client closes: the loop ends through the silent disconnect
  ASSERT_TRUE(Echo.Disconnects.WaitFor(1));
  Echo.Server.SetActive(false);
  EXPECT_EQ(Echo.Connects.Count(), 1);
  EXPECT_EQ(Echo.Disconnects.Count(), 1);
  EXPECT_EQ(Echo.Shutdowns.Count(), 1);
}

TEST(TcpServer, ServesManyConcurrentClients) {
  TEchoServer Echo;
  Echo.Server.SetActive(true);
  constexpr int Threads = 8, ClientsPerThread = 8;
  std::atomic<int> Correct{0};
  std::vector<std::thread> Workers;
  for (int T = 0; T < Threads; ++T)
    Workers.emplace_back([&, T] {
      // Each thread holds all its clients open at once, then checks each echo.
      std::vector<TRawClient> Clients;
      // All of a thread's clients connect before any of them sends, so each thread holds eight
      // connections open at once.
      for (int C = 0; C < ClientsPerThread; ++C) Clients.emplace_back(Echo.Port());
      for (int C = 0; C < ClientsPerThread; ++C)
        Clients[C].Send("client " + std::to_string(T) + "/" + std::to_string(C) + ";");
      for (int C = 0; C < ClientsPerThread; ++C) {
        std::string Expected = "client " + std::to_string(T) + "/" + std::to_string(C) + ";";
        // Correct is atomic because all eight threads add to it.
        if (Clients[C].Receive(Expected.size()) == Expected) ++Correct;
      }
    });
  for (auto& Worker : Workers) Worker.join();
  EXPECT_EQ(Correct, Threads * ClientsPerThread);
  Echo.Server.SetActive(false);
  // Read after SetActive(false), by which time all 64 disconnects have been raised.
  EXPECT_EQ(Echo.Connects.Count(), Threads * ClientsPerThread);
  EXPECT_EQ(Echo.Disconnects.Count(), Threads * ClientsPerThread);
}

// With MaxConnections at 2, a third socket is accepted and then closed at once, raising neither
// handler. A new client is served again only after an ended connection has left Connections.
TEST(TcpServer, ClosesSocketsBeyondMaxConnectionsWithoutHandlers) {
  TEchoServer Echo;
  Echo.Server.MaxConnections = 2;
  Echo.Server.SetActive(true);
  auto First = std::make_unique<TRawClient>(Echo.Port());
  TRawClient Second(Echo.Port());
  ASSERT_TRUE(Echo.Connects.WaitFor(2));

  TRawClient Third(Echo.Port());  // the kernel accepts it; the server closes it at once
  EXPECT_TRUE(Third.ClosedByServer());
  EXPECT_EQ(Echo.Connects.Count(), 2);
  EXPECT_EQ(Echo.Disconnects.Count(), 0);

  First.reset();  // frees a place once its thread has ended
  ASSERT_TRUE(Echo.Disconnects.WaitFor(1));
  // Waits up to about 30 s for the ended connection to leave the list; its OnDisconnect can come
  // before that.
  for (int Tries = 0; Tries < 3000 && Echo.Server.Connections().Count() > 1; ++Tries)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_EQ(Echo.Server.Connections().Count(), 1u);
  TRawClient Fourth(Echo.Port());
  Fourth.Send("in");
  EXPECT_EQ(Fourth.Receive(2), "in");
  // 3, because the refused third client was never counted.
  EXPECT_EQ(Echo.Connects.Count(), 3);
  Echo.Server.SetActive(false);
}

// The first binding uses a free port and the second a port already in use. Activation throws an
// error naming the busy address; OnStartup is never raised, OnShutdown is raised once, no ports or
// threads remain, and the first port is free again.
TEST(TcpServer, BindFailureClosesWhatWasBoundCallsShutdownAndThrows) {
  TPortHolder Taken;  // a port somebody else listens on
  int FreePort;
  {
    TPortHolder Probe(0, false);
    // FreePort comes from a probe that releases the port at the end of this block.
    FreePort = Probe.Port();
  }
  TEchoServer Echo({{"127.0.0.1", FreePort, 4}, {"127.0.0.1", Taken.Port(), 4}});
  try {
    Echo.Server.SetActive(true);
    FAIL() << "activation should fail";
  } catch (const TqvrSocketError& E) {
    const std::string Message = E.what();
    EXPECT_NE(Message.find("127.0.0.1:" + std::to_string(Taken.Port())), std::string::npos) << Message;
    EXPECT_NE(Message.find("already in use"), std::string::npos) << Message;
  }
  EXPECT_FALSE(Echo.Server.Active());
  EXPECT_EQ(Echo.Startups.Count(), 0);
  // OnShutdown runs even though OnStartup never did.
  EXPECT_EQ(Echo.Shutdowns.Count(), 1);
  EXPECT_TRUE(Echo.Server.BoundPorts().empty());
  EXPECT_EQ(Echo.Server.ThreadCount(), 0u);
  // The binding that had succeeded was released.
  EXPECT_NO_THROW(TPortHolder Again(FreePort));
}

// When OnStartup throws, SetActive rethrows the same exception type, the server stays inactive and
// OnShutdown runs once.
TEST(TcpServer, StartupFailureShutsDownAndRethrows) {
  TEchoServer Echo;
  Echo.Server.OnStartup = [] { throw std::runtime_error("refused by startup"); };
  EXPECT_THROW(Echo.Server.SetActive(true), std::runtime_error);
  EXPECT_FALSE(Echo.Server.Active());
  EXPECT_EQ(Echo.Shutdowns.Count(), 1);
}

TEST(TcpServer, DeactivationClosesEveryConnectionJoinsThreadsAndFreesThePort) {
  // Counted before the server exists, so any thread it leaves behind shows up as a difference.
  const int ThreadsBefore = ThreadsInProcess();
  TEchoServer Echo;
  Echo.Server.SetActive(true);
  const int Port = Echo.Port();
  std::vector<TRawClient> Clients;
  for (int I = 0; I < 5; ++I) Clients.emplace_back(Port);
  ASSERT_TRUE(Echo.Connects.WaitFor(5));
  EXPECT_EQ(Echo.Server.Connections().Count(), 5u);

  // Deactivation raises OnDisconnect for each of the five open connections and OnShutdown once,
  // empties Connections and joins every thread.
  Echo.Server.SetActive(false);
  EXPECT_FALSE(Echo.Server.Active());
  EXPECT_EQ(Echo.Disconnects.Count(), 5);
  EXPECT_EQ(Echo.Shutdowns.Count(), 1);
  EXPECT_EQ(Echo.Server.Connections().Count(), 0u);
  EXPECT_EQ(Echo.Server.ThreadCount(), 0u);
  EXPECT_EQ(ThreadsInProcess(), ThreadsBefore);  // listener and connection threads joined
  for (auto& Client : Clients) EXPECT_TRUE(Client.ClosedByServer());

  // The same port can be bound again, by this server.
  Echo.Server.Bindings = {{"127.0.0.1", Port, 4}};
  Echo.Server.SetActive(true);
  EXPECT_EQ(Echo.Port(), Port);
  TRawClient Again(Port);
  Again.Send("x");
  EXPECT_EQ(Again.Receive(1), "x");
  Echo.Server.SetActive(false);
}

// Threads of ended connections are joined while the server is still active. After 20 short-lived
// clients and one more, ThreadCount falls to 1.
TEST(TcpServer, ReapsThreadsOfEndedConnectionsWhileActive) {
  TEchoServer Echo;
  Echo.Server.SetActive(true);
  // Each temporary client connects and closes at once.
  for (int I = 0; I < 20; ++I) TRawClient(Echo.Port()).Close();
  ASSERT_TRUE(Echo.Disconnects.WaitFor(20));
  // One more connection lets a listener join the ended threads at the latest.
  TRawClient Last(Echo.Port());
  ASSERT_TRUE(Echo.Connects.WaitFor(21));
  for (int Tries = 0; Tries < 3000 && Echo.Server.ThreadCount() > 1; ++Tries)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(Echo.Server.ThreadCount(), 1u);
  Echo.Server.SetActive(false);
}

// An exception from OnExecute reaches OnException with its what() text and closes only that
// connection. The other connection keeps echoing, and its disconnect comes at deactivation, making
// two.
TEST(TcpServer, HandlerExceptionEndsOnlyThatConnection) {
  TEchoServer Echo;
  std::string Reported;
  std::mutex ReportedLock;
  Echo.Server.OnException = [&](TqvrTCPConnection&, const std::exception& E) {
    std::lock_guard Guard(ReportedLock);
    Reported = E.what();
  };
  Echo.Server.OnExecute = [](TqvrTCPConnection& Connection) {
    if (Connection.InputEmpty()) Connection.WaitForData(TqvrTCPConnection::NoTimeOut);
    // The input is compared while still buffered, before anything is taken from it.
    if (Connection.InputView() == "boom") throw std::runtime_error("handler failed");
    if (!Connection.InputEmpty()) Connection.Write(Connection.InputTake(Connection.InputSize()));
  };
  Echo.Server.SetActive(true);
  TRawClient Failing(Echo.Port()), Healthy(Echo.Port());
  Failing.Send("boom");
  ASSERT_TRUE(Echo.Disconnects.WaitFor(1));
  EXPECT_TRUE(Failing.ClosedByServer());
  {
    std::lock_guard Guard(ReportedLock);
    EXPECT_EQ(Reported, "handler failed");
  }
  Healthy.Send("still here");
  EXPECT_EQ(Healthy.Receive(10), "still here");
  Echo.Server.SetActive(false);
  EXPECT_EQ(Echo.Disconnects.Count(), 2);
}

// When OnConnect throws, OnExecute is never called, but OnDisconnect is still raised and the
// socket is closed. OnException is a no-op that absorbs the report.
TEST(TcpServer, ConnectFailureSkipsExecuteButStillDisconnects) {
  TEchoServer Echo;
  std::atomic<int> Executes{0};
  Echo.Server.OnException = [](TqvrTCPConnection&, const std::exception&) {};
  Echo.Server.OnConnect = [](TqvrTCPConnection&) { throw std::runtime_error("rejected"); };
  Echo.Server.OnExecute = [&](TqvrTCPConnection&) { ++Executes; };
  Echo.Server.SetActive(true);
  TRawClient Client(Echo.Port());
  ASSERT_TRUE(Echo.Disconnects.WaitFor(1));
  EXPECT_TRUE(Client.ClosedByServer());
  EXPECT_EQ(Executes, 0);
  Echo.Server.SetActive(false);
}

TEST(TcpServer, DefaultBindingsShareOnePortForIPv4AndIPv6) {
  TEchoServer Echo(std::vector<TqvrBinding>{});
  std::mutex Lock;
  std::vector<std::tuple<int, std::string, std::string, int>> Seen;  // version, local, peer, local port
  Echo.Server.OnConnect = [&](TqvrTCPConnection& Connection) {
    {
      std::lock_guard Guard(Lock);
      Seen.emplace_back(Connection.IPVersion(), Connection.LocalIP(), Connection.PeerIP(),
                        Connection.LocalPort());
    }
    Echo.Connects.Add();
  };
  Echo.Server.DefaultPort = 0;
  Echo.Server.SetActive(true);
  // The IPv4 entry comes first, and it supplies the port.
  const auto Bound = Echo.Server.BoundBindings();
  ASSERT_GE(Bound.size(), 1u);
  EXPECT_EQ(Bound[0].IPVersion, 4);
  EXPECT_EQ(Bound[0].IP, "0.0.0.0");
  const int Port = Bound[0].Port;

  TRawClient V4(Port);
  ASSERT_TRUE(Echo.Connects.WaitFor(1));
  const bool IPv6 = HostHasIPv6Loopback();
  if (IPv6) {
    ASSERT_EQ(Bound.size(), 2u);
    EXPECT_EQ(Bound[1].IP, "::");
    EXPECT_EQ(Bound[1].IPVersion, 6);
    EXPECT_EQ(Bound[1].Port, Port);  // the port the IPv4 binding got
    // Connects to the same port over IPv6, as the ::1 entry checked below shows.
    TRawClient V6(Port, true);
    ASSERT_TRUE(Echo.Connects.WaitFor(2));
  }
  Echo.Server.SetActive(false);
  std::lock_guard Guard(Lock);
  // The IPv4 entry comes first because its connect is awaited before the IPv6 client starts.
  ASSERT_EQ(Seen.size(), IPv6 ? 2u : 1u);
  EXPECT_EQ(Seen[0], std::make_tuple(4, std::string("127.0.0.1"), std::string("127.0.0.1"), Port));
  if (IPv6) {
    EXPECT_EQ(Seen[1], std::make_tuple(6, std::string("::1"), std::string("::1"), Port));
  }
}

// Each bad binding makes activation throw an error naming the problem, and OnShutdown still runs
// once each time. Host names are not resolved: "localhost" is rejected as not IPv4 text.
TEST(TcpServer, RejectsMalformedBindings) {
  struct TCase {
    const char* Name;
    TqvrBinding Binding;
    const char* Expected;
  };
  const TCase Cases[] = {
      {"not an address", {"localhost", 0, 4}, "not an IPv4 address"},
      {"IPv6 text as IPv4", {"::1", 0, 4}, "not an IPv4 address"},
      {"unknown version", {"127.0.0.1", 0, 5}, "IP version 5"},
  };
  for (const TCase& Case : Cases) {
    SCOPED_TRACE(Case.Name);
    TEchoServer Echo({Case.Binding});
    try {
      Echo.Server.SetActive(true);
      // ADD_FAILURE instead of FAIL, so the remaining cases still run.
      ADD_FAILURE() << "activation should fail";
    } catch (const TqvrSocketError& E) {
      EXPECT_NE(std::string(E.what()).find(Case.Expected), std::string::npos) << E.what();
    }
    EXPECT_EQ(Echo.Shutdowns.Count(), 1);
  }
}

}  // namespace
