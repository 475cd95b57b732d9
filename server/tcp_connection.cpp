// One accepted socket: the wait for data, the input buffer and its reads,
// closing, waking and socket options. Writing is in tcp_output.cpp.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>

#include "server/transport.h"

namespace {

// Most bytes taken from the socket in one wait: a flooding peer cannot make
// one call grow the buffer without bound.
constexpr std::size_t MaxReadPerWait = 1024 * 1024;
// A buffer that grew past this is released once emptied, so an idle
// connection keeps no large allocation.
constexpr std::size_t KeepInputCapacity = 64 * 1024;
// How long CloseWhenSent may wait for the peer when no send time-out is set.
constexpr int DefaultCloseWhenSentMs = 10000;

std::int64_t NowMs() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

void AddressText(const sockaddr_storage& Address, std::string& IP, int& Port) {
  char Text[INET6_ADDRSTRLEN] = {};
  if (Address.ss_family == AF_INET) {
    const auto& V4 = reinterpret_cast<const sockaddr_in&>(Address);
    inet_ntop(AF_INET, &V4.sin_addr, Text, sizeof Text);
    Port = ntohs(V4.sin_port);
  } else if (Address.ss_family == AF_INET6) {
    const auto& V6 = reinterpret_cast<const sockaddr_in6&>(Address);
    if (IN6_IS_ADDR_V4MAPPED(&V6.sin6_addr))
      inet_ntop(AF_INET, &V6.sin6_addr.s6_addr[12], Text, sizeof Text);
    else
      inet_ntop(AF_INET6, &V6.sin6_addr, Text, sizeof Text);
    Port = ntohs(V6.sin6_port);
  } else {
    Port = 0;  // a socketpair in tests
  }
  IP = Text;
}

}  // namespace

TqvrTCPConnection::TqvrTCPConnection(int Socket, int IPVersion, std::size_t MaxPendingOutput)
    : FSocket(Socket), FIPVersion(IPVersion), FMaxPendingOutput(MaxPendingOutput) {
  FWakeFd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (FWakeFd < 0) {
    FSocket = -1;  // stays the caller's
    throw TqvrSocketError(std::string("Could not create a wake descriptor: ") + std::strerror(errno));
  }
  int Flags = fcntl(Socket, F_GETFL, 0);
  if (Flags >= 0 && !(Flags & O_NONBLOCK)) fcntl(Socket, F_SETFL, Flags | O_NONBLOCK);
  sockaddr_storage Address{};
  socklen_t Length = sizeof Address;
  if (getpeername(Socket, reinterpret_cast<sockaddr*>(&Address), &Length) == 0)
    AddressText(Address, FPeerIP, FPeerPort);
  Address = {};
  Length = sizeof Address;
  if (getsockname(Socket, reinterpret_cast<sockaddr*>(&Address), &Length) == 0)
    AddressText(Address, FLocalIP, FLocalPort);
  AssignThread();
}

TqvrTCPConnection::~TqvrTCPConnection() { CloseDescriptors(); }

bool TqvrTCPConnection::Connected() const { return !FClosed && !FPeerDone; }

void TqvrTCPConnection::CloseSocket() {
  std::lock_guard Guard(FWriteLock);
  MarkClosedLocked(true);
}

void TqvrTCPConnection::CloseWhenSent() {
  std::lock_guard Guard(FWriteLock);
  // Also after the peer's close was seen: what was written may still reach a
  // peer that only closed its sending side.
  if (FDropped || FSocket < 0) return;
  FCloseWhenSent = true;
  MarkClosedLocked(false);
}

void TqvrTCPConnection::Wake() {
  std::lock_guard Guard(FWriteLock);
  WakeLocked();
}

void TqvrTCPConnection::WakeLocked() {
  if (FWakeFd < 0) return;
  const std::uint64_t One = 1;
  // EAGAIN only when the counter is saturated, and then a wake is pending anyway.
  [[maybe_unused]] auto Ignored = write(FWakeFd, &One, sizeof One);
}

// Called with FWriteLock held. DropOutput: the socket goes down now and pending
// output is discarded; otherwise the connection's thread sends it before closing.
void TqvrTCPConnection::MarkClosedLocked(bool DropOutput) {
  FClosed = true;
  if (DropOutput) {
    FDropped = true;
    FCloseWhenSent = false;
    FPending.clear();
    FPendingBytes = 0;
    // shutdown, not close: the connection's thread may be polling the
    // descriptor, which must not be reused under it. The peer sees the close now.
    if (FSocket >= 0) shutdown(FSocket, SHUT_RDWR);
  }
  WakeLocked();
}

void TqvrTCPConnection::CloseDescriptors() {
  std::lock_guard Guard(FWriteLock);
  FClosed = true;
  FPending.clear();
  FPendingBytes = 0;
  if (FSocket >= 0) {
    // Unread input at close(2) makes the kernel reset the connection, which can
    // destroy a response the peer has not read yet; discard it first.
    for (int Round = 0; Round < 64; ++Round)
      if (recv(FSocket, nullptr, 1 << 20, MSG_TRUNC | MSG_DONTWAIT) <= 0) break;
    close(FSocket);
    FSocket = -1;
  }
  if (FWakeFd >= 0) {
    close(FWakeFd);
    FWakeFd = -1;
  }
}

bool TqvrTCPConnection::WaitForData(int TimeOutMs) {
  if (FClosed || FSocket < 0) throw TqvrSilentDisconnect("Connection closed");
  if (FPeerClosed) {
    // Nothing more can arrive: the caller wants more than the peer sent.
    std::lock_guard Guard(FWriteLock);
    MarkClosedLocked(true);
    throw TqvrSilentDisconnect("Connection closed by peer");
  }
  const std::int64_t Deadline = TimeOutMs < 0 ? -1 : NowMs() + TimeOutMs;
  for (;;) {
    bool WantOutput;
    std::int64_t StallDeadline = -1;
    {
      std::lock_guard Guard(FWriteLock);
      WantOutput = !FPending.empty();
      if (WantOutput && FSendTimeOut > 0) StallDeadline = FLastProgress + FSendTimeOut;
    }
    std::int64_t Until = Deadline;
    if (StallDeadline >= 0 && (Until < 0 || StallDeadline < Until)) Until = StallDeadline;
    int Wait = -1;
    if (Until >= 0) Wait = static_cast<int>(std::clamp<std::int64_t>(Until - NowMs(), 0, 1 << 30));

    pollfd Fds[2] = {{FSocket, static_cast<short>(POLLIN | (WantOutput ? POLLOUT : 0)), 0},
                     {FWakeFd, POLLIN, 0}};
    int Ready = poll(Fds, 2, Wait);
    if (Ready < 0) {
      if (errno == EINTR) continue;
      throw TqvrSocketError(std::string("Error waiting for data: ") + std::strerror(errno));
    }
    bool Woken = false;
    if (Fds[1].revents & POLLIN) {
      std::uint64_t Count;
      [[maybe_unused]] auto Ignored = read(FWakeFd, &Count, sizeof Count);
      Woken = true;
    }
    if (FClosed) throw TqvrSilentDisconnect("Connection closed");

    bool Moved = false;
    if (Fds[0].revents & (POLLOUT | POLLERR | POLLHUP)) {
      std::lock_guard Guard(FWriteLock);
      Moved = DrainLocked();
    }
    bool Arrived = false;
    if (Fds[0].revents & (POLLIN | POLLERR | POLLHUP)) Arrived = ReceiveAvailable();
    if (Arrived) return true;
    if (FPeerClosed) {
      std::lock_guard Guard(FWriteLock);
      MarkClosedLocked(true);
      throw TqvrSilentDisconnect("Connection closed by peer");
    }
    if (FClosed) throw TqvrSilentDisconnect("Connection closed");
    if (Woken || Moved) return false;

    const std::int64_t Now = NowMs();
    if (StallDeadline >= 0 && Now >= StallDeadline) {
      std::lock_guard Guard(FWriteLock);
      if (!FPending.empty() && Now - FLastProgress >= FSendTimeOut) {
        MarkClosedLocked(true);
        throw TqvrSocketError("Error writing message: no progress within the send time-out of " +
                              std::to_string(FSendTimeOut) + " ms");
      }
    }
    if (Deadline >= 0 && Now >= Deadline) return false;
  }
}

bool TqvrTCPConnection::ReceiveAvailable() {
  bool Arrived = false;
  std::size_t Total = 0;
  while (Total < MaxReadPerWait) {
    int Available = 0;
    if (ioctl(FSocket, FIONREAD, &Available) < 0 || Available <= 0) Available = 1;
    std::size_t Want = std::min<std::size_t>(static_cast<std::size_t>(Available), MaxReadPerWait - Total);
    if (FInputStart > 0 && FInputStart >= FInput.size() / 2) {
      FInput.erase(0, FInputStart);
      FInputStart = 0;
    }
    const std::size_t Old = FInput.size();
    FInput.resize(Old + Want);
    ssize_t Got = recv(FSocket, FInput.data() + Old, Want, 0);
    FInput.resize(Old + static_cast<std::size_t>(std::max<ssize_t>(Got, 0)));
    if (Got > 0) {
      Arrived = true;
      Total += static_cast<std::size_t>(Got);
      continue;
    }
    if (Got == 0) {
      FPeerClosed = true;  // orderly close
      break;
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) FPeerClosed = true;  // reset or broken
    break;
  }
  return Arrived;
}

void TqvrTCPConnection::ConsumedInput() {
  if (FInputStart < FInput.size()) return;
  if (FInput.capacity() > KeepInputCapacity)
    std::string().swap(FInput);
  else
    FInput.clear();
  FInputStart = 0;
  // The last input sent before the peer's close is handled: the connection is
  // over, but an answer may still be written (and sent with CloseWhenSent).
  if (FPeerClosed) FPeerDone = true;
}

std::string TqvrTCPConnection::InputTake(std::size_t Count) {
  Count = std::min(Count, InputSize());
  std::string Taken(FInput, FInputStart, Count);
  FInputStart += Count;
  ConsumedInput();
  return Taken;
}

void TqvrTCPConnection::InputClear() {
  FInputStart = FInput.size();
  ConsumedInput();
}

std::string TqvrTCPConnection::ReadExact(std::size_t Count) {
  while (InputSize() < Count) WaitForData(NoTimeOut);
  return InputTake(Count);
}

std::vector<std::string> TqvrTCPConnection::ReadHeaderLines(std::size_t MaxLineLength) {
  std::vector<std::string> Lines;
  std::size_t Position = 0;  // within InputView(); nothing is consumed before the empty line
  for (;;) {
    std::string_view View = InputView();
    std::size_t End = View.find('\n', Position);
    if (End == std::string_view::npos) {
      if (View.size() - Position > MaxLineLength)
        throw TqvrSocketError("Header line longer than " + std::to_string(MaxLineLength) + " bytes");
      WaitForData(NoTimeOut);
      continue;
    }
    std::string_view Line = View.substr(Position, End - Position);
    if (!Line.empty() && Line.back() == '\r') Line.remove_suffix(1);
    if (Line.size() > MaxLineLength)
      throw TqvrSocketError("Header line longer than " + std::to_string(MaxLineLength) + " bytes");
    Position = End + 1;
    if (Line.empty()) {
      InputTake(Position);
      return Lines;
    }
    Lines.emplace_back(Line);
  }
}

std::size_t TqvrTCPConnection::PendingOutput() const {
  std::lock_guard Guard(FWriteLock);
  return FPendingBytes;
}

void TqvrTCPConnection::SetSendTimeOut(int Ms) {
  std::lock_guard Guard(FWriteLock);
  FSendTimeOut = std::max(Ms, 0);
  if (FSocket < 0) return;
  timeval Value{};
  Value.tv_sec = FSendTimeOut / 1000;
  Value.tv_usec = (FSendTimeOut % 1000) * 1000;
  setsockopt(FSocket, SOL_SOCKET, SO_SNDTIMEO, &Value, sizeof Value);
}

void TqvrTCPConnection::SetKeepAlive(bool Enabled, int TimeMs, int IntervalMs) {
  std::lock_guard Guard(FWriteLock);
  if (FSocket < 0) return;
  int On = Enabled ? 1 : 0;
  setsockopt(FSocket, SOL_SOCKET, SO_KEEPALIVE, &On, sizeof On);
  if (!Enabled) return;
  int Idle = std::max(1, (TimeMs + 999) / 1000);
  int Interval = std::max(1, (IntervalMs + 999) / 1000);
  setsockopt(FSocket, IPPROTO_TCP, TCP_KEEPIDLE, &Idle, sizeof Idle);
  setsockopt(FSocket, IPPROTO_TCP, TCP_KEEPINTVL, &Interval, sizeof Interval);
}

void TqvrTCPConnection::FinishOutput() {
  const std::int64_t Limit = NowMs() + (FSendTimeOut > 0 ? FSendTimeOut : DefaultCloseWhenSentMs);
  for (;;) {
    {
      std::lock_guard Guard(FWriteLock);
      if (!FCloseWhenSent || FSocket < 0) return;
      DrainLocked();
      if (FPending.empty()) return;
    }
    const std::int64_t Left = Limit - NowMs();
    if (Left <= 0) return;
    pollfd Fds[2] = {{FSocket, POLLOUT, 0}, {FWakeFd, POLLIN, 0}};
    if (poll(Fds, 2, static_cast<int>(Left)) < 0 && errno != EINTR) return;
    if (Fds[1].revents & POLLIN) {
      std::uint64_t Count;
      [[maybe_unused]] auto Ignored = read(FWakeFd, &Count, sizeof Count);
    }
  }
}
