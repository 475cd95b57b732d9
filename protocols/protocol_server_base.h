#pragma once
// Sending for a protocol component: through its server to one connection by
// Guid, to many with the server's filtered broadcast (the protocol's own name as
// the filter), or straight to a connection object; and the target selection of
// the delivery levels.
#include <string>
#include <string_view>
#include <vector>

#include "protocols/protocol.h"
#include "server/guid_list.h"
#include "server/component_base.h"
#include "server/connection.h"

class TqvrWSProtocol_Server_Base : public TqvrWSProtocol_Server {
public:
  TqvrWSProtocol_Server_Base();
  ~TqvrWSProtocol_Server_Base() override;

  // The server's filter for this protocol: Guid + "." + Protocol, or Protocol.
  std::string ProtocolFilter() const;

  // Through the server, with the protocol filter; nothing without a server.
  // aChannel passes unchanged (subclasses add their channel key first).
  virtual void Broadcast(std::string_view aMessage, std::string_view aChannel = {}, std::string_view Exclude = {},
                         std::string_view Include = {});
  virtual void Broadcast(TqvrWSBinary aStream, std::string_view aChannel = {}, std::string_view Exclude = {},
                         std::string_view Include = {}, int aSize = 0,
                         TwsStreaming aStreaming = TwsStreaming::stmNone);
  // The server's WriteData to that connection; False without a server.
  virtual bool WriteData(std::string_view aGuid, std::string_view aMessage);
  virtual bool WriteData(std::string_view aGuid, TqvrWSBinary aStream, int aSize = 0,
                         TwsStreaming aStreaming = TwsStreaming::stmNone);
  // Writes to the connection object itself; False for none. Write errors pass on.
  virtual bool WriteToConnection(TqvrWSConnection* Connection, std::string_view aText);
  virtual void WriteStreamToConnection(TqvrWSConnection* Connection, TqvrWSBinary aStream);

  // A connection that is Enabled, passes the Guid filters, speaks this protocol
  // and is subscribed to aChannel (a name without leading "_" gets the Guid + "_"
  // prefix; empty counts as subscribed). Errors go to the connection's error path
  // and give False.
  virtual bool IsTarget(TqvrWSConnection* Connection, std::string_view aChannel,
                        const std::vector<std::string>& IncludeList, const std::vector<std::string>& ExcludeList);
  // The connections of the server's list, in list order, that pass IsTarget.
  virtual void GetTargets(std::string_view aChannel, std::string_view Exclude, std::string_view Include,
                          std::vector<TqvrWSConnectionPtr>& Targets);

  // The server's error path for a connection (OnError, then the connection is
  // dropped); without a server only the drop.
  void ConnectionErrorPath(TqvrWSConnection* Connection, const std::string& Text);
};

// Letter case ignored.
bool SameTextIgnoringCase(std::string_view A, std::string_view B);
