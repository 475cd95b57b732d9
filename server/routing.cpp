// Accepting a connection, the execute loop, the routing of the first request and
// the end of a connection: everything on the connection's own thread.
#include <algorithm>
#include <cctype>
#include <charconv>
#include <chrono>
#include <thread>

#include "platform/mask.h"
#include "server/protocol_component.h"
#include "server/server_base.h"
#include "server/ws_exception.h"

namespace {

bool ContainsNoCase(std::string_view Text, std::string_view Part) {
  auto It = std::search(Text.begin(), Text.end(), Part.begin(), Part.end(), [](char A, char B) {
    return std::tolower(static_cast<unsigned char>(A)) == std::tolower(static_cast<unsigned char>(B));
  });
  return It != Text.end();
}

bool StartsWithNoCase(std::string_view Text, std::string_view Prefix) {
  return Text.size() >= Prefix.size() && ContainsNoCase(Text.substr(0, Prefix.size()), Prefix);
}

// One entry per line, line ends (LF or CR LF) removed; a last unterminated piece counts.
std::vector<std::string> SplitLines(std::string_view Text) {
  std::vector<std::string> Lines;
  std::size_t Start = 0;
  while (Start < Text.size()) {
    std::size_t End = Text.find('\n', Start);
    std::string_view Line = Text.substr(Start, End == std::string_view::npos ? End : End - Start);
    if (!Line.empty() && Line.back() == '\r') Line.remove_suffix(1);
    Lines.emplace_back(Line);
    if (End == std::string_view::npos) break;
    Start = End + 1;
  }
  return Lines;
}

// Bytes of the request head, the empty line included; all of Text when it has none.
std::size_t HeadSize(std::string_view Text) {
  std::size_t Start = 0;
  while (Start < Text.size()) {
    std::size_t End = Text.find('\n', Start);
    if (End == std::string_view::npos) break;
    std::string_view Line = Text.substr(Start, End - Start);
    if (Line.empty() || Line == "\r") return End + 1;
    Start = End + 1;
  }
  return Text.size();
}

// The request target of "<METHOD> <target> HTTP/...".
std::string RequestPath(std::string_view RequestLine) {
  std::size_t Start = RequestLine.find(' ');
  if (Start == std::string_view::npos) return {};
  ++Start;
  std::size_t End = RequestLine.find(" HTTP", Start);
  return std::string(RequestLine.substr(Start, End == std::string_view::npos ? End : End - Start));
}

std::string RemoveAll(std::string Text, std::string_view Part) {
  for (std::size_t At = Text.find(Part); At != std::string::npos; At = Text.find(Part, At)) Text.erase(At, Part.size());
  return Text;
}

}  // namespace

std::shared_ptr<TqvrWSConnectionServer> TqvrWSServer_Base::ConnectionOf(const TqvrTCPConnection& TCP) {
  return std::static_pointer_cast<TqvrWSConnectionServer>(TCP.Data);
}

std::shared_ptr<TqvrWSConnectionServer> TqvrWSServer_Base::CreateConnection(TqvrTCPConnection& TCP) {
  auto Connection = std::make_shared<TqvrWSConnectionServer>(TCP.shared_from_this());
  Connection->Protocol = ProtocolOffer();
  Connection->ReadTimeOut = Options.ReadTimeOut();
  Connection->ServerOriginsAllowed = SecurityOptions.OriginsAllowed;
  Connection->ServerSSL = false;
  Connection->ValidateUTF8 = Options.ValidateUTF8;
  Connection->CleanDisconnect = Options.CleanDisconnect;
  Connection->RaiseDisconnectExceptions = Options.RaiseDisconnectExceptions;
  Connection->FragmentedMessages = Options.FragmentedMessages;
  Connection->QueueOptions = QueueOptions;
  Connection->Extensions.Assign(Extensions);
  Connection->Extensions.SetMode(TwsApplicationMode::appServer);
  Connection->Masked = false;

  Connection->OnMessage = [this](TqvrWSConnection* C, const std::string& Text) { ReceiveText(C, Text); };
  Connection->OnBinary = [this](TqvrWSConnection* C, const std::string& Data) { ReceiveBinary(C, Data); };
  Connection->OnFragmented = [this](TqvrWSConnection* C, const std::string& Data, TOpcode OpCode, bool More) {
    ReceiveFragment(C, Data, OpCode, More);
  };
  Connection->OnUpdate = [this](TqvrWSConnection* C, int Type) {
    if (Type == 1) DoConnectStep(std::static_pointer_cast<TqvrWSConnectionServer>(C->shared_from_this()));
  };
  Connection->OnHandshake = OnHandshake;
  if (Optimizations.Channels.Enabled) {
    // Protocol components may subscribe a connection they still hold after this server is gone.
    Connection->OnSubscription = [this, Alive = AliveToken()](TqvrWSConnection* C, const std::string& Key) {
      if (*Alive) ChannelAdd(C, Key);
    };
    Connection->OnUnSubscription = [this, Alive = AliveToken()](TqvrWSConnection* C, const std::string& Key) {
      if (*Alive) ChannelRemove(C, Key);
    };
  }
  return Connection;
}

void TqvrWSServer_Base::TCPConnect(TqvrTCPConnection& TCP) {
  if (Destroying()) return;
  std::shared_ptr<TqvrWSConnectionServer> Connection;
  try {
    if (Options.WriteTimeOut > 0) TCP.SetSendTimeOut(Options.WriteTimeOut);
    if (TCPKeepAlive.Enabled) TCP.SetKeepAlive(true, TCPKeepAlive.Time, TCPKeepAlive.Interval);
    Connection = CreateConnection(TCP);
    {
      auto List = Listener().Connections().Locked();
      TCP.Data = Connection;
    }
    if (OnTCPConnect) {
      bool Accept = true;
      OnTCPConnect(Connection.get(), Accept);
      if (!Accept) throw TqvrWSException("Connection rejected by server.");
    }
  } catch (const std::exception& E) {
    ErrorPath(Connection, E.what());
  }
}

int TqvrWSServer_Base::ExecuteWait(TqvrWSConnectionServer* Connection) {
  if (!Connection) return Options.ReadTimeOut();
  // Queued items not yet written: look again soon.
  if (QueueOptions.AnyQueued() && Connection->Enabled() && Connection->HasQueuedItems())
    return Connection->ReadTimeOut;
  // Otherwise only data, a Wake (queued work, a close request) or the socket's end
  // can give this connection something to do; the time-out is a safety net only.
  return IdleWaitTimeOut;
}

void TqvrWSServer_Base::TCPExecute(TqvrTCPConnection& TCP) {
  if (Destroying()) return;
  std::shared_ptr<TqvrWSConnectionServer> Connection = ConnectionOf(TCP);
  if (Connection && QueueOptions.AnyQueued() && !Connection->Disconnected()) {
    try {
      Connection->FlushQueues();
    } catch (const TqvrSilentDisconnect&) {
      throw;
    } catch (const std::exception& E) {
      ErrorPath(Connection, E.what());
      return;
    }
  }
  if (TCP.InputEmpty()) TCP.WaitForData(ExecuteWait(Connection.get()));
  Connection = ConnectionOf(TCP);
  if (!Connection) {
    TCP.InputClear();
    TCP.CloseSocket();
    return;
  }
  if (Connection->Disconnected()) {
    // Closing: whatever the peer still sends is discarded until it closes too.
    TCP.InputClear();
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return;
  }
  try {
    if (TCP.InputEmpty()) return;
    if (!Connection->Enabled() && !RouteFirstRequest(TCP, Connection)) return;
    Connection->DoReadData(Connection->RequireMask);
  } catch (const TqvrSilentDisconnect&) {
    throw;
  } catch (const std::exception& E) {
    ErrorPath(Connection, E.what());
  }
}

void TqvrWSServer_Base::TCPDisconnect(TqvrTCPConnection& TCP) {
  std::shared_ptr<TqvrWSConnectionServer> Connection;
  {
    auto List = Listener().Connections().Locked();
    Connection = ConnectionOf(TCP);
    // A connection that never completed its handshake goes without an event.
    if (Connection && !Connection->Enabled()) TCP.Data.reset();
  }
  if (!Connection || !Connection->Enabled()) return;
  Connection->SetDisconnected();
  if (!Destroying()) {
    try {
      DoDisconnectStep(Connection);
    } catch (const std::exception& E) {
      ErrorPath(Connection, E.what());
    }
  }
  auto List = Listener().Connections().Locked();
  TCP.Data.reset();
}

void TqvrWSServer_Base::CloseAtRouting(TqvrTCPConnection& TCP) {
  TCP.InputClear();
  {
    auto List = Listener().Connections().Locked();
    TCP.Data.reset();
  }
  // An answer written just before still goes out.
  TCP.CloseWhenSent();
}

bool TqvrWSServer_Base::RouteFirstRequest(TqvrTCPConnection& TCP,
                                          const std::shared_ptr<TqvrWSConnectionServer>& Connection) {
  // Gather what the peer sends without a pause; a head larger than
  // MaxReadBufferSize is routed with what arrived.
  while (TCP.InputSize() <= MaxReadBufferSize && TCP.WaitForData(Connection->ReadTimeOut)) {
  }
  std::vector<std::string> Lines = SplitLines(TCP.InputView());
  Connection->HeadersRequest = Lines;
  const std::string First = Lines.empty() ? std::string() : Lines.front();
  const bool IsGet = platform::MatchesMask(First, "GET *");
  auto AnyLine = [&](auto&& Test) { return std::any_of(Lines.begin(), Lines.end(), Test); };

  // 1: session request of the authentication feature, which is off.
  if (IsGet && ContainsNoCase(First, "GET /qvr/req/auth/session/")) {
    CloseAtRouting(TCP);
    return false;
  }
  // 2: upgrade; what follows the head stays for the handshake.
  if (IsGet && platform::MatchesMask(First, "*HTTP/1.*") &&
      AnyLine([](const std::string& Line) { return ContainsNoCase(Line, "Upgrade: websocket"); })) {
    std::size_t Size = HeadSize(TCP.InputView());
    Connection->HeadersRequest = SplitLines(TCP.InputView().substr(0, Size));
    if (!Connection->HeadersRequest.empty() && Connection->HeadersRequest.back().empty())
      Connection->HeadersRequest.pop_back();
    TCP.InputTake(Size);
    return true;
  }
  // 3: a text message posted to a connection.
  if (platform::MatchesMask(First, "POST /qvr/xhr/*")) {
    MessagePost(TCP, Connection);
    CloseAtRouting(TCP);
    return false;
  }
  // 4: Flash policy request; the Flash fallback is off.
  if (First == "<policy-file-request/>") {
    Connection->Transport = TwsTransport::trpFlash;
    CloseAtRouting(TCP);
    return false;
  }
  // 5: event stream; the event-source fallback is off.
  if (AnyLine([](const std::string& Line) { return platform::MatchesMask(Line, "Accept: text/event-stream"); })) {
    Connection->Transport = TwsTransport::trpSSE;
    CloseAtRouting(TCP);
    return false;
  }
  // 6: a request for a protocol component.
  if (platform::MatchesMask(First, "POST /qvr/protocol/*")) {
    ProtocolPost(TCP, Connection);
    CloseAtRouting(TCP);
    return false;
  }
  // 7: built-in files.
  if (IsGet && Responder(Connection, First)) {
    CloseAtRouting(TCP);
    return false;
  }
  // 8: the application may take the connection as it is.
  if (OnUnknownProtocol) {
    bool Accept = false;
    OnUnknownProtocol(Connection.get(), Accept);
    if (Accept) {
      Connection->RequireMask = false;
      Connection->SetEnabled(true);
      DoConnectStep(Connection);
      return true;
    }
  }
  // 9.
  CloseAtRouting(TCP);
  return false;
}

bool TqvrWSServer_Base::Responder(const std::shared_ptr<TqvrWSConnectionServer>& Connection,
                                  const std::string& RequestLine) {
  struct TRoute {
    std::string_view Mask;
    bool Enabled;
    std::string_view ContentType;  // empty: nothing to answer
  };
  const TRoute Routes[] = {
      {"GET *.js *", Options.JavascriptFiles, "text/javascript; charset=utf-8"},
      {"GET *.html *", Options.HTMLFiles, "text/html"},
      {"GET *.css *", Options.HTMLFiles, "text/css"},
      // The Flash bridge movie is not built in: taken, nothing to send.
      {"GET *WebSocketMain.swf *", true, ""},
      {"GET *favicon*", true, ""},
  };
  for (const TRoute& Route : Routes) {
    if (!platform::MatchesMask(RequestLine, Route.Mask)) continue;
    if (!Route.Enabled) return false;
    if (Connection->Transport == TwsTransport::trpUndefined) Connection->Transport = TwsTransport::trpHTTP;
    if (!Route.ContentType.empty())
      Connection->WriteRaw(HTTPFileAnswer(*HTTPFiles, HTTPFileName(RequestLine), Route.ContentType,
                                          Connection->LocalIP(), Connection->IPVersion == TwsIPVersion::ipV6,
                                          Connection->LocalPort(), Connection->ServerSSL));
    return true;
  }
  return false;
}

std::string TqvrWSServer_Base::ReadPostBody(TqvrTCPConnection& TCP, const std::vector<std::string>& Head) {
  long long Length = 0;
  for (const std::string& Line : Head) {
    if (!StartsWithNoCase(Line, "Content-Length:")) continue;
    std::string_view Value = std::string_view(Line).substr(15);
    while (!Value.empty() && Value.front() == ' ') Value.remove_prefix(1);
    long long Parsed = 0;
    if (std::from_chars(Value.data(), Value.data() + Value.size(), Parsed).ec == std::errc()) Length = Parsed;
  }
  if (Length <= 0) return {};
  // The body is held in memory: a peer may not announce more than a request head may hold.
  if (static_cast<unsigned long long>(Length) > MaxReadBufferSize)
    throw TqvrWSException("Request body too large.");
  return TCP.ReadExact(static_cast<std::size_t>(Length));
}

void TqvrWSServer_Base::MessagePost(TqvrTCPConnection& TCP,
                                    const std::shared_ptr<TqvrWSConnectionServer>& Connection) {
  Connection->Transport = TwsTransport::trpHTTP;
  Connection->HeadersRequest.clear();
  Connection->HeadersRequest = TCP.ReadHeaderLines();
  if (Connection->HeadersRequest.empty()) return;
  const std::string Guid = RemoveAll(RequestPath(Connection->HeadersRequest.front()), "/qvr/xhr/");
  if (Guid.empty()) return;
  TqvrWSConnectionPtr Target = GetConnectionByGuid(Guid);
  if (!Target) return;
  const std::string Body = ReadPostBody(TCP, Connection->HeadersRequest);
  // The same path as a text frame read on the target's own connection.
  if (Target->OnMessage) Target->OnMessage(Target.get(), Body);
  Connection->WriteRaw(HTTPOkResponse("text/html", ""));
}

void TqvrWSServer_Base::ProtocolPost(TqvrTCPConnection& TCP,
                                     const std::shared_ptr<TqvrWSConnectionServer>& Connection) {
  Connection->Transport = TwsTransport::trpHTTP;
  Connection->HeadersRequest.clear();
  Connection->HeadersRequest = TCP.ReadHeaderLines();
  if (Connection->HeadersRequest.empty()) return;
  const std::string Rest = RemoveAll(RequestPath(Connection->HeadersRequest.front()), "/qvr/protocol/");
  const std::size_t Slash = Rest.find('/');
  const std::string Name = Rest.substr(0, Slash);
  const std::string SubPath = Slash == std::string::npos ? std::string() : Rest.substr(Slash + 1);

  bool BodyRead = false;
  std::string Body;
  for (const auto& Gate : ProtocolGates()) {
    if (!TqvrWSProtocolComponent::ProtocolMatches(Name, Gate->Names, Gate->Guid)) continue;
    if (!BodyRead) {
      Body = ReadPostBody(TCP, Connection->HeadersRequest);
      BodyRead = true;
    }
    std::string Answer;
    bool Answered = false;
    TqvrWSProtocolComponent::ThroughGate(Gate, [&](TqvrWSProtocolComponent& C) {
      Answer = C.HandleHTTPRequest(Connection.get(), SubPath, Body);
      Answered = true;
    });
    if (Answered) Connection->WriteRaw(HTTPOkResponse("text/html", Answer));
  }
}
