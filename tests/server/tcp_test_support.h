#pragma once
// Raw loopback clients and small waiting helpers for the transport tests.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <dirent.h>
#include <mutex>
#include <stdexcept>
#include <string>
#include <string_view>

namespace tcp_test {

// Hang guard for waits on readiness signals; never a speed expectation.
constexpr auto Patience = std::chrono::seconds(30);

// Counts events raised on other threads and lets the test wait for a count.
class TCounter {
public:
  void Add() {
    std::lock_guard Guard(FLock);
    ++FCount;
    FChanged.notify_all();
  }
  int Count() {
    std::lock_guard Guard(FLock);
    return FCount;
  }
  // False if the count was not reached within Patience.
  bool WaitFor(int Count) {
    std::unique_lock Guard(FLock);
    return FChanged.wait_for(Guard, Patience, [&] { return FCount >= Count; });
  }

private:
  std::mutex FLock;
  std::condition_variable FChanged;
  int FCount = 0;
};

// A blocking client socket with a receive time-out, so no test hangs on it.
class TRawClient {
public:
  TRawClient() = default;
  explicit TRawClient(int Port, bool IPv6 = false, int ReceiveBuffer = 0) { Connect(Port, IPv6, ReceiveBuffer); }
  ~TRawClient() { Close(); }
  TRawClient(const TRawClient&) = delete;
  TRawClient& operator=(const TRawClient&) = delete;
  TRawClient(TRawClient&& Other) noexcept : FSocket(Other.FSocket) { Other.FSocket = -1; }

  void Connect(int Port, bool IPv6 = false, int ReceiveBuffer = 0) {
    FSocket = socket(IPv6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (FSocket < 0) throw std::runtime_error("socket failed");
    if (ReceiveBuffer > 0) setsockopt(FSocket, SOL_SOCKET, SO_RCVBUF, &ReceiveBuffer, sizeof ReceiveBuffer);
    timeval TimeOut{30, 0};
    setsockopt(FSocket, SOL_SOCKET, SO_RCVTIMEO, &TimeOut, sizeof TimeOut);
    setsockopt(FSocket, SOL_SOCKET, SO_SNDTIMEO, &TimeOut, sizeof TimeOut);
    int Result;
    if (IPv6) {
      sockaddr_in6 Address{};
      Address.sin6_family = AF_INET6;
      Address.sin6_port = htons(static_cast<uint16_t>(Port));
      Address.sin6_addr = in6addr_loopback;
      Result = connect(FSocket, reinterpret_cast<sockaddr*>(&Address), sizeof Address);
    } else {
      sockaddr_in Address{};
      Address.sin_family = AF_INET;
      Address.sin_port = htons(static_cast<uint16_t>(Port));
      Address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      Result = connect(FSocket, reinterpret_cast<sockaddr*>(&Address), sizeof Address);
    }
    if (Result != 0) throw std::runtime_error(std::string("connect failed: ") + std::strerror(errno));
  }
  int Socket() const { return FSocket; }
  int LocalPort() const {
    sockaddr_storage Address{};
    socklen_t Length = sizeof Address;
    getsockname(FSocket, reinterpret_cast<sockaddr*>(&Address), &Length);
    return ntohs(reinterpret_cast<sockaddr_in&>(Address).sin_port);  // same offset for IPv6
  }
  void Send(std::string_view Bytes) {
    while (!Bytes.empty()) {
      ssize_t Done = send(FSocket, Bytes.data(), Bytes.size(), MSG_NOSIGNAL);
      if (Done <= 0) throw std::runtime_error("send failed");
      Bytes.remove_prefix(static_cast<std::size_t>(Done));
    }
  }
  // Exactly Count bytes, or fewer when the server closed (or the time-out hit).
  std::string Receive(std::size_t Count) {
    std::string Bytes;
    char Buffer[65536];
    while (Bytes.size() < Count) {
      ssize_t Done = recv(FSocket, Buffer, std::min(sizeof Buffer, Count - Bytes.size()), 0);
      if (Done <= 0) break;
      Bytes.append(Buffer, static_cast<std::size_t>(Done));
    }
    return Bytes;
  }
  // Everything until the server closes.
  std::string ReceiveAll() {
    std::string Bytes;
    char Buffer[65536];
    for (;;) {
      ssize_t Done = recv(FSocket, Buffer, sizeof Buffer, 0);
      if (Done <= 0) break;
      Bytes.append(Buffer, static_cast<std::size_t>(Done));
    }
    return Bytes;
  }
  // True when the server closed the connection (end of stream or reset) before
  // any further byte arrived.
  bool ClosedByServer() {
    char Byte;
    ssize_t Done = recv(FSocket, &Byte, 1, 0);
    return Done == 0 || (Done < 0 && (errno == ECONNRESET || errno == EPIPE));
  }
  void Close() {
    if (FSocket >= 0) close(FSocket);
    FSocket = -1;
  }

private:
  int FSocket = -1;
};

inline bool HostHasIPv6Loopback() {
  int Probe = socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (Probe < 0) return false;
  sockaddr_in6 Address{};
  Address.sin6_family = AF_INET6;
  Address.sin6_addr = in6addr_loopback;
  bool Ok = bind(Probe, reinterpret_cast<sockaddr*>(&Address), sizeof Address) == 0;
  close(Probe);
  return Ok;
}

// Threads of this process.
inline int ThreadsInProcess() {
  int Count = 0;
  if (DIR* Tasks = opendir("/proc/self/task")) {
    while (dirent* Entry = readdir(Tasks))
      if (Entry->d_name[0] != '.') ++Count;
    closedir(Tasks);
  }
  return Count;
}

// A listening IPv4 socket on 127.0.0.1 (port 0: any free one) that holds its port.
class TPortHolder {
public:
  explicit TPortHolder(int Port = 0, bool Listen = true) {
    FSocket = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in Address{};
    Address.sin_family = AF_INET;
    Address.sin_port = htons(static_cast<uint16_t>(Port));
    Address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(FSocket, reinterpret_cast<sockaddr*>(&Address), sizeof Address) != 0)
      throw std::runtime_error(std::string("bind failed: ") + std::strerror(errno));
    if (Listen) listen(FSocket, 4);
    socklen_t Length = sizeof Address;
    getsockname(FSocket, reinterpret_cast<sockaddr*>(&Address), &Length);
    FPort = ntohs(Address.sin_port);
  }
  ~TPortHolder() { close(FSocket); }
  int Port() const { return FPort; }

private:
  int FSocket = -1;
  int FPort = 0;
};

}  // namespace tcp_test
