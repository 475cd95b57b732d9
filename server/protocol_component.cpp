/*
 * Base class of protocol components. It splits the comma list of claimed subprotocol names, builds
 * offer items and matches a connection's protocol against those names. It also ties the component
 * to a server and to a shared gate. The gate is held by shared_ptr, so the server can keep it
 * after the component is gone. The gate points back at the component until CloseGate clears that
 * pointer under the exclusive lock. Deliveries hold the shared lock, so clearing the pointer waits
 * for any delivery in progress. SetServer and the destructor keep the server's protocol list in
 * step with the component.
 */
#include "server/protocol_component.h"

#include <algorithm>
#include <cctype>
#include <mutex>

#include "platform/text.h"
#include "server/component_server.h"
#include "server/connection.h"

namespace {

using platform::SameText;

// Only spaces are trimmed; tabs and other blanks stay.
std::string_view Trim(std::string_view Text) {
  while (!Text.empty() && Text.front() == ' ') Text.remove_prefix(1);
  while (!Text.empty() && Text.back() == ' ') Text.remove_suffix(1);
  return Text;
}

// Example: " a , ,b" gives {"a", "b"}, because blank pieces are dropped.
std::vector<std::string> SplitNames(std::string_view Text) {
  std::vector<std::string> Names;
  std::size_t Start = 0;
  for (;;) {
    std::size_t Comma = Text.find(',', Start);
    std::string_view Name = Trim(Text.substr(Start, Comma == std::string_view::npos ? Comma : Comma - Start));
    if (!Name.empty()) Names.emplace_back(Name);
    if (Comma == std::string_view::npos) break;
    Start = Comma + 1;
  }
  return Names;
}

}  // namespace

TqvrWSProtocolComponent::TqvrWSProtocolComponent() : FGate(std::make_shared<TqvrWSProtocolGate>()) {
  FGate->Component = this;
  // neNoSync holds until SetServer copies the server's setting.
  SetNotifyEvents(TwsNotifyEvent::neNoSync);
}

TqvrWSProtocolComponent::~TqvrWSProtocolComponent() {
  // The gate is closed before leaving the server, so a delivery routed in between finds a null
  // component and does nothing.
  CloseGate();
  if (FServer) FServer->RemoveProtocol(this);
  FServer = nullptr;
}

void TqvrWSProtocolComponent::CloseGate() {
  // Events stop first, so that a connection thread waiting on a synchronous
  // delivery gives up and leaves the gate.
  BeginDestroy();
  // The exclusive lock waits until every ThroughGate call holding the shared lock has returned.
  std::unique_lock Guard(FGate->Lock);
  FGate->Component = nullptr;
}

std::string TqvrWSProtocolComponent::HandleHTTPRequest(TqvrWSConnection*, const std::string&, const std::string&) {
  return {};
}

std::vector<std::string> TqvrWSProtocolComponent::OfferItemsOf(std::string_view Names, std::string_view Guid) {
  std::vector<std::string> Items = SplitNames(Names);
  if (!Guid.empty())
    for (std::string& Item : Items) Item = std::string(Guid) + "." + Item;
  return Items;
}

bool TqvrWSProtocolComponent::ProtocolMatches(std::string_view ConnectionProtocol, std::string_view Names,
                                              std::string_view Guid) {
  for (const std::string& Name : SplitNames(Names)) {
    if (SameText(ConnectionProtocol, Name)) return true;
    // Each name is accepted both bare and with the prefix; with an empty Guid the second test
    // compares against ".name".
    if (SameText(ConnectionProtocol, std::string(Guid) + "." + Name)) return true;
  }
  return false;
}

void TqvrWSProtocolComponent::SetServer(TqvrWSComponent_Server* Value) {
  // Setting the same server again does nothing, so the component is never added to its list twice.
  if (Value == FServer) return;
  // Moving to another server leaves the first one's list, so events never arrive twice.
  if (FServer) FServer->RemoveProtocol(this);
  FServer = Value;
  if (Value) {
    SetNotifyEvents(Value->NotifyEvents());
    Value->AddProtocol(this);
  }
}

void TqvrWSProtocolComponent::DoFreeConnection(const TqvrWSConnectionPtr& Connection) {
  // A component without a server falls back to the base class's handling.
  if (FServer)
    FServer->HandOverConnection(Connection);
  else
    TqvrWSComponent_Base::DoFreeConnection(Connection);
}
