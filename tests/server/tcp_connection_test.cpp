// One connection: reads across split arrivals, waking, buffered and pending
// output, slow peers, closing.
#include <gtest/gtest.h>
#include <linux/sockios.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <future>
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

// A connection adopted from one end of a socketpair; the test writes the other.
// On a local socket SIOCOUTQ counts bytes the reader has not taken yet, which
// lets the feeder hand over the next piece only once the previous one has been
// read, so every split really arrives apart.
class TPair {
public:
  // The destructor closes only the peer end; the connection end is left to TqvrTCPConnection.
  TPair() {
    int Ends[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, Ends) != 0) throw std::runtime_error("socketpair");
    Connection = std::make_shared<TqvrTCPConnection>(Ends[0]);
    FPeer = Ends[1];
  }
  // Joins the feeder first, so it never sends on a descriptor that has already been closed.
  ~TPair() {
    if (FFeeder.joinable()) FFeeder.join();
    if (FPeer >= 0) close(FPeer);
  }
  int Peer() const { return FPeer; }
  // Uses the same order as the destructor. FPeer becomes -1 so the destructor does not close it a
  // second time.
  void ClosePeer() {
    if (FFeeder.joinable()) FFeeder.join();
    close(FPeer);
    FPeer = -1;
  }
  // Sends the pieces one after another from a thread of its own, each once
  // the previous one was read; closes the peer afterwards when asked.
  void Feed(std::vector<std::string> Pieces, bool CloseAfter = false) {
    FFeeder = std::thread([this, Pieces = std::move(Pieces), CloseAfter] {
      for (const std::string& Piece : Pieces) {
        // A short or failed send ends the feed early. MSG_NOSIGNAL keeps a closed connection end
        // from raising SIGPIPE in the test process.
        if (send(FPeer, Piece.data(), Piece.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(Piece.size())) return;
        // Polls SIOCOUTQ, yielding between tries, until no byte is left unread. After 300000 tries
        // it moves on anyway, so a reader that stops reading cannot hold the feeder forever.
        for (int Unread = 1, Tries = 0; Unread > 0 && Tries < 300000; ++Tries) {
          if (ioctl(FPeer, SIOCOUTQ, &Unread) != 0) return;
          if (Unread > 0) std::this_thread::yield();
        }
      }
      // A half-close: the connection sees end of stream after the last piece, while the peer end
      // can still be read.
      if (CloseAfter) shutdown(FPeer, SHUT_WR);
    });
  }
  // Stops at Count bytes, or earlier when recv reports end of stream or an error, so the result
  // may be shorter than Count.
  std::string ReadPeer(std::size_t Count) {
    std::string Bytes;
    char Buffer[4096];
    while (Bytes.size() < Count) {
      ssize_t Done = recv(FPeer, Buffer, std::min(sizeof Buffer, Count - Bytes.size()), 0);
      if (Done <= 0) break;
      Bytes.append(Buffer, static_cast<std::size_t>(Done));
    }
    return Bytes;
  }

  std::shared_ptr<TqvrTCPConnection> Connection;

private:
  int FPeer = -1;
  std::thread FFeeder;
};

// Splitting at 0 or at or past the end gives one piece; any other position gives two. For example,
// SplitAt("abcd", 1) gives {"a", "bcd"}.
std::vector<std::string> SplitAt(const std::string& Text, std::size_t At) {
  if (At == 0 || At >= Text.size()) return {Text};
  return {Text.substr(0, At), Text.substr(At)};
}

struct THeaderCase {
  const char* Name;
  std::string Bytes;
  // The header lines without their line endings; the empty line itself is not included.
  std::vector<std::string> Lines;
  std::string Rest;  // what stays in the input after the empty line
};

// The cases cover CRLF, bare LF, mixed line endings, a head that is only the empty line (no lines
// at all), and binary bytes after the head that must stay in the input untouched.
const THeaderCase HeaderCases[] = {
    {"CR LF", "GET / HTTP/1.1\r\nHost: a\r\n\r\n", {"GET / HTTP/1.1", "Host: a"}, ""},
    {"LF only", "GET / HTTP/1.1\nHost: a\n\n", {"GET / HTTP/1.1", "Host: a"}, ""},
    {"mixed, with a body", "POST /x HTTP/1.1\r\nContent-Length: 4\n\r\nbody",
     {"POST /x HTTP/1.1", "Content-Length: 4"}, "body"},
    {"head is only the empty line", "\r\nafter", {}, "after"},
    {"Hixie-76 key bytes follow", "GET / HTTP/1.1\r\nSec-WebSocket-Key1: 1 2\r\n\r\n\x01\x02\x03\x04\x05\x06\x07\x08",
     {"GET / HTTP/1.1", "Sec-WebSocket-Key1: 1 2"}, "\x01\x02\x03\x04\x05\x06\x07\x08"},
};

// Every position from 0 (unsplit) to size-1 is tried, so each line ending and the empty line are
// split across two arrivals in some iteration.
TEST(TcpConnection, ReadHeaderLinesAcrossEverySplit) {
  for (const THeaderCase& Case : HeaderCases)
    for (std::size_t At = 0; At < Case.Bytes.size(); ++At) {
      SCOPED_TRACE(std::string(Case.Name) + ", split at " + std::to_string(At));
      TPair Pair;
      Pair.Feed(SplitAt(Case.Bytes, At));
      EXPECT_EQ(Pair.Connection->ReadHeaderLines(), Case.Lines);
      // Reading exactly Rest, and then finding the input empty, proves ReadHeaderLines consumed
      // the head and nothing past the empty line.
      EXPECT_EQ(Pair.Connection->ReadExact(Case.Rest.size()), Case.Rest);
      EXPECT_TRUE(Pair.Connection->InputEmpty());
    }
}

TEST(TcpConnection, ReadExactAcrossSplitArrivals) {
  const std::string Message = "0123456789abcdefghij";
  std::vector<std::pair<std::string, std::vector<std::string>>> Feeds;
  // For the 20-byte message these are splits at 1, 3, 10 and 19.
  for (std::size_t At : {std::size_t{1}, std::size_t{3}, Message.size() / 2, Message.size() - 1})
    Feeds.emplace_back("split at " + std::to_string(At), SplitAt(Message, At));
  std::vector<std::string> Bytes;
  for (char Byte : Message) Bytes.emplace_back(1, Byte);
  Feeds.emplace_back("byte by byte", Bytes);
  for (const auto& [Name, Pieces] : Feeds) {
    SCOPED_TRACE(Name);
    TPair Pair;
    Pair.Feed(Pieces);
    // Depending on the split, the first 3 bytes end inside a piece or span two pieces; the second
    // read takes the remaining 17.
    EXPECT_EQ(Pair.Connection->ReadExact(3), "012");
    EXPECT_EQ(Pair.Connection->ReadExact(Message.size() - 3), Message.substr(3));
    EXPECT_TRUE(Pair.Connection->InputEmpty());
  }
}

TEST(TcpConnection, InputBufferTakesFromTheFrontAndViewsWithoutConsuming) {
  TPair Pair;
  Pair.Feed({"abcdef"});
  auto& Connection = *Pair.Connection;
  while (Connection.InputSize() < 6) Connection.WaitForData(TqvrTCPConnection::NoTimeOut);
  EXPECT_EQ(Connection.InputView(), "abcdef");
  EXPECT_EQ(Connection.InputView(), "abcdef");  // not consumed
  EXPECT_EQ(Connection.InputTake(2), "ab");
  EXPECT_EQ(Connection.InputView(), "cdef");
  // Asking for more than is buffered returns what is there; it neither waits nor throws.
  EXPECT_EQ(Connection.InputTake(100), "cdef");  // up to what is there
  EXPECT_TRUE(Connection.InputEmpty());
}

// After the peer closes, bytes already received stay readable. A read that needs more than will
// ever come throws TqvrSilentDisconnect and consumes nothing. After that, Connected is false,
// waits throw the same exception and writes throw TqvrSocketError.
TEST(TcpConnection, PeerCloseRaisesSilentDisconnectAfterTheInputItSent) {
  TPair Pair;
  Pair.Feed({"last words"}, true);
  auto& Connection = *Pair.Connection;
  while (Connection.InputSize() < 10) Connection.WaitForData(TqvrTCPConnection::NoTimeOut);
  // The input sent before the close is still there to be handled.
  EXPECT_TRUE(Connection.Connected());
  // Needs 11 bytes, but only 10 will ever arrive.
  EXPECT_THROW(Connection.ReadExact(11), TqvrSilentDisconnect);
  // The failed ReadExact left all 10 bytes in place.
  EXPECT_EQ(Connection.InputTake(10), "last words");
  EXPECT_FALSE(Connection.Connected());
  EXPECT_THROW(Connection.WaitForData(10), TqvrSilentDisconnect);
  EXPECT_THROW(Connection.Write(std::string_view("x")), TqvrSocketError);
}

TEST(TcpConnection, WaitForDataTimesOutWithoutInput) {
  TPair Pair;
  // With nothing sent, a short time-out returns false and leaves the connection open.
  EXPECT_FALSE(Pair.Connection->WaitForData(1));
  EXPECT_TRUE(Pair.Connection->Connected());
}

TEST(TcpConnection, WakeEndsAWaitWithoutInput) {
  TPair Pair;
  auto Connection = Pair.Connection;
  std::promise<void> Waiting;
  // Waiting is set just before the wait starts, so the Wake below may land before WaitForData
  // begins.
  auto Result = std::async(std::launch::async, [&] {
    Waiting.set_value();
    return Connection->WaitForData(TqvrTCPConnection::NoTimeOut);
  });
  Waiting.get_future().wait();
  // A wake sent before the wait begins is kept, so this cannot be lost.
  Connection->Wake();
  ASSERT_EQ(Result.wait_for(Patience), std::future_status::ready);
  // false means the wait was woken without data.
  EXPECT_FALSE(Result.get());
  EXPECT_TRUE(Connection->Connected());
}

// CloseSocket called from another thread ends a blocked WaitForData by throwing
// TqvrSilentDisconnect, and the peer then reads end of stream (recv returns 0).
TEST(TcpConnection, CloseSocketFromAnotherThreadEndsAWaitAndTellsThePeer) {
  TPair Pair;
  auto Connection = Pair.Connection;
  auto Result = std::async(std::launch::async, [&] {
    try {
      Connection->WaitForData(TqvrTCPConnection::NoTimeOut);
      return false;
    } catch (const TqvrSilentDisconnect&) {
      return true;
    }
  });
  Connection->CloseSocket();
  ASSERT_EQ(Result.wait_for(Patience), std::future_status::ready);
  EXPECT_TRUE(Result.get());
  EXPECT_FALSE(Connection->Connected());
  char Byte;
  EXPECT_EQ(recv(Pair.Peer(), &Byte, 1, 0), 0);
}

// While the buffer is open, writes from the thread that opened it collect in the buffer, and a
// write from another thread goes straight out. That is why "Y" reaches the peer before "A" and
// "B". Close sends the buffer, Flush sends it early, and Clear drops A and B.
TEST(TcpConnection, WriteBufferHoldsOnlyTheConnectionThreadsWrites) {
  struct TCase {
    const char* Name;
    void (*Finish)(TqvrTCPConnection&);
    std::string Expected;  // "Y" comes from another thread while the buffer is open
  };
  const TCase Cases[] = {
      {"close", [](TqvrTCPConnection& C) { C.CloseWriteBuffer(); }, "YAB"},
      {"flush then write unbuffered after close",
       [](TqvrTCPConnection& C) {
         C.FlushWriteBuffer();
         C.CloseWriteBuffer();
         // The buffer is closed by now, so this write goes straight to the socket.
         C.Write(std::string_view("C"));
       },
       "YABC"},
      {"clear drops the buffered bytes",
       [](TqvrTCPConnection& C) {
         C.ClearWriteBuffer();
         // Written while the buffer is still open, so "C" is buffered and sent by the close.
         C.Write(std::string_view("C"));
         C.CloseWriteBuffer();
       },
       "YC"},
  };
  for (const TCase& Case : Cases) {
    SCOPED_TRACE(Case.Name);
    TPair Pair;
    auto& Connection = *Pair.Connection;  // this thread is its connection thread
    Connection.OpenWriteBuffer();
    EXPECT_TRUE(Connection.WriteBufferOpened());
    Connection.Write(std::string_view("A"));
    // The shared_ptr overload is buffered the same way as the string_view one.
    Connection.Write(std::make_shared<const std::string>("B"));
    // Joined before Finish, so "Y" is already on the socket while "A" and "B" are still held.
    std::thread([&] { Connection.Write(std::string_view("Y")); }).join();
    Case.Finish(Connection);
    EXPECT_FALSE(Connection.WriteBufferOpened());
    EXPECT_EQ(Pair.ReadPeer(Case.Expected.size()), Case.Expected);
  }
}

TEST(TcpConnection, ShowsIPv4MappedAddressesAsPlainIPv4) {
  if (!HostHasIPv6Loopback()) GTEST_SKIP() << "no IPv6 on this host";
  // A dual-stack socket (not what the server opens) sees IPv4 peers as ::ffff:a.b.c.d.
  int Listener = socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int Off = 0;
  // Clearing IPV6_V6ONLY lets this IPv6 listener accept IPv4 connections too.
  setsockopt(Listener, IPPROTO_IPV6, IPV6_V6ONLY, &Off, sizeof Off);
  sockaddr_in6 Address{};
  Address.sin6_family = AF_INET6;
  Address.sin6_addr = in6addr_any;
  // Port 0 from the zeroed address lets the kernel choose a port; getsockname reads back the one
  // it chose.
  ASSERT_EQ(bind(Listener, reinterpret_cast<sockaddr*>(&Address), sizeof Address), 0);
  ASSERT_EQ(listen(Listener, 1), 0);
  socklen_t Length = sizeof Address;
  getsockname(Listener, reinterpret_cast<sockaddr*>(&Address), &Length);
  const int Port = ntohs(Address.sin6_port);

  TRawClient Client(Port);
  // The listener is closed once its single connection is accepted; the accepted socket stays
  // usable.
  int Accepted = accept4(Listener, nullptr, nullptr, SOCK_CLOEXEC);
  close(Listener);
  ASSERT_GE(Accepted, 0);
  // The connection is told version 6, and IPVersion reports it back, but the addresses still come
  // out in plain IPv4 form.
  TqvrTCPConnection Connection(Accepted, 6);
  EXPECT_EQ(Connection.PeerIP(), "127.0.0.1");
  EXPECT_EQ(Connection.PeerPort(), Client.LocalPort());
  EXPECT_EQ(Connection.LocalIP(), "127.0.0.1");
  EXPECT_EQ(Connection.LocalPort(), Port);
  EXPECT_EQ(Connection.IPVersion(), 6);
}

}  // namespace
