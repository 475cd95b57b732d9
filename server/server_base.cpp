/*
 * Runs the WebSocket server over a TCP listener that a derived class makes and owns. SetActive
 * copies the port, bindings, connection limit and Nagle setting into the listener, switches it,
 * then starts or stops the heartbeat and free timers to match its real state. WireListener routes
 * the listener's per-connection callbacks into the TCP handlers. The connect and disconnect steps
 * index and report each connection, and the receive handlers route frames to the application.
 * Failures go through ErrorPath or ExceptionPath, which report them and then drop the socket.
 */
#include "server/server_base.h"

#include "server/ws_exception.h"

namespace {

std::shared_ptr<TqvrWSConnectionTCP> AsTCP(const TqvrWSConnectionPtr& Connection) {
  // Yields null when the connection is not carried by TCP, so the paths skip the drop for it.
  return std::dynamic_pointer_cast<TqvrWSConnectionTCP>(Connection);
}

}  // namespace

TqvrWSServer_Base::TqvrWSServer_Base() { Extensions.SetMode(TwsApplicationMode::appServer); }

TqvrWSServer_Base::~TqvrWSServer_Base() = default;

void TqvrWSServer_Base::ShutDown() {
  // BeginDestroy comes first so the paths and receive handlers, which check Destroying, stay
  // silent while the listener goes down.
  BeginDestroy();
  const TqvrTCPServer* Made = ListenerIfMade();
  if (Made && Made->Active()) {
    // A failed deactivation is swallowed, so the bindings are still cleared and the timers
    // stopped.
    try {
      SetActive(false);
    } catch (...) {
    }
    Bindings.clear();
  }
  StopFreeTimer();
  DoStopTimers();
}

// --- lifecycle --------------------------------------------------------------------

bool TqvrWSServer_Base::Active() const {
  // Before Loaded, the stored request is the answer, whatever the listener's state.
  if (FLoading) return FStoredActive;
  const TqvrTCPServer* Made = ListenerIfMade();
  return Made && Made->Active();
}

void TqvrWSServer_Base::SetActive(bool Value) {
  if (FLoading) {
    FStoredActive = Value;
    return;
  }
  // Listener makes the listener on first use, so even a switch-off builds one.
  TqvrTCPServer& Server = Listener();
  // Reapplying while active first closes every socket; from the inactive state, leftover timers
  // are stopped.
  if (Server.Active()) {
    DisconnectAll();
  } else {
    DoStopTimers();
    StopFreeTimer();
  }
  // Settings are copied on each call, so changes to Port or Bindings apply at the next switch.
  Server.UseNagle = UseNagle;
  Server.DefaultPort = Port;
  Server.Bindings = Bindings;
  Server.MaxConnections = MaxConnections;
  // Deactivation joins the connection threads: none of them may wait for the main thread now.
  FDeactivating = !Value && Server.Active();
  try {
    Server.SetActive(Value);
  } catch (...) {
    // Cleared on failure too, so AbortSynchronousWaits does not stay true after a failed switch.
    FDeactivating = false;
    throw;
  }
  FDeactivating = false;
  // Timers follow the listener's resulting state, not Value.
  if (Server.Active()) {
    DoStartTimers();
    StartFreeTimer();
  } else {
    StopFreeTimer();
    DoStopTimers();
  }
}

void TqvrWSServer_Base::Loaded() {
  if (!FLoading) return;
  FLoading = false;
  // Example: stored true with the listener off calls SetActive(true); FLoading is already false,
  // so the call reaches the listener.
  if (FStoredActive != Active()) SetActive(FStoredActive);
}

std::vector<int> TqvrWSServer_Base::BoundPorts() const {
  const TqvrTCPServer* Made = ListenerIfMade();
  return Made ? Made->BoundPorts() : std::vector<int>();
}

void TqvrWSServer_Base::WireListener(TqvrTCPServer& Server) {
  Server.OnConnect = [this](TqvrTCPConnection& TCP) { TCPConnect(TCP); };
  Server.OnExecute = [this](TqvrTCPConnection& TCP) { TCPExecute(TCP); };
  Server.OnDisconnect = [this](TqvrTCPConnection& TCP) { TCPDisconnect(TCP); };
  Server.OnException = [this](TqvrTCPConnection& TCP, const std::exception& E) {
    // An exception on a connection's thread goes to the error path, which also drops that
    // connection.
    ErrorPath(ConnectionOf(TCP), E.what());
  };
  Server.OnStartup = [this] {
    if (OnStartup) OnStartup(this);
  };
  Server.OnShutdown = [this] {
    if (OnShutdown) OnShutdown(this);
  };
}

// --- paths ---------------------------------------------------------------------------

void TqvrWSServer_Base::ErrorPath(const TqvrWSConnectionPtr& Connection, const std::string& Text) {
  // During destruction no handler runs and nothing is dropped.
  if (Destroying()) return;
  // Without a connection, only OnError hears of it (with null), and there is nothing to drop.
  if (!Connection) {
    try {
      if (OnError) OnError(nullptr, Text);
    } catch (...) {
    }
    return;
  }
  if (OnError) {
    // Handler failures are swallowed so the drop below still happens.
    try {
      Connection->SetMsgError(Text);
      RouteError(Connection, Text);
    } catch (...) {
    }
  }
  try {
    // The drop runs whether or not OnError is assigned.
    if (auto TCP = AsTCP(Connection)) TCP->Drop();
  } catch (...) {
  }
}

void TqvrWSServer_Base::ExceptionPath(const TqvrWSConnectionPtr& Connection, const std::string& Text,
                                      std::exception_ptr E) {
  if (Destroying()) return;
  if (OnException) {
    try {
      if (Connection) Connection->SetMsgException(Text, E);
      RouteException(Connection, Text, E);
    } catch (...) {
    }
  }
  // Unlike ErrorPath, a null connection still reaches RouteException when OnException is set.
  if (!Connection) return;
  try {
    if (auto TCP = AsTCP(Connection)) TCP->Drop();
  } catch (...) {
  }
}

// --- connect and disconnect steps -------------------------------------------------------

void TqvrWSServer_Base::DoConnectStep(const std::shared_ptr<TqvrWSConnectionServer>& Connection) {
  // Example: an RFC 6455 handshake while Specifications.RFC6455 is false gets Disconnect(1000); if
  // that leaves it not Enabled, it is neither indexed nor reported.
  bool SwitchedOff = (Connection->Specification == TwsSpecification::spRFC6455 && !Specifications.RFC6455) ||
                     (Connection->Specification == TwsSpecification::spHixie76 && !Specifications.Drafts.Hixie76);
  if (SwitchedOff) Connection->Disconnect(1000);
  if (!Connection->Enabled()) return;
  IndexAdd(Connection);
  RouteConnect(Connection);
}

void TqvrWSServer_Base::DoDisconnectStep(const std::shared_ptr<TqvrWSConnectionServer>& Connection) {
  // Channel membership is cleared only when the channel index is in use.
  if (Optimizations.Channels.Enabled) ChannelRemoveAll(*Connection);
  IndexRemove(*Connection);
  RouteDisconnect(Connection);
}

// --- receive handlers -------------------------------------------------------------------

void TqvrWSServer_Base::ReceiveText(TqvrWSConnection* Connection, const std::string& Text) {
  if (Destroying() || !Connection) return;
  // shared_from_this needs the connection to be owned by a shared_ptr already; the copy keeps it
  // alive through routing and ErrorPath.
  TqvrWSConnectionPtr Shared = Connection->shared_from_this();
  try {
    Shared->SetMsgReceived(Text);
    RouteMessage(Shared, Text);
  } catch (const std::exception& E) {
    ErrorPath(Shared, E.what());
  }
}

void TqvrWSServer_Base::ReceiveBinary(TqvrWSConnection* Connection, const std::string& Data) {
  if (Destroying() || !Connection) return;
  TqvrWSConnectionPtr Shared = Connection->shared_from_this();
  try {
    Shared->MsgBinaryReceived = Data;
    RouteBinary(Shared, Data);
  } catch (const std::exception& E) {
    ErrorPath(Shared, E.what());
  }
}

void TqvrWSServer_Base::ReceiveFragment(TqvrWSConnection* Connection, const std::string& Data, TOpcode OpCode,
                                        bool Continuation) {
  if (Destroying() || !Connection) return;
  TqvrWSConnectionPtr Shared = Connection->shared_from_this();
  try {
    // Fragments are only routed, not stored on the connection.
    RouteFragmented(Shared, Data, OpCode, Continuation);
  } catch (const std::exception& E) {
    ErrorPath(Shared, E.what());
  }
}
