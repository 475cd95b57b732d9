#pragma once
// All server behaviour over the TCP transport: turning listening on and off,
// accepting and routing connections, the connect and disconnect steps, the error
// and exception paths, and the registry operations over the open connections.
#include <atomic>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "server/component_server.h"
#include "server/connection_server.h"
#include "server/http_files.h"
#include "server/queue_options.h"
#include "server/server_options.h"
#include "server/sync/timer.h"
#include "server/transport.h"

class TqvrWSServer_Base : public TqvrWSComponent_Server {
public:
  TqvrWSServer_Base();
  ~TqvrWSServer_Base() override;

  // --- settings ----------------------------------------------------------------
  int Port = 80;                        // port of the automatic bindings; 0: any free port
  std::vector<TqvrBinding> Bindings;    // explicit listening endpoints
  int MaxConnections = 0;               // 0: no limit
  bool UseNagle = false;
  std::size_t MaxReadBufferSize = 1024000;  // a first request is routed once this much arrived
  TqvrWSOptionsServer Options;
  TqvrWSSecurityOptions SecurityOptions;
  TqvrWSQueueServer_Options QueueOptions;
  TqvrWSExtensions Extensions;
  TqvrWSTCPKeepAlive TCPKeepAlive;
  // The files the built-in responder serves; the embedded ones unless replaced.
  const TqvrHTTPFiles* HTTPFiles = &TqvrHTTPFiles::BuiltIn();
  std::string_view Version() const { return ServerVersion; }

  // --- events raised directly (not through NotifyEvents) ------------------------
  std::function<void(TqvrWSConnection* Connection, bool& Accept)> OnTCPConnect;
  std::function<void(TqvrWSConnection* Connection, std::vector<std::string>& Headers)> OnHandshake;
  std::function<void(TqvrWSServer_Base* Sender, TqvrWSConnection* Connection, bool& Handled)> OnBeforeHeartBeat;
  std::function<void(TqvrWSServer_Base* Sender)> OnStartup;
  std::function<void(TqvrWSServer_Base* Sender)> OnShutdown;

  // --- lifecycle -------------------------------------------------------------------
  // While loading, Active reads and stores the flag only; Loaded applies it.
  bool Active() const;
  void SetActive(bool Value);
  void BeginLoading() { FLoading = true; }
  void Loaded();
  // The ports really bound, in binding order (Port 0 binds any free port).
  std::vector<int> BoundPorts() const;

  // --- registry ----------------------------------------------------------------------
  // Locks the open-connection list and hands it out; each entry's Data slot holds
  // its TqvrWSConnectionServer (or nothing). Every LockList needs an UnLockList.
  std::vector<std::shared_ptr<TqvrTCPConnection>>& LockList();
  void UnLockList();
  int Count() override;
  // None when Index is not below Count; a negative index throws std::out_of_range.
  TqvrWSConnectionPtr GetConnectionByIndex(int Index);
  TqvrWSConnectionPtr GetConnectionByGuid(std::string_view aGuid) override;
  std::vector<TqvrWSConnectionPtr> ConnectionList() override;
  bool WriteData(std::string_view aGuid, std::string_view aMessage) override;
  bool WriteData(std::string_view aGuid, TqvrWSBinary aStream, int aSize = 0,
                 TwsStreaming aStreaming = TwsStreaming::stmNone) override;
  void Broadcast(std::string_view aMessage, std::string_view aChannel = {}, std::string_view aProtocol = {},
                 std::string_view Exclude = {}, std::string_view Include = {}) override;
  void Broadcast(TqvrWSBinary aStream, std::string_view aChannel = {}, std::string_view aProtocol = {},
                 std::string_view Exclude = {}, std::string_view Include = {}, int aSize = 0,
                 TwsStreaming aStreaming = TwsStreaming::stmNone) override;
  // Pings every Enabled connection (OnBeforeHeartBeat may keep one from it); an
  // empty text becomes the local time as "yyyymmddhhnnsszzz".
  void Ping(std::string_view aText = {});
  // Closes every connection's socket without a close frame.
  void DisconnectAll();

  // The connection object held by a transport connection, or none.
  static std::shared_ptr<TqvrWSConnectionServer> ConnectionOf(const TqvrTCPConnection& TCP);

  // --- paths (any thread) ------------------------------------------------------------
  // OnError (when assigned) hears about it, then the connection is dropped.
  void ErrorPath(const TqvrWSConnectionPtr& Connection, const std::string& Text);
  // The same with OnException.
  void ExceptionPath(const TqvrWSConnectionPtr& Connection, const std::string& Text, std::exception_ptr E);

protected:
  // The listener, made on first use by the server class that owns it.
  virtual TqvrTCPServer& Listener() = 0;
  virtual const TqvrTCPServer* ListenerIfMade() const = 0;
  // Installs the transport handlers on a new listener.
  void WireListener(TqvrTCPServer& Server);
  // Deactivates when active; for the destructor of the class owning the listener.
  void ShutDown();

  bool AbortSynchronousWaits() const override { return Destroying() || FDeactivating.load(); }

  // The heartbeat timers, which start and stop with the listener.
  virtual void DoStartTimers();
  virtual void DoStopTimers();
  // One heartbeat: a ping sweep, then the time-out timer when HeartBeat.Timeout is set.
  void HeartBeatTick();
  // Drops every connection that stopped answering the heartbeat's pings.
  void HeartBeatTimeoutTick();

  // The connect step: refuses a switched-off dialect with a close, then indexes the
  // connection and reports it connected.
  virtual void DoConnectStep(const std::shared_ptr<TqvrWSConnectionServer>& Connection);
  // The disconnect step: leaves the indexes, reports the disconnection.
  virtual void DoDisconnectStep(const std::shared_ptr<TqvrWSConnectionServer>& Connection);

  // Receive handlers wired to every connection.
  void ReceiveText(TqvrWSConnection* Connection, const std::string& Text);
  void ReceiveBinary(TqvrWSConnection* Connection, const std::string& Data);
  void ReceiveFragment(TqvrWSConnection* Connection, const std::string& Data, TOpcode OpCode, bool Continuation);

private:
  // The longest an idle connection's thread sleeps without data or a Wake.
  static constexpr int IdleWaitTimeOut = 10000;
  // How long the execute step waits for data: ReadTimeOut while queued items wait,
  // otherwise IdleWaitTimeOut.
  int ExecuteWait(TqvrWSConnectionServer* Connection);
  // Transport handlers, each on the connection's own thread.
  void TCPConnect(TqvrTCPConnection& TCP);
  void TCPExecute(TqvrTCPConnection& TCP);
  void TCPDisconnect(TqvrTCPConnection& TCP);

  std::shared_ptr<TqvrWSConnectionServer> CreateConnection(TqvrTCPConnection& TCP);
  // The first request: true when the connection stays (upgrade or accepted unknown
  // protocol), false when it was answered and closed.
  bool RouteFirstRequest(TqvrTCPConnection& TCP, const std::shared_ptr<TqvrWSConnectionServer>& Connection);
  bool Responder(const std::shared_ptr<TqvrWSConnectionServer>& Connection, const std::string& RequestLine);
  void MessagePost(TqvrTCPConnection& TCP, const std::shared_ptr<TqvrWSConnectionServer>& Connection);
  void ProtocolPost(TqvrTCPConnection& TCP, const std::shared_ptr<TqvrWSConnectionServer>& Connection);
  std::string ReadPostBody(TqvrTCPConnection& TCP, const std::vector<std::string>& Head);
  // Answered or refused at routing: no events, the object goes with the slot.
  void CloseAtRouting(TqvrTCPConnection& TCP);

  template <typename TWrite>
  void Offer(std::string_view aChannel, std::string_view aProtocol, std::string_view Exclude,
             std::string_view Include, TWrite&& Write);

  // Made on first use; run only while the server is active.
  std::unique_ptr<TqvrTimer> FHeartBeatTimer;
  std::unique_ptr<TqvrTimer> FHeartBeatTimeoutTimer;
  void StartHeartBeatTimer(std::unique_ptr<TqvrTimer>& Timer, const char* Name, int Seconds,
                           void (TqvrWSServer_Base::*Tick)());

  bool FLoading = false;
  bool FStoredActive = false;
  std::atomic<bool> FDeactivating{false};
};
