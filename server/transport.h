#pragma once
// The TCP transport under the WebSocket server: a thread-per-connection TCP
// server on POSIX sockets. It knows nothing of WebSocket.
//
// Threads: one listener thread per binding, one thread per accepted connection.
// An idle connection's thread sleeps in poll(2) on its socket and a wake fd, so
// it costs nothing until data arrives, its pending output can move, another
// thread calls Wake(), or the time-out given to WaitForData runs out.
//
// Writes never block the caller: sockets are non-blocking, and what the kernel
// does not take waits, in order, in the connection's pending output, which its
// own thread drains. A peer whose pending output passes a limit makes Write
// throw; the caller closes the connection.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <pthread.h>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "server/sync/thread_list.h"

// One listening endpoint. An empty IP is the any-address of its version.
struct TqvrBinding {
  std::string IP;
  int Port = 0;       // 0: any free port; the bound one is read back from BoundBindings()
  int IPVersion = 4;  // 4 or 6
};

// Raised by reads (and WaitForData) when the peer closed or broke the socket,
// or when this side closed it; it ends the execute loop quietly.
class TqvrSilentDisconnect : public std::runtime_error {
public:
  using std::runtime_error::runtime_error;
};

// Socket failures: bind and listen errors, failed or refused writes (connection
// closed, pending output over its limit, send time-out), over-long header lines.
class TqvrSocketError : public std::runtime_error {
public:
  using std::runtime_error::runtime_error;
};

// One accepted socket. Owned through std::shared_ptr by the server's connection
// list (and by whoever else keeps a reference); handlers receive a reference
// valid for the call.
class TqvrTCPConnection : public std::enable_shared_from_this<TqvrTCPConnection> {
public:
  static constexpr std::size_t DefaultMaxPendingOutput = 4 * 1024 * 1024;
  // WaitForData time-out meaning "until something happens" (data, writable
  // pending output, Wake, close).
  static constexpr int NoTimeOut = -1;

  // Adopts a connected stream socket (made non-blocking here): the server does
  // this for each accepted socket; tests may adopt one end of a socketpair. The
  // constructing thread counts as the connection's thread until the server
  // hands the connection to a thread of its own. IPVersion is that of the local
  // binding. Throws TqvrSocketError when the wake fd cannot be made.
  explicit TqvrTCPConnection(int Socket, int IPVersion = 4,
                             std::size_t MaxPendingOutput = DefaultMaxPendingOutput);
  ~TqvrTCPConnection();  // closes the socket if still open
  TqvrTCPConnection(const TqvrTCPConnection&) = delete;
  TqvrTCPConnection& operator=(const TqvrTCPConnection&) = delete;

  // --- connection thread only ---

  // Sleeps until input arrives, pending output can move, Wake() is called, the
  // connection is closed, or TimeOutMs passes (NoTimeOut or any negative value:
  // no time-out). Appends what arrived to the input buffer and drains pending
  // output. Returns whether input arrived. Throws TqvrSilentDisconnect when the
  // peer closed or broke the socket (after the input it sent before has been
  // returned) or the connection was closed; TqvrSocketError when pending output
  // made no progress for the send time-out (the connection is then closed).
  bool WaitForData(int TimeOutMs);

  // The input buffer: bytes received and not yet consumed.
  std::size_t InputSize() const { return FInput.size() - FInputStart; }
  bool InputEmpty() const { return InputSize() == 0; }
  // The whole buffer, not consumed; valid until the buffer next changes.
  std::string_view InputView() const {
    return std::string_view(FInput).substr(FInputStart);
  }
  // Takes (consumes) up to Count bytes from the front.
  std::string InputTake(std::size_t Count);
  void InputClear();
  // Blocks until Count bytes are in the buffer and takes them. Throws
  // TqvrSilentDisconnect when the connection ends first.
  std::string ReadExact(std::size_t Count);
  // Blocks until an empty line (CR LF or LF) and takes the lines before it,
  // without their line ends; the empty line is consumed too. Throws
  // TqvrSocketError when a line passes MaxLineLength bytes, TqvrSilentDisconnect
  // when the connection ends first.
  std::vector<std::string> ReadHeaderLines(std::size_t MaxLineLength = 16384);

  // Buffered writing of the connection's thread: its writes between Open and
  // Flush or Close leave in one piece. Writes from other threads are not
  // buffered. Flush sends the buffer and keeps buffering; Close sends it and
  // stops buffering; Clear drops the buffered bytes and keeps buffering.
  void OpenWriteBuffer();
  void FlushWriteBuffer();
  void CloseWriteBuffer();
  void ClearWriteBuffer();
  bool WriteBufferOpened() const { return FBuffering; }

  // --- any thread ---

  // Sends Bytes, or queues what the kernel does not take at once; never blocks
  // on a slow peer. The bytes of one Write are never interleaved with those of
  // another. Throws TqvrSocketError when the connection is closed or broken
  // ("Error writing message: ..."), or when bytes are already pending and this
  // Write would take the pending output past MaxPendingOutput (nothing of it is
  // then queued; one Write larger than the limit still goes out when nothing
  // else is pending).
  void Write(std::string_view Bytes);
  // The same, sharing one buffer among many connections (a broadcast).
  void Write(std::shared_ptr<const std::string> Bytes);
  void WriteLine(std::string_view Text);  // Text + CR LF in one Write

  // False once the connection was closed on either side (a peer's close counts
  // once the input it sent before has been consumed; an answer to that input
  // can still be written, for a peer that only closed its sending side).
  bool Connected() const;
  // Closes the connection at once: pending output is dropped, the peer sees the
  // socket close, the connection's thread wakes (its reads raise the silent
  // disconnect). No WebSocket close handshake is made here.
  void CloseSocket();
  // Ends the connection like CloseSocket, but what was written already still
  // goes out first: the connection's thread sends the pending output after the
  // disconnect handler, within the send time-out (10 s when none is set),
  // unless CloseSocket or deactivation interrupts it. For a response followed
  // by a close.
  void CloseWhenSent();
  // Wakes the connection's thread out of WaitForData (queued work, a state
  // change it must look at). Cheap; wakes coalesce.
  void Wake();
  // Bytes written but not yet taken by the kernel.
  std::size_t PendingOutput() const;
  std::size_t MaxPendingOutput() const { return FMaxPendingOutput; }

  // Addresses as text, IPv4-mapped IPv6 addresses shown as plain IPv4.
  const std::string& PeerIP() const { return FPeerIP; }
  int PeerPort() const { return FPeerPort; }
  const std::string& LocalIP() const { return FLocalIP; }
  int LocalPort() const { return FLocalPort; }
  int IPVersion() const { return FIPVersion; }  // of the local binding: 4 or 6

  // Send time-out in milliseconds (0: none): also set as SO_SNDTIMEO. Since
  // writes never block, it bounds how long pending output may stall without
  // progress before the connection is closed.
  void SetSendTimeOut(int Ms);
  int SendTimeOut() const { return FSendTimeOut; }
  // TCP keep-alive probes: first after TimeMs idle, then every IntervalMs
  // (both rounded up to whole seconds).
  void SetKeepAlive(bool Enabled, int TimeMs, int IntervalMs);

  // User-data slot: the server's connection object. Guarded by the server's
  // connection list lock.
  std::shared_ptr<void> Data;

private:
  friend class TqvrTCPServer;
  struct TChunk {
    std::shared_ptr<const std::string> Bytes;
    std::size_t Offset = 0;
  };

  void Send(std::string_view Bytes, std::shared_ptr<const std::string> Shared);
  bool DrainLocked();  // true when bytes moved
  void MarkClosedLocked(bool DropOutput);
  void WakeLocked();
  void ConsumedInput();
  bool ReceiveAvailable();  // true when bytes arrived
  void FinishOutput();      // connection thread, after the disconnect handler
  void CloseDescriptors();
  void AssignThread() { FOwner.store(std::this_thread::get_id()); }

  int FSocket = -1;
  int FWakeFd = -1;
  int FIPVersion = 4;
  std::string FPeerIP, FLocalIP;
  int FPeerPort = 0, FLocalPort = 0;
  std::size_t FMaxPendingOutput;
  std::atomic<std::thread::id> FOwner;  // the connection's thread

  // Connection thread only.
  std::string FInput;
  std::size_t FInputStart = 0;
  std::string FWriteBuffer;
  bool FBuffering = false;
  bool FPeerClosed = false;

  // Guarded by FWriteLock: the socket's write side, pending output, closing.
  mutable std::mutex FWriteLock;
  std::deque<TChunk> FPending;
  std::size_t FPendingBytes = 0;
  std::int64_t FLastProgress = 0;  // steady clock, ms: when pending output last moved
  int FSendTimeOut = 0;
  bool FCloseWhenSent = false;
  bool FDropped = false;  // closed with its pending output discarded

  std::atomic<bool> FClosed{false};
  // The peer closed and its last input has been consumed: the connection is
  // over, though an answer may still be written to a half-closed peer.
  std::atomic<bool> FPeerDone{false};
};

// The listening server. Configure the public fields while inactive.
class TqvrTCPServer {
public:
#if defined(__SANITIZE_ADDRESS__)
  // Sanitizer frames are several times larger.
  static constexpr std::size_t DefaultThreadStackSize = 2 * 1024 * 1024;
#else
  static constexpr std::size_t DefaultThreadStackSize = 512 * 1024;
#endif
  static constexpr int ListenQueue = 15;

  TqvrTCPServer();
  ~TqvrTCPServer();  // deactivates
  TqvrTCPServer(const TqvrTCPServer&) = delete;
  TqvrTCPServer& operator=(const TqvrTCPServer&) = delete;

  // Port of the default bindings made when Bindings is empty: the IPv4 any
  // address, plus the IPv6 any address (IPv6 only) where the host has IPv6.
  int DefaultPort = 80;
  std::vector<TqvrBinding> Bindings;
  bool UseNagle = false;    // false: TCP_NODELAY on listening and accepted sockets
  int MaxConnections = 0;   // 0: no limit; at the limit a new socket is closed at once
  std::size_t MaxPendingOutput = TqvrTCPConnection::DefaultMaxPendingOutput;
  // Stack reserved per connection thread; only touched pages cost memory.
  std::size_t ThreadStackSize = DefaultThreadStackSize;

  // Each on the connection's own thread. OnConnect runs once after accept;
  // OnExecute repeatedly while the connection is open and the server active;
  // OnDisconnect once after the loop ended (also when OnConnect threw). A
  // TqvrSilentDisconnect escaping a handler ends the loop quietly; any other
  // exception ends it too and goes to OnException.
  std::function<void(TqvrTCPConnection& Connection)> OnConnect;
  std::function<void(TqvrTCPConnection& Connection)> OnExecute;
  std::function<void(TqvrTCPConnection& Connection)> OnDisconnect;
  // Last resort for handler exceptions (unassigned: a line on standard error).
  std::function<void(TqvrTCPConnection& Connection, const std::exception& E)> OnException;
  // On the thread that changes Active: OnStartup after every binding is bound
  // and listening; OnShutdown after listening stopped and every connection
  // thread ended (also after a failed activation).
  std::function<void()> OnStartup;
  std::function<void()> OnShutdown;

  bool Active() const { return FActive; }
  // True: binds every binding (SO_REUSEADDR, IPV6_V6ONLY on IPv6 sockets,
  // listen queue 15), starts one listener thread each, then OnStartup. When a
  // bind fails (or OnStartup throws), closes what was bound, calls OnShutdown
  // and rethrows (TqvrSocketError naming address and port). False: stops
  // listening, closes every open connection, joins all threads, then
  // OnShutdown. Setting the current value again does nothing. Not to be called
  // from a connection thread.
  void SetActive(bool Value);

  // The bindings as bound (real ports), in binding order; empty while inactive.
  std::vector<TqvrBinding> BoundBindings() const;
  std::vector<int> BoundPorts() const;

  // Locked list of open connections: a connection is in it from accept until
  // its thread has run OnDisconnect and closed the socket.
  TqvrThreadList<std::shared_ptr<TqvrTCPConnection>>& Connections() { return FConnections; }
  // Connection threads started and not yet joined.
  std::size_t ThreadCount() const;

private:
  struct TListener;
  struct TThreadRecord;

  void Activate();
  void Deactivate();
  void Shutdown();  // stop listening, close and join every connection
  void StopListeners();
  void Listen(TListener& Listener);
  void Accept(TListener& Listener, int Socket);
  void RunConnection(const std::shared_ptr<TqvrTCPConnection>& Connection);
  void ReportException(TqvrTCPConnection& Connection, const std::exception& E);
  void ReapFinished();
  void JoinAll();
  static void* ThreadEntry(void* Argument);

  std::atomic<bool> FActive{false};
  std::atomic<bool> FStopping{false};
  int FStopFd = -1;  // eventfd that stops the listeners when deactivating
  int FReapFd = -1;  // eventfd: a connection thread ended and can be joined
  std::vector<std::unique_ptr<TListener>> FListeners;
  TqvrThreadList<std::shared_ptr<TqvrTCPConnection>> FConnections;

  mutable std::mutex FThreadLock;  // guards the thread lists and FBound
  std::vector<TqvrBinding> FBound;
  std::vector<pthread_t> FRunning;   // live connection threads
  std::vector<pthread_t> FFinished;  // ended, waiting to be joined
};
