// Output through a running server: slow peers, pending-output limits, writes
// from several threads, closing after the output went out, send time-out.
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "server/transport.h"
#include "tests/server/tcp_test_support.h"

using namespace tcp_test;

namespace {

// Keeps every accepted connection by its peer port, so a test can write to the
// connection of a given raw client from its own thread.
struct TServer {
  TqvrTCPServer Server;
  TCounter Connects, Disconnects;
  std::mutex Lock;
  // Keyed by the connection's peer port, which equals the raw client's local port; For looks
  // connections up by it.
  std::map<int, std::shared_ptr<TqvrTCPConnection>> ByPeerPort;
  std::vector<std::string> Errors;
  // An optional hook, run inside OnConnect before Connects is counted, so it has already run once
  // Connects.WaitFor returns.
  std::function<void(TqvrTCPConnection&)> AfterConnect;

  TServer() {
    // Port 0 lets the system pick the port; 4 selects IPv4.
    Server.Bindings = {{"127.0.0.1", 0, 4}};
    Server.OnConnect = [this](TqvrTCPConnection& Connection) {
      {
        std::lock_guard Guard(Lock);
        // shared_from_this keeps the connection alive in the map after its thread ends, so tests
        // can still call it.
        ByPeerPort[Connection.PeerPort()] = Connection.shared_from_this();
      }
      if (AfterConnect) AfterConnect(Connection);
      Connects.Add();
    };
    Server.OnExecute = [](TqvrTCPConnection& Connection) {
      // A wait that returns without input, for example after a wake, writes nothing; otherwise
      // everything buffered is echoed.
      if (Connection.InputEmpty()) Connection.WaitForData(TqvrTCPConnection::NoTimeOut);
      if (!Connection.InputEmpty()) Connection.Write(Connection.InputTake(Connection.InputSize()));
    };
    Server.OnDisconnect = [this](TqvrTCPConnection&) { Disconnects.Add(); };
    Server.OnException = [this](TqvrTCPConnection&, const std::exception& E) {
      std::lock_guard Guard(Lock);
      Errors.push_back(E.what());
    };
  }
  // Deactivating joins the connection threads before the handlers that capture this go away.
  ~TServer() { Server.SetActive(false); }
  int Port() const { return Server.BoundPorts().at(0); }
  std::shared_ptr<TqvrTCPConnection> For(const TRawClient& Client) {
    std::lock_guard Guard(Lock);
    // at throws if the client's connection is not registered yet, so tests wait on Connects first.
    return ByPeerPort.at(Client.LocalPort());
  }
};

std::string Pattern(std::size_t Size) {
  std::string Bytes(Size, '\0');
  // Produces deterministic letters that do not repeat over a short period, so a lost or moved
  // block changes the bytes. Bytes 0, 1 and 2 are 'a', 'h' and 'o', and I / 251 shifts the
  // sequence after every 251 bytes.
  for (std::size_t I = 0; I < Size; ++I) Bytes[I] = static_cast<char>('a' + (I * 7 + I / 251) % 26);
  return Bytes;
}

// Writes return at once while the peer does not read. Once queued output would pass
// MaxPendingOutput, Write throws TqvrSocketError but the connection stays up, other connections
// keep working, and CloseSocket discards whatever is still queued.
TEST(TcpOutput, StalledReaderQueuesUntilTheLimitThenWriteThrowsAndOthersCarryOn) {
  TServer S;
  S.Server.MaxPendingOutput = 1024 * 1024;
  S.Server.SetActive(true);
  TRawClient Stalled(S.Port(), false, 4096);  // never reads
  TRawClient Other(S.Port());
  ASSERT_TRUE(S.Connects.WaitFor(2));
  auto Connection = S.For(Stalled);

  const std::string Chunk(64 * 1024, 's');
  std::size_t Written = 0;
  bool Refused = false;
  // Bounded: kernel buffers plus the limit hold far less than this.
  for (int I = 0; I < 4000 && !Refused; ++I) {
    try {
      Connection->Write(std::string_view(Chunk));  // returns at once, however slow the peer
      Written += Chunk.size();
    } catch (const TqvrSocketError&) {
      Refused = true;
    }
  }
  ASSERT_TRUE(Refused);
  EXPECT_GT(Connection->PendingOutput(), 0u);
  // Even with the refused write, the queue stays within the limit.
  EXPECT_LE(Connection->PendingOutput(), S.Server.MaxPendingOutput);
  EXPECT_TRUE(Connection->Connected());  // refusing a write drops nothing; the caller decides

  // The other connection is unaffected, both through its own thread and from here.
  Other.Send("ping");
  EXPECT_EQ(Other.Receive(4), "ping");
  S.For(Other)->Write(std::string_view("pong"));
  EXPECT_EQ(Other.Receive(4), "pong");

  // Closing drops the pending output: the peer gets less than was accepted.
  Connection->CloseSocket();
  ASSERT_TRUE(S.Disconnects.WaitFor(1));
  const std::string Received = Stalled.ReceiveAll();
  // Less arrives than was written, because queued bytes were dropped. All bytes being 's' shows
  // that what did arrive is an unbroken prefix.
  EXPECT_LT(Received.size(), Written);
  EXPECT_EQ(Received, std::string(Received.size(), 's'));
}

// Four threads write 150 messages each, alternating the string_view and shared_ptr overloads. The
// client then checks that every message arrives whole and that each writer's messages keep their
// order.
TEST(TcpOutput, WritesFromSeveralThreadsNeverInterleave) {
  TServer S;
  // The total is about 3.3 MB, so no write is refused while the client has not started reading.
  S.Server.MaxPendingOutput = 64 * 1024 * 1024;  // everything may wait; the client reads late
  S.Server.SetActive(true);
  TRawClient Client(S.Port());
  ASSERT_TRUE(S.Connects.WaitFor(1));
  auto Connection = S.For(Client);

  constexpr int Writers = 4, Messages = 150;
  auto Message = [](int Writer, int Index) {
    const char Letter = static_cast<char>('A' + Writer);
    // Adding 100000 keeps the index at six digits. For example, writer 1 and index 2 give
    // "<B100002:", then 3074 'B's, then ">".
    std::string Text = "<" + std::string(1, Letter) + std::to_string(100000 + Index) + ":";
    Text.append(3000 + (Index * 37) % 5000, Letter);
    return Text + ">";
  };
  std::size_t Total = 0;
  for (int W = 0; W < Writers; ++W)
    for (int I = 0; I < Messages; ++I) Total += Message(W, I).size();

  std::vector<std::thread> Threads;
  for (int W = 0; W < Writers; ++W)
    Threads.emplace_back([&, W] {
      for (int I = 0; I < Messages; ++I) {
        if (I % 2)
          Connection->Write(std::make_shared<const std::string>(Message(W, I)));
        else
          Connection->Write(std::string_view(Message(W, I)));
      }
    });
  for (auto& Thread : Threads) Thread.join();

  const std::string Stream = Client.Receive(Total);
  ASSERT_EQ(Stream.size(), Total);
  std::map<char, int> Next;
  std::size_t Position = 0;
  int Parsed = 0;
  while (Position < Stream.size()) {
    ASSERT_EQ(Stream[Position], '<') << "at " << Position;
    const char Letter = Stream[Position + 1];
    // Position + 2 skips "<" and the letter; the next six characters are the index.
    const int Index = std::stoi(Stream.substr(Position + 2, 6)) - 100000;
    EXPECT_EQ(Index, Next[Letter]++) << "writer " << Letter << " out of order";
    const std::string Expected = Message(Letter - 'A', Index);
    // Comparing the whole message catches a cut message as well as another writer's bytes inside
    // it.
    ASSERT_EQ(Stream.compare(Position, Expected.size(), Expected), 0) << "message cut at " << Position;
    Position += Expected.size();
    ++Parsed;
  }
  EXPECT_EQ(Parsed, Writers * Messages);
}

// After CloseWhenSent, the connection closes only once every written byte is delivered, even when
// the peer has half-closed, and any later Write throws. The 8 MiB write is accepted whole because
// nothing else was pending.
TEST(TcpOutput, CloseWhenSentDeliversEverythingWrittenEvenAboveTheLimit) {
  const std::string Response = Pattern(8 * 1024 * 1024);  // larger than the 4 MiB limit
  for (bool HalfClose : {false, true}) {
    SCOPED_TRACE(HalfClose ? "the peer closed its sending side after the request" : "peer open");
    TServer S;
    std::atomic<bool> LateWriteRefused{false};
    S.Server.OnExecute = [&](TqvrTCPConnection& Connection) {
      while (Connection.InputSize() < 4) Connection.WaitForData(TqvrTCPConnection::NoTimeOut);
      Connection.InputClear();
      Connection.Write(std::string_view(Response));  // nothing else pending: accepted whole
      Connection.CloseWhenSent();
      try {
        Connection.Write(std::string_view("late"));
      } catch (const TqvrSocketError&) {
        LateWriteRefused = true;
      }
    };
    S.Server.SetActive(true);
    TRawClient Client(S.Port(), false, 8192);
    Client.Send("GET\n");
    // The server then sees end of stream while it still has output to send.
    if (HalfClose) shutdown(Client.Socket(), SHUT_WR);
    const std::string Received = Client.ReceiveAll();
    EXPECT_EQ(Received.size(), Response.size());
    // EXPECT_TRUE on == rather than EXPECT_EQ, so a mismatch does not print 8 MiB of text.
    EXPECT_TRUE(Received == Response);
    ASSERT_TRUE(S.Disconnects.WaitFor(1));
    EXPECT_TRUE(LateWriteRefused);
  }
}

// With a 100 ms send time-out and a 16 MiB write to a peer that never reads, the output stalls,
// the connection ends, and exactly one error names the time-out.
TEST(TcpOutput, PendingOutputStalledPastTheSendTimeOutEndsTheConnection) {
  TServer S;
  S.AfterConnect = [](TqvrTCPConnection& Connection) {
    Connection.SetSendTimeOut(100);
    // Written from the connect handler, before OnExecute runs.
    Connection.Write(std::string_view(Pattern(16 * 1024 * 1024)));
  };
  S.Server.SetActive(true);
  TRawClient Stalled(S.Port(), false, 4096);  // never reads
  ASSERT_TRUE(S.Disconnects.WaitFor(1));
  std::lock_guard Guard(S.Lock);
  ASSERT_EQ(S.Errors.size(), 1u);
  EXPECT_NE(S.Errors[0].find("send time-out of 100 ms"), std::string::npos) << S.Errors[0];
}

TEST(TcpOutput, WriteOnAClosedConnectionThrows) {
  TServer S;
  S.Server.SetActive(true);
  TRawClient Client(S.Port());
  ASSERT_TRUE(S.Connects.WaitFor(1));
  auto Connection = S.For(Client);
  Client.Close();
  ASSERT_TRUE(S.Disconnects.WaitFor(1));
  EXPECT_FALSE(Connection->Connected());
  try {
    Connection->Write(std::string_view("after the end"));
    FAIL() << "write should throw";
  } catch (const TqvrSocketError& E) {
    // rfind at position 0 returning 0 means the message starts with the given text.
    EXPECT_EQ(std::string(E.what()).rfind("Error writing message", 0), 0u) << E.what();
  }
}

}  // namespace
