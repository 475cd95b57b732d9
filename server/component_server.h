#pragma once
// The server's registries that do not depend on the transport: protocol
// registration, the Guid index of connected connections, the channel index and
// the deferred freeing of closed connection objects. The sending operations are
// declared here for the protocol components and implemented by the
// transport-bound server.
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "server/component.h"
#include "server/connection.h"
#include "server/server_options.h"
#include "server/sync/timer.h"

class TqvrWSProtocolComponent;

class TqvrWSComponent_Server : public TqvrWSComponent {
public:
  TqvrWSComponent_Server();
  // Registered components forget this server; owned ones are destroyed.
  ~TqvrWSComponent_Server() override;

  TqvrWSOptimizations Optimizations;

  // For a first request that no routing rule takes, on the connection's thread;
  // Accept starts False.
  std::function<void(TqvrWSConnection* Connection, bool& Accept)> OnUnknownProtocol;

  void SetNotifyEvents(TwsNotifyEvent Value) override;

  // --- sending (transport-bound server) ---------------------------------------
  // Offers the text to every Enabled, not Disconnected connection whose Protocol
  // equals aProtocol (ignoring letter case; empty reaches only connections without
  // a subprotocol), that is subscribed to aChannel (empty: all), and that passes
  // Exclude and Include (comma-separated Guids; Exclude wins).
  virtual void Broadcast(std::string_view aMessage, std::string_view aChannel = {}, std::string_view aProtocol = {},
                         std::string_view Exclude = {}, std::string_view Include = {}) = 0;
  virtual void Broadcast(TqvrWSBinary aStream, std::string_view aChannel = {}, std::string_view aProtocol = {},
                         std::string_view Exclude = {}, std::string_view Include = {}, int aSize = 0,
                         TwsStreaming aStreaming = TwsStreaming::stmNone) = 0;
  // False when no connected connection has that Guid or the write failed.
  virtual bool WriteData(std::string_view aGuid, std::string_view aMessage) = 0;
  virtual bool WriteData(std::string_view aGuid, TqvrWSBinary aStream, int aSize = 0,
                         TwsStreaming aStreaming = TwsStreaming::stmNone) = 0;
  virtual TqvrWSConnectionPtr GetConnectionByGuid(std::string_view aGuid) = 0;
  // The connections of the open-connection list, in list order, taken under its lock.
  virtual std::vector<TqvrWSConnectionPtr> ConnectionList() = 0;
  virtual int Count() = 0;

  // --- protocol registration -------------------------------------------------------
  // The same as setting the component's Server to this one.
  void RegisterProtocol(TqvrWSProtocolComponent* Component);
  // Makes and registers a component owned by this server, with that name and the
  // server's own handlers.
  TqvrWSProtocolComponent* RegisterProtocol(const std::string& Name);
  void UnRegisterProtocol(TqvrWSProtocolComponent* Component);
  // Removes and destroys every owned component whose name equals Name exactly.
  void UnRegisterProtocol(const std::string& Name);

  // --- deferred freeing ----------------------------------------------------------
  // Takes a closed connection after its disconnect event: into the deferred-free
  // list, or (ConnectionsFree off) released at once. Marks it freed either way.
  void HandOverConnection(const TqvrWSConnectionPtr& Connection);
  // Releases every object in the list (the deferred-free timer's tick).
  void FreeConnections();
  std::size_t FreeListCount();

protected:
  // --- Guid index of connected connections ---------------------------------------
  void IndexAdd(const TqvrWSConnectionPtr& Connection);
  void IndexRemove(const TqvrWSConnection& Connection);
  TqvrWSConnectionPtr IndexFind(std::string_view aGuid);

  // --- channel index: exact channel key -> subscribed connections by Guid ------------
  void ChannelAdd(TqvrWSConnection* Connection, const std::string& Channel);
  void ChannelRemove(TqvrWSConnection* Connection, const std::string& Channel);
  void ChannelRemoveAll(const TqvrWSConnection& Connection);
  std::vector<TqvrWSConnectionPtr> ChannelMembers(std::string_view Channel);

  void DoFreeConnection(const TqvrWSConnectionPtr& Connection) override { HandOverConnection(Connection); }

  // The deferred-free timer runs only while the server is active.
  void StartFreeTimer();
  // Stops the timer; when it was running, releases every object in the list.
  void StopFreeTimer();

private:
  TqvrCriticalSection FIndexLock;
  std::unordered_map<std::string, TqvrWSConnectionPtr> FIndex;
  TqvrCriticalSection FChannelsLock;
  std::map<std::string, std::map<std::string, TqvrWSConnectionPtr>, std::less<>> FChannels;
  TqvrCriticalSection FFreeLock;
  std::vector<TqvrWSConnectionPtr> FFreeList;
  std::unique_ptr<TqvrTimer> FFreeTimer;
  std::vector<std::unique_ptr<TqvrWSProtocolComponent>> FOwnedProtocols;
};
