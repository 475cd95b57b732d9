#pragma once
// One accepted client, as the server, the protocol components and the
// application see it: identity, state, options copied from the server, the
// carriers of the event being delivered, channel subscriptions, protocol data and
// the receive hooks. Reading and writing frames over a transport is left to
// derived classes.
#include <atomic>
#include <cstdint>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "platform/date_time.h"
#include "server/extensions.h"
#include "server/queue_options.h"
#include "server/sync/critical_section.h"
#include "server/ws_types.h"

enum class TwsIPVersion { ipV4, ipV6 };

constexpr std::string_view ToString(TwsIPVersion Value) {
  switch (Value) {
    case TwsIPVersion::ipV4: return "ipV4";
    case TwsIPVersion::ipV6: return "ipV6";
  }
  return "";
}

// Binary data handed to WriteData; keeps the binary overloads apart from the text ones.
struct TqvrWSBinary {
  std::string_view Bytes;
};

class TqvrWSConnection : public std::enable_shared_from_this<TqvrWSConnection> {
public:
  static constexpr int NumberedLocks = 6;

  TqvrWSConnection() = default;
  virtual ~TqvrWSConnection() = default;
  TqvrWSConnection(const TqvrWSConnection&) = delete;
  TqvrWSConnection& operator=(const TqvrWSConnection&) = delete;

  // --- identity ------------------------------------------------------------
  // 32 upper-case hexadecimal digits of a random UUID, made on the first read and
  // never changed. Any thread.
  std::string Guid() const;
  const std::string& IP() const { return FIP; }
  int Port() const { return FPort; }
  const std::string& LocalIP() const { return FLocalIP; }
  int LocalPort() const { return FLocalPort; }
  TwsIPVersion IPVersion = TwsIPVersion::ipV4;  // of the local binding

  // --- state -------------------------------------------------------------
  // Written on the connection's thread before Enabled is set; read by others after.
  TwsTransport Transport = TwsTransport::trpUndefined;
  TwsSpecification Specification = TwsSpecification::spRFC6455;
  // The server's offer before the handshake; the negotiated name after it.
  std::string Protocol;

  bool Enabled() const { return FEnabled.load(); }
  void SetEnabled(bool Value) { FEnabled = Value; }
  bool Disconnected() const { return FDisconnected.load(); }
  // Set once, never cleared; the first time it discards every queued item.
  void SetDisconnected();
  int CloseCode() const { return FCloseCode.load(); }
  std::string CloseReason() const;

  bool Internal = false;             // opened by the server's own monitor: no events
  bool NotifyConnection = true;      // False: no connect event
  bool NotifyDisconnection = true;   // False: no disconnect event
  std::atomic<bool> Freed{false};    // handed over for destruction
  std::atomic<std::uint64_t> RecBytes{0};
  std::atomic<std::uint64_t> SendBytes{0};
  std::shared_ptr<void> Data;        // free for the application

  // --- carriers of the event being delivered ------------------------------
  // The text of the last message received (WriteAndWaitData waits on it). Any thread.
  std::string MsgReceived() const;
  void SetMsgReceived(std::string Value);
  std::string MsgBinaryReceived;  // connection thread
  // The error and the exception being reported for this connection. Any thread.
  std::string MsgError() const;
  void SetMsgError(std::string Value);
  std::string MsgException() const;
  std::exception_ptr RawException() const;
  void SetMsgException(std::string Message, std::exception_ptr E);

  // --- options, copied from the server at accept --------------------------
  bool Masked = false;  // a server never masks its frames
  bool ValidateUTF8 = false;
  TwsFragmentedMessages FragmentedMessages = TwsFragmentedMessages::frgOnlyBuffer;
  bool CleanDisconnect = true;
  bool RaiseDisconnectExceptions = true;
  int ReadTimeOut = 10;
  int ReadBufferSize = 16384;
  TqvrWSQueueOptions QueueOptions;
  TqvrWSExtensions Extensions;

  // --- channel subscriptions (guarded by Locks(0)) --------------------------
  // Keys compare without regard to letter case; the list keeps insertion order.
  // aChannels splits at commas only; a double-quoted item may contain commas.
  void DoSubscribe(std::string_view aChannels);
  void DoUnSubscribe(std::string_view aChannels);
  // True for an empty channel, or when any of the comma-separated keys is held.
  bool Subscribed(std::string_view aChannel);
  std::vector<std::string> Subscriptions();
  std::string LastSubscription;
  std::string LastUnSubscription;
  // Raised outside lock 0 on the subscribing thread; the server's channel index.
  std::function<void(TqvrWSConnection* Connection, const std::string& Subscription)> OnSubscription;
  std::function<void(TqvrWSConnection* Connection, const std::string& Subscription)> OnUnSubscription;

  // --- keep-alive bookkeeping ------------------------------------------------
  // Written by the pinging thread and the connection's thread, read by the time-out check.
  std::atomic<platform::TDateTime> FirstPing{0};
  std::atomic<platform::TDateTime> LastPing{0};
  std::atomic<platform::TDateTime> LastPong{0};
  // Payload text of the last pong that matched a pending ping.
  std::string Pong() const;
  std::atomic<bool> CustomHeartBeat{false};

  // --- per-connection data of the protocol components ------------------------
  std::shared_ptr<void> GetProtocolData(const std::string& Identifier) const;
  void SetProtocolData(const std::string& Identifier, std::shared_ptr<void> Item);

  // --- locks ---------------------------------------------------------------
  // Serialises frame writes: every frame is written holding it, fragmented
  // writes hold it across all their frames.
  TqvrCriticalSection& Lock() { return FLock; }
  // Numbered locks; number 0 guards Subscriptions.
  TqvrCriticalSection& Locks(int Number) { return FLocks[Number]; }

  // --- receive hooks, raised on the connection's thread -----------------------
  std::function<void(TqvrWSConnection* Connection, const std::string& Text)> OnMessage;
  std::function<void(TqvrWSConnection* Connection, const std::string& Data)> OnBinary;
  std::function<void(TqvrWSConnection* Connection, const std::string& Data, TOpcode OpCode, bool Continuation)>
      OnFragmented;
  // aType 1: the opening handshake completed.
  std::function<void(TqvrWSConnection* Connection, int aType)> OnUpdate;

  // --- operations --------------------------------------------------------------
  // Text or binary message, written at once on the calling thread (or queued when a
  // queue level is set). aSize 0: never cut into fragments. Nothing before the
  // handshake. Throws TqvrWSException "Error writing message %s." on a write error.
  virtual void WriteData(std::string_view aText, int aSize = 0, TwsStreaming aStreaming = TwsStreaming::stmNone) = 0;
  virtual void WriteData(TqvrWSBinary aStream, int aSize = 0, TwsStreaming aStreaming = TwsStreaming::stmNone) = 0;
  // Polite close: a close frame, the socket stays open until the peer closes it.
  virtual void Close(int aCloseCode = 1000) = 0;
  // Close at once.
  virtual void Disconnect(int aCloseCode = 1000) = 0;
  // Drops the transport connection: no close frame, pending output discarded.
  virtual void DisconnectPeer() = 0;

protected:
  void SetAddresses(std::string IP, int Port, std::string LocalIP, int LocalPort);
  void SetCloseCode(int Code) { FCloseCode = Code; }
  void SetCloseReason(std::string Reason);
  void SetPong(std::string Value);
  // The first SetDisconnected and DisconnectPeer discard what waits in the queues.
  virtual void DiscardQueues() {}

private:
  mutable std::mutex FStateLock;  // Guid, CloseReason, the Msg carriers, protocol data
  mutable std::string FGuid;
  std::string FIP, FLocalIP;
  int FPort = 0, FLocalPort = 0;
  std::atomic<bool> FEnabled{false};
  std::atomic<bool> FDisconnected{false};
  std::atomic<int> FCloseCode{0};
  std::string FCloseReason;
  std::string FMsgReceived;
  std::string FMsgError;
  std::string FPong;
  std::string FMsgException;
  std::exception_ptr FRawException;
  std::map<std::string, std::shared_ptr<void>> FProtocolData;
  std::vector<std::string> FSubscriptions;
  TqvrCriticalSection FLock;
  TqvrCriticalSection FLocks[NumberedLocks];
};
