// Attaching a protocol component to a server, sending through it, target
// selection and the binary rule.
#include <gtest/gtest.h>

#include "platform/event_loop.h"
#include "protocols/protocol_server_base.h"
#include "server/ws_server.h"
#include "tests/protocols/protocol_test_support.h"

namespace {

// Sets only the protocol name. That name is what the server offers and what connections are
// filtered by.
class TTestProtocol : public TqvrWSProtocol_Server_Base {
public:
  explicit TTestProtocol(std::string Name = "test.proto") { SetProtocol(std::move(Name)); }
};

// Counting rather than finding means a double registration fails the check as surely as a missing
// one.
bool Registered(TqvrWSComponent_Server& Server, TqvrWSProtocolComponent* Component) {
  auto List = Server.Protocols();
  return std::count(List.begin(), List.end(), Component) == 1;
}

// A server set during loading is only stored, and Server() stays null until Loaded. Loaded then
// registers the component and takes over the server's notify mode, turning neNoSync into
// neSynchronous. A second Loaded must not register it a second time.
TEST(ProtocolComponent, SetWhileLoadingRegistersOnceWhenLoadingEnds) {
  TqvrWebSocketServer Server;
  Server.SetNotifyEvents(TwsNotifyEvent::neSynchronous);
  TTestProtocol Component;
  EXPECT_EQ(Component.NotifyEvents(), TwsNotifyEvent::neNoSync);
  Component.BeginLoading();
  Component.SetServer(&Server);
  EXPECT_EQ(Component.StoredServer(), &Server);
  EXPECT_EQ(Component.Server(), nullptr);
  EXPECT_FALSE(Registered(Server, &Component));
  Component.Loaded();
  EXPECT_EQ(Component.Server(), &Server);
  EXPECT_TRUE(Registered(Server, &Component));
  EXPECT_EQ(Component.NotifyEvents(), TwsNotifyEvent::neSynchronous);
  Component.Loaded();
  EXPECT_TRUE(Registered(Server, &Component));
  // Loading again without a new setting keeps the server.
  Component.BeginLoading();
  Component.Loaded();
  EXPECT_EQ(Component.Server(), &Server);
  EXPECT_TRUE(Registered(Server, &Component));
  // The registered component's name is what the server offers to clients.
  EXPECT_EQ(Server.ProtocolOffer(), "test.proto");
  // Clearing the server also removes the component from the server's list.
  Component.SetServer(nullptr);
  EXPECT_FALSE(Registered(Server, &Component));
}

// Destroying the server clears the component's pointer to it. The later Broadcast then does
// nothing, and WriteData returns false instead of reaching a freed server.
TEST(ProtocolComponent, DestroyingTheServerLeavesTheComponentWithoutOne) {
  TTestProtocol Component;
  {
    TqvrWebSocketServer Server;
    Component.SetServer(&Server);
    EXPECT_TRUE(Registered(Server, &Component));
  }
  EXPECT_EQ(Component.Server(), nullptr);
  Component.Broadcast("x");
  EXPECT_FALSE(Component.WriteData("0123456789ABCDEF0123456789ABCDEF", "x"));
}

// Without a server, Broadcast and WriteData by guid send nothing, and WriteData reports false.
// Writes to a given connection need no server and go straight to it; a null connection gives
// false.
TEST(ProtocolComponent, WithoutAServerNothingIsSent) {
  TTestProtocol Component;
  Component.Broadcast("x", "c");
  Component.Broadcast(TqvrWSBinary{"x"});
  EXPECT_FALSE(Component.WriteData("G", "x"));
  EXPECT_FALSE(Component.WriteData("G", TqvrWSBinary{"x"}));
  EXPECT_FALSE(Component.WriteToConnection(nullptr, "x"));
  Component.WriteStreamToConnection(nullptr, TqvrWSBinary{"x"});
  auto Connection = MakeFakeConnection("test.proto");
  EXPECT_TRUE(Component.WriteToConnection(Connection.get(), "hello"));
  Component.WriteStreamToConnection(Connection.get(), TqvrWSBinary{"bin"});
  EXPECT_EQ(Connection->Texts, std::vector<std::string>{"hello"});
  EXPECT_EQ(Connection->Binaries, std::vector<std::string>{"bin"});
}

TEST(ProtocolComponent, ProtocolFilterCarriesTheGuidPrefix) {
  TTestProtocol Component;
  EXPECT_EQ(Component.ProtocolFilter(), "test.proto");
  // Once set, the GUID is joined to the protocol name with a dot, e.g. "ABC" + "test.proto" gives
  // "ABC.test.proto".
  Component.SetGuid("ABC");
  EXPECT_EQ(Component.ProtocolFilter(), "ABC.test.proto");
}

// A target must be enabled and must use the component's protocol, compared without regard to case.
// A channel name is turned into the component's key, so "news" becomes "_news", while a name that
// already is the key stays as it is. An exclude list naming the connection's guid rejects it. A
// non-empty include list must name the guid. A null connection is never a target.
TEST(ProtocolComponent, IsTargetChecksStateFiltersProtocolAndSubscription) {
  TTestProtocol Component;
  auto Subscribed = MakeFakeConnection("TEST.PROTO");
  Subscribed->DoSubscribe("_news");
  const std::string Guid = Subscribed->Guid();
  struct TCase {
    const char* Name;
    std::shared_ptr<TFakeConnection> Connection;
    std::string Channel;
    std::vector<std::string> Include, Exclude;
    bool Expected;
  };
  const std::vector<TCase> Cases = {
      {"subscribed, name gets the prefix", Subscribed, "news", {}, {}, true},
      {"a key is taken as it is", Subscribed, "_news", {}, {}, true},
      {"subscription ignores letter case", Subscribed, "NEWS", {}, {}, true},
      {"no channel counts as subscribed", Subscribed, "", {}, {}, true},
      {"not subscribed", Subscribed, "sport", {}, {}, false},
      {"excluded", Subscribed, "news", {}, {Guid}, false},
      {"included", Subscribed, "news", {"X", Guid}, {}, true},
      {"not included", Subscribed, "news", {"X"}, {}, false},
      {"other protocol", MakeFakeConnection("other"), "", {}, {}, false},
      {"not enabled", MakeFakeConnection("test.proto", false), "", {}, {}, false},
  };
  for (const TCase& Case : Cases) {
    SCOPED_TRACE(Case.Name);
    EXPECT_EQ(Component.IsTarget(Case.Connection.get(), Case.Channel, Case.Include, Case.Exclude), Case.Expected);
  }
  EXPECT_FALSE(Component.IsTarget(nullptr, "", {}, {}));
}

// DoNotifyBinary raises OnBinary in most cases. The exception is a message type of msgText
// together with a server whose RFC6455 flag is off: then the data goes to OnMessage as text and
// becomes the connection's received message. Without a server, and under msgTextBinary, the data
// always stays binary.
TEST(ProtocolComponent, BinaryDataIsABinaryEventUnlessTheServerSpeaksNoRFC6455) {
  TqvrWebSocketServer Server;
  Server.SetNotifyEvents(TwsNotifyEvent::neNoSync);
  TTestProtocol Component;
  std::vector<std::string> Events;
  Component.OnBinary = [&](TqvrWSConnection*, const std::string& Data) { Events.push_back("binary " + Data); };
  Component.OnMessage = [&](TqvrWSConnection*, const std::string& Text) { Events.push_back("text " + Text); };
  auto Connection = MakeFakeConnection("test.proto");

  Component.DoNotifyBinary(Connection, "a");  // no server: binary
  Component.SetServer(&Server);
  Component.DoNotifyBinary(Connection, "b");  // msgText, RFC 6455 on: binary
  Server.Specifications.RFC6455 = false;
  Component.DoNotifyBinary(Connection, "c");  // msgText, RFC 6455 off: text
  EXPECT_EQ(Connection->MsgReceived(), "c");
  Component.SetMsgType(TwsProtocolMessage::msgTextBinary);
  Component.DoNotifyBinary(Connection, "d");
  EXPECT_EQ(Events, (std::vector<std::string>{"binary a", "binary b", "text c", "binary d"}));
  Component.SetServer(nullptr);
}

TEST(ProtocolComponent, RawMessageHookStartsUnhandled) {
  TTestProtocol Component;
  // With no handler set, DoRawMessage reports the message as unhandled.
  EXPECT_FALSE(Component.DoRawMessage(nullptr, "x"));
  // The handler sees Handled start as false, and DoRawMessage returns whatever the handler leaves
  // in it.
  Component.OnRawMessage = [](TqvrWSConnection*, const std::string& Text, bool& Handled) {
    EXPECT_FALSE(Handled);
    Handled = Text == "mine";
  };
  EXPECT_TRUE(Component.DoRawMessage(nullptr, "mine"));
  EXPECT_FALSE(Component.DoRawMessage(nullptr, "yours"));
}

TEST(ProtocolComponent, ProtocolDataIsKeptPerConnection) {
  auto Connection = MakeFakeConnection("p");
  // Protocol data is held per connection under a name as a shared pointer, and an unknown name
  // gives nullptr.
  EXPECT_EQ(TqvrWSProtocol::GetProtocolData(Connection.get(), "k"), nullptr);
  auto Item = std::make_shared<int>(5);
  TqvrWSProtocol::SetProtocolData(Connection.get(), "k", Item);
  EXPECT_EQ(TqvrWSProtocol::GetProtocolData(Connection.get(), "k"), Item);
  // A null connection reads as nullptr, and storing data on it must simply pass without failing.
  EXPECT_EQ(TqvrWSProtocol::GetProtocolData(nullptr, "k"), nullptr);
  TqvrWSProtocol::SetProtocolData(nullptr, "k", Item);
}

}  // namespace
