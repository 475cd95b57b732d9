/*
 * Routes a protocol component's output through its owning server and picks which connections a
 * channel send reaches. Broadcast and WriteData hand the work to the server, passing
 * ProtocolFilter as the filter. WriteToConnection writes to a connection object directly.
 * GetTargets copies the server's connection list and keeps the connections that IsTarget accepts.
 * IsTarget sends any error to ConnectionErrorPath, which uses the server's error path or else
 * disconnects the peer.
 */
#include "protocols/protocol_server_base.h"

#include <algorithm>
#include <cctype>

#include "platform/text.h"
#include "server/component_server.h"
#include "server/server_base.h"

bool SameTextIgnoringCase(std::string_view A, std::string_view B) { return platform::SameText(A, B); }

TqvrWSProtocol_Server_Base::TqvrWSProtocol_Server_Base() = default;

TqvrWSProtocol_Server_Base::~TqvrWSProtocol_Server_Base() { CloseGate(); }

std::string TqvrWSProtocol_Server_Base::ProtocolFilter() const {
  // Example: Guid "app" and Protocol "chat" give "app.chat"; an empty Guid gives plain "chat".
  return Guid().empty() ? Protocol() : Guid() + "." + Protocol();
}

void TqvrWSProtocol_Server_Base::Broadcast(std::string_view aMessage, std::string_view aChannel,
                                           std::string_view Exclude, std::string_view Include) {
  if (TqvrWSComponent_Server* Owner = Server()) Owner->Broadcast(aMessage, aChannel, ProtocolFilter(), Exclude, Include);
}

void TqvrWSProtocol_Server_Base::Broadcast(TqvrWSBinary aStream, std::string_view aChannel, std::string_view Exclude,
                                           std::string_view Include, int aSize, TwsStreaming aStreaming) {
  if (TqvrWSComponent_Server* Owner = Server())
    Owner->Broadcast(aStream, aChannel, ProtocolFilter(), Exclude, Include, aSize, aStreaming);
}

bool TqvrWSProtocol_Server_Base::WriteData(std::string_view aGuid, std::string_view aMessage) {
  TqvrWSComponent_Server* Owner = Server();
  // Short-circuits: False without a server, otherwise whatever the server's WriteData returns.
  return Owner && Owner->WriteData(aGuid, aMessage);
}

bool TqvrWSProtocol_Server_Base::WriteData(std::string_view aGuid, TqvrWSBinary aStream, int aSize,
                                           TwsStreaming aStreaming) {
  TqvrWSComponent_Server* Owner = Server();
  return Owner && Owner->WriteData(aGuid, aStream, aSize, aStreaming);
}

bool TqvrWSProtocol_Server_Base::WriteToConnection(TqvrWSConnection* Connection, std::string_view aText) {
  if (!Connection) return false;
  Connection->WriteData(aText, 0, TwsStreaming::stmNone);
  return true;
}

void TqvrWSProtocol_Server_Base::WriteStreamToConnection(TqvrWSConnection* Connection, TqvrWSBinary aStream) {
  if (Connection) Connection->WriteData(aStream, 0, TwsStreaming::stmNone);
}

bool TqvrWSProtocol_Server_Base::IsTarget(TqvrWSConnection* Connection, std::string_view aChannel,
                                          const std::vector<std::string>& IncludeList,
                                          const std::vector<std::string>& ExcludeList) {
  // A null or disabled connection is rejected before any Guid or channel test.
  if (!Connection || !Connection->Enabled()) return false;
  try {
    const std::string ConnectionGuid = Connection->Guid();
    // Exclusion is tested first, so a Guid in both lists is skipped. An empty include list lets
    // every connection through.
    if (GuidListHas(ExcludeList, ConnectionGuid)) return false;
    if (!IncludeList.empty() && !GuidListHas(IncludeList, ConnectionGuid)) return false;
    std::string Key(aChannel);
    // Example: Guid "app" and channel "news" give the key "app_news"; "_news" stays as it is; with
    // an empty Guid, "news" becomes "_news".
    if (!Key.empty() && Key.front() != '_') Key = Guid() + "_" + Key;
    // The protocol name is compared without regard to letter case, and the connection must also
    // hold a subscription to the key.
    return SameTextIgnoringCase(Connection->Protocol, Protocol()) && Connection->Subscribed(Key);
  } catch (const std::exception& E) {
    // A failing connection goes to its error path and is simply not a target, so the rest of the
    // search in GetTargets goes on.
    ConnectionErrorPath(Connection, E.what());
    return false;
  }
}

void TqvrWSProtocol_Server_Base::GetTargets(std::string_view aChannel, std::string_view Exclude,
                                            std::string_view Include, std::vector<TqvrWSConnectionPtr>& Targets) {
  TqvrWSComponent_Server* Owner = Server();
  if (!Owner) return;
  const std::vector<std::string> ExcludeList = SplitGuidList(Exclude);
  const std::vector<std::string> IncludeList = SplitGuidList(Include);
  // The list is copied under its lock; the tests run without it.
  for (const TqvrWSConnectionPtr& Connection : Owner->ConnectionList())
    if (IsTarget(Connection.get(), aChannel, IncludeList, ExcludeList)) Targets.push_back(Connection);
}

void TqvrWSProtocol_Server_Base::ConnectionErrorPath(TqvrWSConnection* Connection, const std::string& Text) {
  if (!Connection) return;
  // The shared pointer keeps the connection alive through the error path, which may drop it from
  // the server.
  TqvrWSConnectionPtr Shared = Connection->shared_from_this();
  // The server's ErrorPath is used only when the owner is a TqvrWSServer_Base. Otherwise the peer
  // is disconnected directly, and any exception from that is swallowed because the caller is
  // already handling an error.
  if (auto* Owner = dynamic_cast<TqvrWSServer_Base*>(Server())) {
    Owner->ErrorPath(Shared, Text);
    return;
  }
  try {
    Shared->DisconnectPeer();
  } catch (...) {
  }
}
