// The message protocol server against a running server and a real client:
// sessions, subscriptions, publish and broadcast, direct messages, calls and
// notifications, with the exact texts on the wire.
#include <gtest/gtest.h>

#include "server/http_files.h"
#include "tests/message/protocol_qvr_support.h"

namespace {

// Drives a TqvrWSProtocol_qvr_Server through a real socket client and compares every reply with
// its exact text on the wire. A test that needs handlers builds the protocol with MakeProtocol
// before Start, so they are attached before the server accepts anyone; otherwise Start makes a
// default one. Replies are read with Next, which runs the main loop on the test thread, so handler
// effects are checked after Next or PumpUntil has pumped it. A request with an id is first
// acknowledged with AckText of that id. ExpectNothingMore proves no further text was queued by
// sending a probe and reading its answer next.
class QvrServer : public TQvrServerTest {};

TEST_F(QvrServer, SessionTextComesFirstThenOnConnect) {
  // The protocol is made here rather than in Start so that OnConnect is set before the client
  // connects.
  FProtocol = MakeProtocol();
  std::vector<std::string> Connected;
  FProtocol->OnConnect = [&](TqvrWSConnection* Connection) { Connected.push_back(Connection->Guid()); };
  Start();
  TQvrClient Client(FPort, BaseProtocolName);
  ASSERT_TRUE(Client.Open());
  // The session text is the first frame the client reads; PumpUntil then runs the loop until
  // OnConnect has recorded the connection's guid.
  const std::string Session = Next(Client);
  ASSERT_TRUE(PumpUntil([&] { return Connected.size() == 1; }));
  const std::string Guid = Connected[0];
  // The guid appears twice, as the message and as the id, and the qos is qosLevel0.
  EXPECT_EQ(Session, R"({"jsonrpc":"2.0","result":{"method":"qvr@session","message":")" + Guid +
                         R"("},"qos":"qosLevel0","id":")" + Guid + "\"}");

  // A session request is acknowledged and answered with the same text.
  Client.SendText(R"({"jsonrpc":"2.0","method":"qvr@session","id":"s"})");
  // A repeated session request gets its acknowledgment first, then the very same session text.
  EXPECT_EQ(Next(Client), AckText("s"));
  EXPECT_EQ(Next(Client), Session);
}

TEST_F(QvrServer, SubscribeIsAcknowledgedThenAnsweredAndRaisesOnSubscription) {
  FProtocol = MakeProtocol();
  std::vector<std::string> Subscribed;
  FProtocol->OnSubscription = [&](TqvrWSConnection*, const std::string& Channel) { Subscribed.push_back(Channel); };
  Start();
  auto Client = Connect();
  Client->SendText(R"({"jsonrpc":"2.0","method":"qvr@subscribe","params":{"channel":"news"},"id":"1"})");
  // Both the acknowledgment and the answer carry the request's id "1".
  EXPECT_EQ(Next(*Client), R"({"jsonrpc":"2.0","result":{"method":"qvr@acknowledgment"},"id":"1"})");
  EXPECT_EQ(Next(*Client), R"({"jsonrpc":"2.0","result":{"method":"qvr@subscribe","channel":"news"},"id":"1"})");
  ASSERT_TRUE(PumpUntil([&] { return Subscribed.size() == 1; }));
  EXPECT_EQ(Subscribed[0], "news");
  // After the handler ran, the subscription registry holds exactly this one connection for "news".
  EXPECT_EQ(FProtocol->Subscriptions().GetConnections("news").size(), 1u);
}

TEST_F(QvrServer, SubscribingTwoChannelsGivesTwoRepliesOnlyTheFirstWithTheId) {
  Start();
  auto Client = Connect();
  Client->SendText(R"({"jsonrpc":"2.0","method":"qvr@subscribe","params":{"channel":"a,b"},"id":"2"})");
  EXPECT_EQ(Next(*Client), AckText("2"));
  // The comma list is split into two replies; only the first, for "a", repeats the id, and "b"
  // gets one without it.
  EXPECT_EQ(Next(*Client), R"({"jsonrpc":"2.0","result":{"method":"qvr@subscribe","channel":"a"},"id":"2"})");
  EXPECT_EQ(Next(*Client), R"({"jsonrpc":"2.0","result":{"method":"qvr@subscribe","channel":"b"}})");
}

TEST_F(QvrServer, RefusedSubscriptionIsNotAnswered) {
  FProtocol = MakeProtocol();
  // Accept is decided per channel: "secret" is refused and "open" accepted.
  FProtocol->OnBeforeSubscription = [](TqvrWSConnection*, const std::string& Channel, bool& Accept) {
    Accept = Channel != "secret";
  };
  Start();
  auto Client = Connect();
  Client->SendText(R"({"jsonrpc":"2.0","method":"qvr@subscribe","params":{"channel":"secret,open"}})");
  // The request has no id, so there is no acknowledgment; the refused channel gets no reply and
  // the only text is the one for "open".
  EXPECT_EQ(Next(*Client), R"({"jsonrpc":"2.0","result":{"method":"qvr@subscribe","channel":"open"}})");
}

TEST_F(QvrServer, PublishReachesEverySubscriberThePublisherIncluded) {
  Start();
  auto Publisher = Connect();
  auto Reader = Connect();
  auto Other = Connect();
  for (TQvrClient* Client : {Publisher.get(), Reader.get()}) {
    Client->SendText(R"({"jsonrpc":"2.0","method":"qvr@subscribe","params":{"channel":"news"}})");
    // Neither request has an id, so each client gets a single reply, which Next reads and
    // discards.
    Next(*Client);  // the reply
  }
  Publisher->SendText(
      R"({"jsonrpc":"2.0","method":"qvr@publish","params":{"channel":"news","message":{"p":1}},"id":"p1"})");
  const std::string Event = R"({"jsonrpc":"2.0","result":{"method":"qvr@event","channel":"news","message":{"p":1}}})";
  // The publisher gets its acknowledgment and then the event like any subscriber; the event itself
  // has no qos and no id.
  EXPECT_EQ(Next(*Publisher), AckText("p1"));
  EXPECT_EQ(Next(*Publisher), Event);
  EXPECT_EQ(Next(*Reader), Event);
  // Other never subscribed, so its next text is the answer to the probe.
  ExpectNothingMore(*Other);
}

TEST_F(QvrServer, BroadcastWithoutChannelReachesEveryConnectionOfTheProtocol) {
  Start();
  auto Sender = Connect();
  auto Reader = Connect();
  // Without a channel in params the text goes to every connection of the protocol, the sender
  // included.
  Sender->SendText(R"({"jsonrpc":"2.0","method":"qvr@broadcast","params":{"message":"hello"},"qos":"qosLevel1","id":"b"})");
  EXPECT_EQ(Next(*Sender), AckText("b"));
  const std::string Broadcast =
      R"({"jsonrpc":"2.0","result":{"method":"qvr@message","channel":"","message":"hello"},"qos":"qosLevel1","id":"b"})";
  // Unlike a publish event, the broadcast text repeats the request's qos and id, and writes the
  // missing channel as "".
  EXPECT_EQ(Next(*Sender), Broadcast);
  EXPECT_EQ(Next(*Reader), Broadcast);
}

TEST_F(QvrServer, BroadcastOnAChannelReachesOnlyItsSubscribers) {
  Start();
  auto Sender = Connect();
  auto Subscriber = Connect();
  Subscriber->SendText(R"({"jsonrpc":"2.0","method":"qvr@subscribe","params":{"channel":"room"}})");
  Next(*Subscriber);
  Sender->SendText(R"({"jsonrpc":"2.0","method":"qvr@broadcast","params":{"channel":"room","message":"x"}})");
  // The sender never subscribed to "room", so only the subscriber gets the text, with the channel
  // name in it.
  EXPECT_EQ(Next(*Subscriber), R"({"jsonrpc":"2.0","result":{"method":"qvr@message","channel":"room","message":"x"}})");
  // The sender is not subscribed: nothing for it.
  ExpectNothingMore(*Sender);
}

TEST_F(QvrServer, ApplicationBroadcastAndDirectMessageTexts) {
  Start();
  std::string Guid;
  auto First = Connect(&Guid);
  auto Second = Connect();
  // A broadcast made by the application has no qos and no id.
  FProtocol->Broadcast("all");
  const std::string Broadcast = R"({"jsonrpc":"2.0","result":{"method":"qvr@message","channel":"","message":"all"}})";
  EXPECT_EQ(Next(*First), Broadcast);
  EXPECT_EQ(Next(*Second), Broadcast);
  // WriteData finds the connection by the guid read from its session text and writes a
  // method-style text with params rather than a result.
  EXPECT_TRUE(FProtocol->WriteData(Guid, "only you"));
  EXPECT_EQ(Next(*First), R"({"jsonrpc":"2.0","method":"qvr@message","params":{"message":"only you"}})");
  ExpectNothingMore(*Second);
  // A 32-character guid that matches no connection makes WriteData return false.
  EXPECT_FALSE(FProtocol->WriteData("0123456789ABCDEF0123456789ABCDEF", "nobody"));
}

TEST_F(QvrServer, MessageRaisesOnMessageAfterTheAcknowledgment) {
  FProtocol = MakeProtocol();
  std::vector<std::string> Messages;
  FProtocol->OnMessage = [&](TqvrWSConnection*, const std::string& Text) { Messages.push_back(Text); };
  Start();
  auto Client = Connect();
  Client->SendText(R"({"jsonrpc":"2.0","method":"qvr@message","params":{"message":"hi"},"id":"4"})");
  // OnMessage receives only the message value "hi", raised after the acknowledgment was written.
  EXPECT_EQ(Next(*Client), AckText("4"));
  ASSERT_TRUE(PumpUntil([&] { return Messages.size() == 1; }));
  EXPECT_EQ(Messages[0], "hi");
}

TEST_F(QvrServer, ProtocolRequestIsAnsweredWithThePlainName) {
  Start();
  auto Client = Connect();
  Client->SendText(R"({"jsonrpc":"2.0","method":"qvr@protocol","id":"3"})");
  EXPECT_EQ(Next(*Client), AckText("3"));
  // The answer to qvr@protocol is the bare name, not JSON; ExpectNothingMore relies on this.
  EXPECT_EQ(Next(*Client), "qvr.jsonrpc");
}

TEST_F(QvrServer, CallIsRaisedAndAnsweredOnce) {
  FProtocol = MakeProtocol();
  struct TCall {
    std::string Id, Method, Params;
  };
  std::vector<TCall> Calls;
  FProtocol->OnRPC = [&](TqvrWSConnection*, const std::string& Id, const std::string& Method,
                         const std::string& Params) { Calls.push_back({Id, Method, Params}); };
  Start();
  auto Client = Connect();
  Client->SendText(R"({"jsonrpc":"2.0","method":"sum","params":"1,2","id":"9"})");
  EXPECT_EQ(Next(*Client), AckText("9"));
  // Params reach the handler unchanged as the text "1,2".
  ASSERT_TRUE(PumpUntil([&] { return Calls.size() == 1; }));
  EXPECT_EQ(Calls[0].Id, "9");
  EXPECT_EQ(Calls[0].Method, "sum");
  EXPECT_EQ(Calls[0].Params, "1,2");
  // The call stays pending until the application answers it with RPCResult or RPCError.
  EXPECT_EQ(FProtocol->PendingCallCount(), 1u);
  // The result is written as given, with qos qosLevel0 and the call's id.
  FProtocol->RPCResult("9", "3");
  EXPECT_EQ(Next(*Client), R"({"jsonrpc":"2.0","result":"3","qos":"qosLevel0","id":"9"})");
  // A second result for the same id finds no pending call, so nothing is written.
  FProtocol->RPCResult("9", "3");  // no longer pending
  ExpectNothingMore(*Client);
  EXPECT_EQ(FProtocol->PendingCallCount(), 0u);
}

TEST_F(QvrServer, CallErrorTexts) {
  FProtocol = MakeProtocol();
  FProtocol->OnRPC = [](TqvrWSConnection*, const std::string&, const std::string&, const std::string&) {};
  Start();
  auto Client = Connect();
  Client->SendText(R"({"jsonrpc":"2.0","method":"div","params":"1,0","id":"e1"})");
  EXPECT_EQ(Next(*Client), AckText("e1"));
  // The handler does nothing, so the call waits in the pending list until RPCError is called.
  ASSERT_TRUE(PumpUntil([&] { return FProtocol->PendingCallCount() == 1; }));
  // Code, message and data are written into the error object; data is the string "1,0".
  FProtocol->RPCError("e1", -32000, "Division by zero", "1,0");
  EXPECT_EQ(Next(*Client),
            R"({"jsonrpc":"2.0","error":{"code":-32000,"message":"Division by zero","data":"1,0"},"qos":"qosLevel0","id":"e1"})");
}

TEST_F(QvrServer, CallNotAllowedIsAnsweredWithMethodNotFound) {
  FProtocol = MakeProtocol();
  FProtocol->RPCAuthentication.Enabled = true;
  // With authentication enabled, only listed methods reach OnRPC; no OnRPCAuthentication handler
  // is set here.
  FProtocol->RPCAuthentication.Methods = {"SUM"};
  std::vector<std::string> Raised;
  FProtocol->OnRPC = [&](TqvrWSConnection*, const std::string&, const std::string& Method, const std::string&) {
    Raised.push_back(Method);
  };
  Start();
  auto Client = Connect();
  Client->SendText(R"({"jsonrpc":"2.0","method":"mul","params":"2,3","id":"m"})");
  EXPECT_EQ(Next(*Client), AckText("m"));
  // mul is not listed: after the acknowledgment it is answered with code -32601 and OnRPC is not
  // raised.
  EXPECT_EQ(Next(*Client),
            R"({"jsonrpc":"2.0","error":{"code":-32601,"message":"Method not found. The method does not exist / is not available."},"qos":"qosLevel0","id":"m"})");
  // A listed method (letter case ignored) is raised.
  Client->SendText(R"({"jsonrpc":"2.0","method":"sum","params":"2,3","id":"s"})");
  EXPECT_EQ(Next(*Client), AckText("s"));
  ASSERT_TRUE(PumpUntil([&] { return Raised.size() == 1; }));
  EXPECT_EQ(Raised[0], "sum");
  // Only the allowed call is pending; the refused one left nothing behind.
  EXPECT_EQ(FProtocol->PendingCallCount(), 1u);
}

// The connection's authenticated user, which the server's authentication
// feature would fill.
class TUserProtocol : public TqvrWSProtocol_qvr_Server {
protected:
  // Every connection reports the user ann with the password secret.
  void DoGetAuthentication(TqvrWSConnection*, std::string& User, std::string& Password) override {
    User = "ann";
    Password = "secret";
  }
};

class QvrServerWithUser : public TQvrServerTest {
protected:
  // Both Start and explicit MakeProtocol calls in this fixture build a TUserProtocol.
  std::unique_ptr<TqvrWSProtocol_qvr_Server> MakeProtocol() override { return std::make_unique<TUserProtocol>(); }
};

TEST_F(QvrServerWithUser, MethodListedForTheUserOrAuthenticatedByTheHandlerIsAllowed) {
  FProtocol = MakeProtocol();
  FProtocol->RPCAuthentication.Enabled = true;
  // "mul=ann" allows mul for the user ann alone; methods missing from the list are referred to
  // OnRPCAuthentication.
  FProtocol->RPCAuthentication.Methods = {"mul=ann"};
  std::vector<std::string> Raised, Asked;
  FProtocol->OnRPC = [&](TqvrWSConnection*, const std::string&, const std::string& Method, const std::string&) {
    Raised.push_back(Method);
  };
  FProtocol->OnRPCAuthentication = [&](TqvrWSConnection*, const std::string& Method, const std::string& User,
                                       const std::string& Password, bool& Authenticated) {
    Asked.push_back(Method + ":" + User + ":" + Password);
    // The handler receives the connection's user and password and grants pow only.
    Authenticated = Method == "pow";
  };
  Start();
  auto Client = Connect();
  for (const char* Text : {R"({"jsonrpc":"2.0","method":"mul","id":"1"})", R"({"jsonrpc":"2.0","method":"pow","id":"2"})",
                           R"({"jsonrpc":"2.0","method":"div","id":"3"})"})
    Client->SendText(Text);
  EXPECT_EQ(Next(*Client), AckText("1"));
  EXPECT_EQ(Next(*Client), AckText("2"));
  EXPECT_EQ(Next(*Client), AckText("3"));
  // Only div, refused by both the list and the handler, gets the error; mul and pow wait as
  // pending calls without an answer.
  EXPECT_EQ(Next(*Client),
            R"({"jsonrpc":"2.0","error":{"code":-32601,"message":"Method not found. The method does not exist / is not available."},"qos":"qosLevel0","id":"3"})");
  EXPECT_EQ(Raised, (std::vector<std::string>{"mul", "pow"}));
  // mul was allowed by the list, so the handler was never asked about it.
  EXPECT_EQ(Asked, (std::vector<std::string>{"pow:ann:secret", "div:ann:secret"}));
}

TEST_F(QvrServer, NotificationIsRaisedAndNotAnswered) {
  FProtocol = MakeProtocol();
  std::vector<std::pair<std::string, std::string>> Notes;
  FProtocol->OnNotification = [&](TqvrWSConnection*, const std::string& Method, const std::string& Params) {
    Notes.emplace_back(Method, Params);
  };
  Start();
  auto Client = Connect();
  // A text without an id is a notification: it gets no acknowledgment and no answer.
  Client->SendText(R"({"jsonrpc":"2.0","method":"ping","params":""})");
  ExpectNothingMore(*Client);
  // ExpectNothingMore pumped the loop, so the notification has been raised by now; its params are
  // the empty string.
  ASSERT_EQ(Notes.size(), 1u);
  EXPECT_EQ(Notes[0], (std::pair<std::string, std::string>{"ping", ""}));
}

TEST_F(QvrServer, RawMessageHandlerCanTakeATextAway) {
  FProtocol = MakeProtocol();
  std::vector<std::string> Raw;
  FProtocol->OnRawMessage = [&](TqvrWSConnection*, const std::string& Text, bool& Handled) {
    Raw.push_back(Text);
    // Setting Handled takes the text away from any further processing by the protocol.
    Handled = Text.find("mine") != std::string::npos;
  };
  Start();
  auto Client = Connect();
  Client->SendText(R"({"jsonrpc":"2.0","method":"qvr@session","id":"mine"})");
  // The session request contains "mine" and is taken away, so nothing answers it; the probe does
  // not contain it and is answered.
  ExpectNothingMore(*Client);  // the probe itself passes the handler too
  // The handler saw two incoming texts, the session request and the probe; the session text the
  // server sent on connect is not among them.
  EXPECT_EQ(Raw.size(), 2u);
}

TEST_F(QvrServer, UnsubscribeRepliesAndStopsDelivery) {
  FProtocol = MakeProtocol();
  std::vector<std::string> Left;
  FProtocol->OnUnSubscription = [&](TqvrWSConnection*, const std::string& Channel) { Left.push_back(Channel); };
  Start();
  auto Client = Connect();
  Client->SendText(R"({"jsonrpc":"2.0","method":"qvr@subscribe","params":{"channel":"news"}})");
  Next(*Client);
  Client->SendText(R"({"jsonrpc":"2.0","method":"qvr@unsubscribe","params":{"channel":"news"},"id":"u"})");
  EXPECT_EQ(Next(*Client), AckText("u"));
  // The reply mirrors the subscribe reply, with the qvr@unsubscribe method and the request's id.
  EXPECT_EQ(Next(*Client), R"({"jsonrpc":"2.0","result":{"method":"qvr@unsubscribe","channel":"news"},"id":"u"})");
  ASSERT_TRUE(PumpUntil([&] { return Left.size() == 1; }));
  EXPECT_EQ(Left[0], "news");
  // A publish after the unsubscribe sends nothing to the client.
  FProtocol->Publish("late", "news", TwsQueue::queueLevel0);
  ExpectNothingMore(*Client);
}

TEST_F(QvrServer, UnsubscribeAllDropsEveryChannelOnce) {
  FProtocol = MakeProtocol();
  std::vector<std::string> Left;
  FProtocol->OnUnSubscription = [&](TqvrWSConnection*, const std::string& Channel) { Left.push_back(Channel); };
  Start();
  auto Client = Connect();
  Client->SendText(R"({"jsonrpc":"2.0","method":"qvr@subscribe","params":{"channel":"a,b"}})");
  Next(*Client);
  // One reply per channel.
  Next(*Client);
  // Count is two here, one entry per channel of this client.
  ASSERT_TRUE(PumpUntil([&] { return FProtocol->Subscriptions().Count() == 2; }));
  // unsubscribe_all is only acknowledged; the dropped channels show up through OnUnSubscription.
  Client->SendText(R"({"jsonrpc":"2.0","method":"qvr@unsubscribe_all","id":"x"})");
  EXPECT_EQ(Next(*Client), AckText("x"));
  ASSERT_TRUE(PumpUntil([&] { return Left.size() == 2; }));
  // The entries were recorded newest first ("b", "a"); they are dropped from the last.
  EXPECT_EQ(Left, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(FProtocol->Subscriptions().Count(), 0u);
  // The comma list publishes to both channels, neither of which has a subscriber left.
  FProtocol->Publish("late", "a,b", TwsQueue::queueLevel0);
  ExpectNothingMore(*Client);
}

TEST_F(QvrServer, WildcardSubscriptionTakesEveryKnownMatchingChannel) {
  FProtocol = MakeProtocol();
  // With masks on, a channel containing a wildcard is matched against channel names already
  // subscribed.
  FProtocol->SetUseMatchesMask(true);
  Start();
  auto Known = Connect();
  // This client makes the three names known; "other" does not match the mask used below.
  Known->SendText(R"({"jsonrpc":"2.0","method":"qvr@subscribe","params":{"channel":"news.sport,news.weather,other"}})");
  for (int I = 0; I < 3; ++I) Next(*Known);
  ASSERT_TRUE(PumpUntil([&] { return FProtocol->Subscriptions().Count() == 3; }));

  auto Client = Connect();
  // The mask is in capitals yet matches the lower-case names, so matching ignores letter case;
  // "other" gets no reply.
  Client->SendText(R"({"jsonrpc":"2.0","method":"qvr@subscribe","params":{"channel":"NEWS.*"}})");
  // In the order the names became known: the queued events were raised newest first.
  EXPECT_EQ(Next(*Client), R"({"jsonrpc":"2.0","result":{"method":"qvr@subscribe","channel":"news.weather"}})");
  EXPECT_EQ(Next(*Client), R"({"jsonrpc":"2.0","result":{"method":"qvr@subscribe","channel":"news.sport"}})");
  // A mask that matches nothing is taken as a name.
  Client->SendText(R"({"jsonrpc":"2.0","method":"qvr@subscribe","params":{"channel":"none*"}})");
  // "none*" matches no known name, so it is subscribed literally and replied with as given.
  EXPECT_EQ(Next(*Client), R"({"jsonrpc":"2.0","result":{"method":"qvr@subscribe","channel":"none*"}})");
  FProtocol->Publish("goal", "news.sport", TwsQueue::queueLevel0);
  // Delivery on news.sport proves the mask was turned into a real subscription.
  EXPECT_EQ(Next(*Client), R"({"jsonrpc":"2.0","result":{"method":"qvr@event","channel":"news.sport","message":"goal"}})");
}

TEST_F(QvrServer, TextThatFailsTheEnvelopeCheckIsReportedAndTheConnectionGoesOn) {
  FProtocol = MakeProtocol();
  std::vector<std::pair<std::string, std::string>> Errors;
  FProtocol->OnError = [&](TqvrWSConnection* Connection, const std::string& Error) {
    Errors.emplace_back(Connection ? Connection->Guid() : "", Error);
  };
  Start();
  std::string Guid;
  auto Client = Connect(&Guid);
  // "hello" is not JSON and the second text is JSON without "jsonrpc"; each raises OnError and
  // gets no reply.
  for (const char* Text : {"hello", R"({"method":"x","id":"1"})"}) Client->SendText(Text);
  Client->SendText(R"({"jsonrpc":"2.0","method":"qvr@protocol","id":"after"})");
  // Nothing answers the malformed texts; the next request is handled.
  EXPECT_EQ(Next(*Client), AckText("after"));
  EXPECT_EQ(Next(*Client), "qvr.jsonrpc");
  // Both errors were raised while Next pumped the loop, each naming the sender's connection.
  ASSERT_EQ(Errors.size(), 2u);
  for (const auto& [ConnectionGuid, Error] : Errors) {
    EXPECT_EQ(ConnectionGuid, Guid);
    EXPECT_EQ(Error, "Error decoding message.");
  }
  // The decoding errors did not close the connection.
  EXPECT_FALSE(Client->Closed());
}

}  // namespace
