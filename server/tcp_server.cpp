// The listening server: bindings, listener threads, accepting, and the thread of
// each connection with its handler loop.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>

#include "server/transport.h"

// One listening socket and the thread that polls it. OpenListener writes the port it actually
// bound into Binding.Port, so a binding that asked for port 0 records the system's choice. Socket
// stays -1 until it is opened. StopListeners joins Thread before it closes Socket.
struct TqvrTCPServer::TListener {
  TqvrBinding Binding;  // as bound: the real port
  int Socket = -1;
  std::thread Thread;
};

// Passed through pthread_create's void* argument. ThreadEntry takes ownership of it. Its
// shared_ptr keeps the connection alive until that thread lets the record go.
struct TqvrTCPServer::TThreadRecord {
  TqvrTCPServer* Server;
  std::shared_ptr<TqvrTCPConnection> Connection;
};

namespace {

// An empty IP is shown as the wildcard, and IPv6 is bracketed: IP "", version 6, port 8080 gives
// "[::]:8080".
std::string EndpointText(const TqvrBinding& Binding, int Port) {
  std::string IP = Binding.IP.empty() ? (Binding.IPVersion == 6 ? "::" : "0.0.0.0") : Binding.IP;
  if (Binding.IPVersion == 6) IP = "[" + IP + "]";
  return IP + ":" + std::to_string(Port);
}

// Only checks that an AF_INET6 socket can be created, not that an IPv6 address can be bound. That
// is why Activate still passes over EADDRNOTAVAIL for the automatic IPv6 binding.
bool HostHasIPv6() {
  int Probe = socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (Probe < 0) return false;
  close(Probe);
  return true;
}

// A bind failure with the system's error code, which decides whether a missing
// IPv6 may be passed over.
class TBindError : public TqvrSocketError {
public:
  TBindError(const std::string& Message, int Code) : TqvrSocketError(Message), Code(Code) {}
  int Code;
};

// The setsockopt result is ignored, so a refused option does not stop the setup.
void SetFlag(int Socket, int Level, int Name, int Value) {
  setsockopt(Socket, Level, Name, &Value, sizeof Value);
}

// Reads the eventfd counter back to zero. The descriptor is non-blocking, so on an unsignalled
// event the read just fails and nothing changes.
void ReadEvent(int Fd) {
  std::uint64_t Count;
  [[maybe_unused]] auto Ignored = read(Fd, &Count, sizeof Count);
}

// Adds one to the eventfd counter, which makes the descriptor readable for every poller until
// someone reads it.
void SignalEvent(int Fd) {
  const std::uint64_t One = 1;
  [[maybe_unused]] auto Ignored = write(Fd, &One, sizeof One);
}

// Opens, binds and listens. Port < 0 never happens; PreferredPort, when not 0,
// is tried first for a binding that asks for any free port.
int OpenListener(const TqvrBinding& Binding, int PreferredPort, bool UseNagle, int& BoundPort) {
  // Checked before any socket exists, so there is nothing to close on this error.
  if (Binding.IPVersion != 4 && Binding.IPVersion != 6)
    throw TqvrSocketError("Could not bind socket: IP version " + std::to_string(Binding.IPVersion) +
                          " is not supported");
  sockaddr_storage Address{};
  socklen_t Length;
  if (Binding.IPVersion == 4) {
    auto& V4 = reinterpret_cast<sockaddr_in&>(Address);
    V4.sin_family = AF_INET;
    if (Binding.IP.empty())
      V4.sin_addr.s_addr = htonl(INADDR_ANY);
    else if (inet_pton(AF_INET, Binding.IP.c_str(), &V4.sin_addr) != 1)
      throw TqvrSocketError("Could not bind socket: \"" + Binding.IP + "\" is not an IPv4 address");
    Length = sizeof V4;
  } else {
    auto& V6 = reinterpret_cast<sockaddr_in6&>(Address);
    V6.sin6_family = AF_INET6;
    if (Binding.IP.empty())
      V6.sin6_addr = in6addr_any;
    else if (inet_pton(AF_INET6, Binding.IP.c_str(), &V6.sin6_addr) != 1)
      throw TqvrSocketError("Could not bind socket: \"" + Binding.IP + "\" is not an IPv6 address");
    Length = sizeof V6;
  }
  // Used twice, because a preferred port may be tried before the binding's own port.
  auto SetPort = [&](int Port) {
    if (Binding.IPVersion == 4)
      reinterpret_cast<sockaddr_in&>(Address).sin_port = htons(static_cast<std::uint16_t>(Port));
    else
      reinterpret_cast<sockaddr_in6&>(Address).sin6_port = htons(static_cast<std::uint16_t>(Port));
  };

  int Socket = socket(Address.ss_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (Socket < 0)
    throw TBindError("Could not bind socket to " + EndpointText(Binding, Binding.Port) + ": " +
                         std::strerror(errno),
                     errno);
  SetFlag(Socket, SOL_SOCKET, SO_REUSEADDR, 1);
  // Lets an IPv4 and an IPv6 socket share one port.
  if (Binding.IPVersion == 6) SetFlag(Socket, IPPROTO_IPV6, IPV6_V6ONLY, 1);
  if (!UseNagle) SetFlag(Socket, IPPROTO_TCP, TCP_NODELAY, 1);

  int Port = Binding.Port;
  int Result = -1;
  // Example: bindings IPv4 port 0 and IPv6 port 0. IPv4 gets, say, 41234, and Activate passes that
  // as PreferredPort. IPv6 tries 41234 first and, if that bind fails, falls back to port 0, which
  // is any free port.
  if (Port == 0 && PreferredPort != 0) {
    SetPort(PreferredPort);
    Result = bind(Socket, reinterpret_cast<sockaddr*>(&Address), Length);
  }
  if (Result != 0) {
    SetPort(Port);
    Result = bind(Socket, reinterpret_cast<sockaddr*>(&Address), Length);
  }
  if (Result != 0) {
    // errno is saved before close, which may overwrite it.
    const int Error = errno;
    close(Socket);
    const std::string Endpoint = EndpointText(Binding, Port);
    if (Error == EADDRINUSE)
      throw TBindError("Could not bind socket to " + Endpoint + ": port " + std::to_string(Port) +
                           " is already in use",
                       Error);
    throw TBindError("Could not bind socket to " + Endpoint + ": " + std::strerror(Error), Error);
  }
  if (listen(Socket, TqvrTCPServer::ListenQueue) != 0) {
    const int Error = errno;
    close(Socket);
    throw TqvrSocketError("Could not listen on " + EndpointText(Binding, Port) + ": " +
                          std::strerror(Error));
  }
  // Reading the address back gives the real port when port 0 was asked for.
  Address = {};
  Length = sizeof Address;
  getsockname(Socket, reinterpret_cast<sockaddr*>(&Address), &Length);
  BoundPort = ntohs(Address.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6&>(Address).sin6_port
                                                  : reinterpret_cast<sockaddr_in&>(Address).sin_port);
  return Socket;
}

}  // namespace

// FStopFd stays signalled to stop all listeners. FReapFd tells a listener that finished connection
// threads are waiting to be joined. If either creation fails, errno is saved first, then whichever
// descriptor was opened is closed.
TqvrTCPServer::TqvrTCPServer() {
  FStopFd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  FReapFd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (FStopFd < 0 || FReapFd < 0) {
    const int Error = errno;
    if (FStopFd >= 0) close(FStopFd);
    if (FReapFd >= 0) close(FReapFd);
    throw TqvrSocketError(std::string("Could not create the server's event descriptors: ") +
                          std::strerror(Error));
  }
}

TqvrTCPServer::~TqvrTCPServer() {
  // Exceptions are swallowed here, for example from OnShutdown, because a destructor must not
  // throw.
  try {
    SetActive(false);
  } catch (...) {
  }
  close(FStopFd);
  close(FReapFd);
}

void TqvrTCPServer::SetActive(bool Value) {
  // Setting the current state again does nothing, so a second activation does not bind twice.
  if (Value == FActive) return;
  if (Value)
    Activate();
  else
    Deactivate();
}

void TqvrTCPServer::Activate() {
  std::vector<TqvrBinding> Wanted = Bindings;
  const bool Defaults = Wanted.empty();
  // With no Bindings configured, the IPv4 wildcard on DefaultPort is used, plus the IPv6 wildcard
  // when the host can create IPv6 sockets.
  if (Defaults) {
    Wanted.push_back({"0.0.0.0", DefaultPort, 4});
    if (HostHasIPv6()) Wanted.push_back({"::", DefaultPort, 6});
  }
  FStopping = false;
  // A previous StopListeners leaves FStopFd signalled. Without this reset, the new listeners would
  // quit on their first poll.
  ReadEvent(FStopFd);
  try {
    int FreePort = 0;  // the first port picked by the system, reused for the other "any port" bindings
    for (const TqvrBinding& Binding : Wanted) {
      auto Listener = std::make_unique<TListener>();
      Listener->Binding = Binding;
      try {
        Listener->Socket = OpenListener(Binding, FreePort, UseNagle, Listener->Binding.Port);
      } catch (const TBindError& E) {
        // A host whose IPv6 is switched off only loses the automatic IPv6 binding.
        if (Defaults && Binding.IPVersion == 6 && (E.Code == EADDRNOTAVAIL || E.Code == EAFNOSUPPORT))
          continue;
        throw;
      }
      // Only the first binding that asked for any free port sets FreePort.
      if (Binding.Port == 0 && FreePort == 0) FreePort = Listener->Binding.Port;
      FListeners.push_back(std::move(Listener));
    }
    {
      // FBound is read by BoundBindings from other threads, hence the lock.
      std::lock_guard Guard(FThreadLock);
      FBound.clear();
      for (const auto& Listener : FListeners) FBound.push_back(Listener->Binding);
    }
    FActive = true;
    for (auto& Listener : FListeners) {
      // The TListener stays at this address while it sits in FListeners. StopListeners joins every
      // thread before it clears the vector.
      TListener* Raw = Listener.get();
      Listener->Thread = std::thread([this, Raw] { Listen(*Raw); });
    }
    if (OnStartup) OnStartup();
  } catch (...) {
    // Cleans up a partial activation: any listeners already opened are stopped and closed, and
    // their threads are joined. Then OnShutdown runs and the original error is rethrown.
    Shutdown();
    try {
      if (OnShutdown) OnShutdown();
    } catch (...) {
      // The activation's own error is the one to report.
    }
    throw;
  }
}

void TqvrTCPServer::Deactivate() {
  Shutdown();
  if (OnShutdown) OnShutdown();
}

void TqvrTCPServer::Shutdown() {
  // Order matters. FStopping ends the listener and handler loops. Listeners are stopped before the
  // snapshot, so no connection is accepted after it. CloseSocket discards output and wakes each
  // connection thread, and JoinAll then waits for them.
  FStopping = true;
  FActive = false;
  StopListeners();
  for (const auto& Connection : FConnections.Snapshot()) Connection->CloseSocket();
  JoinAll();
  std::lock_guard Guard(FThreadLock);
  FBound.clear();
}

void TqvrTCPServer::StopListeners() {
  SignalEvent(FStopFd);  // stays signalled, so every listener sees it
  for (auto& Listener : FListeners)
    if (Listener->Thread.joinable()) Listener->Thread.join();
  for (auto& Listener : FListeners)
    if (Listener->Socket >= 0) close(Listener->Socket);
  FListeners.clear();
}

void TqvrTCPServer::Listen(TListener& Listener) {
  // Any listener may reap. ReapFinished takes the whole finished list under the lock, so two
  // listeners reaping at once join disjoint sets.
  pollfd Fds[3] = {{Listener.Socket, POLLIN, 0}, {FStopFd, POLLIN, 0}, {FReapFd, POLLIN, 0}};
  while (!FStopping) {
    if (poll(Fds, 3, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (FStopping || (Fds[1].revents & POLLIN)) break;
    if (Fds[2].revents & POLLIN) {
      ReadEvent(FReapFd);
      ReapFinished();
    }
    if (!(Fds[0].revents & POLLIN)) continue;
    // The socket is non-blocking. This loop accepts every waiting connection and ends at EAGAIN or
    // on a resource error.
    for (;;) {
      int Socket = accept4(Listener.Socket, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
      if (Socket >= 0) {
        try {
          Accept(Listener, Socket);
        } catch (...) {
          // Out of memory while setting the connection up: it is dropped.
        }
        continue;
      }
      // These errors concern one connection that went away before it was accepted, so accepting
      // goes on.
      if (errno == EINTR || errno == ECONNABORTED || errno == EPROTO) continue;
      if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
        // Out of descriptors or memory: pause instead of spinning on a ready socket.
        pollfd Stop = {FStopFd, POLLIN, 0};
        // Waits at most 100 ms, and returns early once the stop event is signalled.
        poll(&Stop, 1, 100);
      }
      break;
    }
  }
}

void TqvrTCPServer::Accept(TListener& Listener, int Socket) {
  if (!UseNagle) SetFlag(Socket, IPPROTO_TCP, TCP_NODELAY, 1);
  std::shared_ptr<TqvrTCPConnection> Connection;
  try {
    // When the constructor throws, the socket is still the caller's, so it is closed here.
    Connection = std::make_shared<TqvrTCPConnection>(Socket, Listener.Binding.IPVersion, MaxPendingOutput);
  } catch (...) {
    close(Socket);
    return;
  }
  {
    TqvrThreadList<std::shared_ptr<TqvrTCPConnection>>::TLocked List(FConnections);
    // The count check and the insertion go through the same List. A MaxConnections of 0 or less
    // means no limit.
    if (MaxConnections > 0 && List->size() >= static_cast<std::size_t>(MaxConnections))
      return;  // the connection's destructor closes the socket; no handler runs
    List->push_back(Connection);
  }

  pthread_attr_t Attributes;
  pthread_attr_init(&Attributes);
  // pthread_attr_setstacksize refuses sizes below PTHREAD_STACK_MIN, so the size is raised to at
  // least that.
  pthread_attr_setstacksize(&Attributes, std::max<std::size_t>(ThreadStackSize, PTHREAD_STACK_MIN));
  auto Record = std::make_unique<TThreadRecord>(TThreadRecord{this, Connection});
  int Error;
  {
    // Held across the start so that the new thread finds itself in FRunning.
    std::lock_guard Guard(FThreadLock);
    pthread_t Thread;
    Error = pthread_create(&Thread, &Attributes, &TqvrTCPServer::ThreadEntry, Record.get());
    if (Error == 0) {
      FRunning.push_back(Thread);
      Record.release();  // the thread owns it now
    }
  }
  pthread_attr_destroy(&Attributes);
  // On failure, the unique_ptr frees the record, and the connection leaves the list with its
  // descriptors closed.
  if (Error != 0) {
    FConnections.Remove(Connection);
    Connection->CloseDescriptors();
  }
}

void* TqvrTCPServer::ThreadEntry(void* Argument) {
  // The steps run in this order. The handlers run. The connection leaves FConnections. The
  // record's reference is dropped. Last, the thread moves itself from FRunning to FFinished and
  // signals FReapFd, so a listener joins it and its resources are freed.
  std::unique_ptr<TThreadRecord> Record(static_cast<TThreadRecord*>(Argument));
  TqvrTCPServer& Server = *Record->Server;
  Server.RunConnection(Record->Connection);
  Server.FConnections.Remove(Record->Connection);
  Record.reset();  // the connection may go now, on its own thread
  {
    std::lock_guard Guard(Server.FThreadLock);
    auto It = std::find_if(Server.FRunning.begin(), Server.FRunning.end(),
                           [](pthread_t Thread) { return pthread_equal(Thread, pthread_self()); });
    // Not found: a deactivation has taken the thread to join it already.
    if (It != Server.FRunning.end()) {
      Server.FRunning.erase(It);
      Server.FFinished.push_back(pthread_self());
      SignalEvent(Server.FReapFd);
    }
  }
  return nullptr;
}

void TqvrTCPServer::RunConnection(const std::shared_ptr<TqvrTCPConnection>& Connection) {
  TqvrTCPConnection& Conn = *Connection;
  // The connection is bound to this thread, which is what Write checks before it uses the write
  // buffer.
  Conn.AssignThread();
  // Returns false when a handler throws. A silent disconnect ends the loop without a report.
  auto Guarded = [&](const std::function<void(TqvrTCPConnection&)>& Handler) {
    try {
      Handler(Conn);
      return true;
    } catch (const TqvrSilentDisconnect&) {
    } catch (const std::exception& E) {
      ReportException(Conn, E);
    } catch (...) {
      ReportException(Conn, std::runtime_error("unknown exception"));
    }
    return false;
  };
  const auto Execute = OnExecute ? OnExecute : [](TqvrTCPConnection& C) {
    // Nothing reads: keep the connection open until either side closes it.
    C.WaitForData(TqvrTCPConnection::NoTimeOut);
    C.InputClear();
  };
  // If OnConnect fails, Execute never runs, but OnDisconnect still does. Each Execute call is one
  // round. The loop ends on an exception, a closed connection or a server stop.
  bool Running = OnConnect ? Guarded(OnConnect) : true;
  while (Running && Conn.Connected() && !FStopping) Running = Guarded(Execute);
  if (OnDisconnect) Guarded(OnDisconnect);
  try {
    // Does anything only after CloseWhenSent. It is bounded by the send time-out, or by a default
    // when none is set.
    Conn.FinishOutput();
  } catch (...) {
  }
  Conn.CloseDescriptors();
}

void TqvrTCPServer::ReportException(TqvrTCPConnection& Connection, const std::exception& E) {
  // If OnException itself throws, the report falls back to standard error.
  if (OnException) {
    try {
      OnException(Connection, E);
      return;
    } catch (...) {
    }
  }
  std::fprintf(stderr, "TCP connection %s:%d: %s\n", Connection.PeerIP().c_str(), Connection.PeerPort(),
               E.what());
}

void TqvrTCPServer::ReapFinished() {
  std::vector<pthread_t> Batch;
  {
    std::lock_guard Guard(FThreadLock);
    // The list is taken under the lock, but the joins happen outside it. Exiting threads lock
    // FThreadLock in ThreadEntry, and holding it while joining them would deadlock.
    Batch.swap(FFinished);
  }
  for (pthread_t Thread : Batch) pthread_join(Thread, nullptr);
}

void TqvrTCPServer::JoinAll() {
  // Repeats until both lists are empty, so a thread added while a batch was being joined is joined
  // too.
  for (;;) {
    std::vector<pthread_t> Batch;
    {
      std::lock_guard Guard(FThreadLock);
      Batch.swap(FFinished);
      Batch.insert(Batch.end(), FRunning.begin(), FRunning.end());
      FRunning.clear();
    }
    if (Batch.empty()) break;
    for (pthread_t Thread : Batch) pthread_join(Thread, nullptr);
  }
  // Clears a reap signal left for threads that were already joined here.
  ReadEvent(FReapFd);
}

std::vector<TqvrBinding> TqvrTCPServer::BoundBindings() const {
  std::lock_guard Guard(FThreadLock);
  return FBound;
}

std::vector<int> TqvrTCPServer::BoundPorts() const {
  std::vector<int> Ports;
  // Ports appear in the order of the bindings, with each port 0 replaced by the port the system
  // chose.
  for (const TqvrBinding& Binding : BoundBindings()) Ports.push_back(Binding.Port);
  return Ports;
}

std::size_t TqvrTCPServer::ThreadCount() const {
  std::lock_guard Guard(FThreadLock);
  // Counts running threads and finished ones not yet joined.
  return FRunning.size() + FFinished.size();
}
