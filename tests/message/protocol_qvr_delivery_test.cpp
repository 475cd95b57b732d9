// Delivery levels, retained messages and transactions of the message protocol
// server, and what a closed connection leaves behind.
#include <gtest/gtest.h>

#include "tests/message/protocol_qvr_support.h"

namespace {

class QvrDelivery : public TQvrServerTest {};

// Builds the exact text the server sends to a subscriber for a published message. Channel and
// message are pasted in without escaping, so they must contain no quotes or backslashes.
std::string EventText(const std::string& Channel, const std::string& Message) {
  return R"({"jsonrpc":"2.0","result":{"method":"qvr@event","channel":")" + Channel + R"(","message":")" + Message +
         "\"}}";
}

// Builds a publish request whose string message, queue level and id are pasted in unescaped. Every
// such request in these tests is answered with AckText of its id.
std::string PublishText(const std::string& Channel, const std::string& Message, const std::string& Queue,
                        const std::string& Id) {
  return R"({"jsonrpc":"2.0","method":"qvr@publish","params":{"channel":")" + Channel + R"(","message":")" + Message +
         R"(","queue":")" + Queue + R"("},"id":")" + Id + "\"}";
}

// --- retained messages ------------------------------------------------------------------

TEST_F(QvrDelivery, RetainedMessagesAreReplayedAfterTheSubscribeReply) {
  struct TCase {
    const char* Name;
    const char* Queue;
    std::vector<std::string> Replayed;
  };
  // One case per queue level, each on its own channel so that retained texts never mix. Level 1
  // keeps only the last publish, level 2 every publish in order, and level 0 none. A level name
  // spelled with a capital Q counts as no retention.
  const TCase Cases[] = {
      {"level 1 keeps the last", "queueLevel1", {"m2"}},
      {"level 2 keeps all in order", "queueLevel2", {"m1", "m2"}},
      {"level 0 keeps none", "queueLevel0", {}},
      {"names are exact", "QueueLevel1", {}},
  };
  Start();
  auto Publisher = Connect();
  // Numbers the channels news1 to news4 in case order.
  int Channel = 0;
  for (const TCase& Case : Cases) {
    SCOPED_TRACE(Case.Name);
    const std::string Name = "news" + std::to_string(++Channel);
    Publisher->SendText(PublishText(Name, "m1", Case.Queue, "a"));
    // Each publish is acknowledged by id before the next one, so both are stored before anyone
    // subscribes.
    EXPECT_EQ(Next(*Publisher), AckText("a"));
    Publisher->SendText(PublishText(Name, "m2", Case.Queue, "b"));
    EXPECT_EQ(Next(*Publisher), AckText("b"));

    // The subscriber connects only after both publishes, so any event it gets is a replay, not a
    // live delivery.
    auto Subscriber = Connect();
    Subscriber->SendText(R"({"jsonrpc":"2.0","method":"qvr@subscribe","params":{"channel":")" + Name + "\"}}");
    // The subscribe reply comes first and the replayed events follow it.
    EXPECT_EQ(Next(*Subscriber), R"({"jsonrpc":"2.0","result":{"method":"qvr@subscribe","channel":")" + Name + "\"}}");
    for (const std::string& Message : Case.Replayed) EXPECT_EQ(Next(*Subscriber), EventText(Name, Message));
    ExpectNothingMore(*Subscriber);
  }
}

// A retained message on the empty channel needs no subscription.
TEST_F(QvrDelivery, EmptyChannelRetainedMessageIsReplayedRightAfterTheSession) {
  Start();
  auto Publisher = Connect();
  Publisher->SendText(PublishText("", "hello", "queueLevel1", "a"));
  EXPECT_EQ(Next(*Publisher), AckText("a"));
  EXPECT_EQ(Next(*Publisher), EventText("", "hello"));  // every connection receives it live
  auto Later = Connect();
  // Without sending anything, the new connection gets the retained event as the first text Next
  // returns.
  EXPECT_EQ(Next(*Later), EventText("", "hello"));
  ExpectNothingMore(*Later);
}

// Publish called on the server directly stores level 2 texts as full event texts in publish order,
// which QueuedTexts returns. ClearQueue reports success and leaves the channel with none.
TEST_F(QvrDelivery, ClearQueueEmptiesTheRetainedTexts) {
  Start();
  FProtocol->Publish("x", "c", TwsQueue::queueLevel2);
  FProtocol->Publish("y", "c", TwsQueue::queueLevel2);
  EXPECT_EQ(FProtocol->QueuedTexts("c"), (std::vector<std::string>{EventText("c", "x"), EventText("c", "y")}));
  EXPECT_TRUE(FProtocol->ClearQueue("c"));
  EXPECT_TRUE(FProtocol->QueuedTexts("c").empty());
}

// With a limit of 3, m1 and m2 are dropped as m4 and m5 arrive, leaving m3, m4 and m5. Channel d
// counts separately, so its one text stays.
TEST_F(QvrDelivery, LevelTwoRetentionIsBoundedPerChannelOldestFirstOut) {
  Start();
  FProtocol->QueueLevel2Limit = 3;
  for (int I = 1; I <= 5; ++I) FProtocol->Publish("m" + std::to_string(I), "c", TwsQueue::queueLevel2);
  FProtocol->Publish("other", "d", TwsQueue::queueLevel2);
  EXPECT_EQ(FProtocol->QueuedTexts("c"),
            (std::vector<std::string>{EventText("c", "m3"), EventText("c", "m4"), EventText("c", "m5")}));
  EXPECT_EQ(FProtocol->QueuedTexts("d").size(), 1u);
  // A newly built server starts with a limit of 10000.
  TqvrWSProtocol_qvr_Server Fresh;
  EXPECT_EQ(Fresh.QueueLevel2Limit, 10000u);
}

TEST_F(QvrDelivery, BeforePublishMayChangeOrRefuseTheText) {
  // The handler is set on a new protocol before Start, so every publish passes through it.
  FProtocol = MakeProtocol();
  FProtocol->OnBeforePublish = [](TqvrWSConnection*, const std::string& Channel, std::string& Text, bool& Accept) {
    // Accept false drops the publish on "closed"; the appended "!" shows that the handler may
    // rewrite the text that is sent.
    Accept = Channel != "closed";
    Text += "!";
  };
  Start();
  auto Client = Connect();
  Client->SendText(R"({"jsonrpc":"2.0","method":"qvr@subscribe","params":{"channel":"open,closed"}})");
  // Subscribing to two channels yields two texts, both discarded here.
  Next(*Client);
  Next(*Client);
  Client->SendText(PublishText("closed", "no", "queueLevel0", "1"));
  Client->SendText(PublishText("open", "yes", "queueLevel0", "2"));
  // The refused publish is still acknowledged; only its delivery is dropped.
  EXPECT_EQ(Next(*Client), AckText("1"));
  EXPECT_EQ(Next(*Client), AckText("2"));
  EXPECT_EQ(Next(*Client), EventText("open", "yes!"));
}

// --- incoming level 2 -------------------------------------------------------------------------

TEST_F(QvrDelivery, LevelTwoMessageIsHeldUntilReleased) {
  FProtocol = MakeProtocol();
  std::vector<std::string> Messages;
  FProtocol->OnMessage = [&](TqvrWSConnection*, const std::string& Text) { Messages.push_back(Text); };
  Start();
  auto Client = Connect();
  // A qvr@message with qos level 2 is answered with a pubrec result carrying its id instead of an
  // acknowledgment, and OnMessage is not called yet.
  Client->SendText(R"({"jsonrpc":"2.0","method":"qvr@message","params":{"message":"held"},"qos":"qosLevel2","id":"5"})");
  EXPECT_EQ(Next(*Client), R"({"jsonrpc":"2.0","result":{"method":"qvr@pubrec"},"id":"5"})");
  ExpectNothingMore(*Client);
  EXPECT_TRUE(Messages.empty());
  // The message is held by the server until it is released.
  EXPECT_EQ(FProtocol->HeldLevel2Count(), 1u);

  // The release names the held message by the same id and is itself acknowledged; only then does
  // OnMessage get the text.
  Client->SendText(R"({"jsonrpc":"2.0","method":"qvr@pubrel","qos":"qosLevel2","id":"5"})");
  EXPECT_EQ(Next(*Client), AckText("5"));
  // PumpUntil runs the loop until delivery. The result is asserted, so a timeout stops the test
  // before Messages is indexed.
  ASSERT_TRUE(PumpUntil([&] { return Messages.size() == 1; }));
  EXPECT_EQ(Messages[0], "held");
  EXPECT_EQ(FProtocol->HeldLevel2Count(), 0u);

  // A second release finds nothing held: one more acknowledgment, nothing else.
  Client->SendText(R"({"jsonrpc":"2.0","method":"qvr@pubrel","qos":"qosLevel2","id":"5"})");
  EXPECT_EQ(Next(*Client), AckText("5"));
  ExpectNothingMore(*Client);
  EXPECT_EQ(Messages.size(), 1u);

  // A later request without "qos" is an ordinary one: the level of the earlier
  // texts does not stay with the connection.
  Client->SendText(R"({"jsonrpc":"2.0","method":"qvr@message","params":{"message":"plain"},"id":"6"})");
  // The ordinary path: an acknowledgment straight away, then delivery.
  EXPECT_EQ(Next(*Client), AckText("6"));
  ASSERT_TRUE(PumpUntil([&] { return Messages.size() == 2; }));
  EXPECT_EQ(Messages[1], "plain");
}

// Without "qos" set to level 2, qvr@pubrel is not a release. It is acknowledged and passed to
// OnRPC with its method and id like any call.
TEST_F(QvrDelivery, ReleaseWithoutLevelTwoIsAnOrdinaryCall) {
  FProtocol = MakeProtocol();
  std::vector<std::string> Calls;
  FProtocol->OnRPC = [&](TqvrWSConnection*, const std::string& Id, const std::string& Method, const std::string&) {
    Calls.push_back(Method + "#" + Id);
  };
  Start();
  auto Client = Connect();
  Client->SendText(R"({"jsonrpc":"2.0","method":"qvr@pubrel","id":"7"})");
  EXPECT_EQ(Next(*Client), AckText("7"));
  ASSERT_TRUE(PumpUntil([&] { return Calls.size() == 1; }));
  EXPECT_EQ(Calls[0], "qvr@pubrel#7");
}

// Both connections use id 5, so held messages must be told apart by connection as well as by id.
// The order of release, not of arrival, decides the order of delivery: here second before first.
TEST_F(QvrDelivery, HeldLevelTwoMessagesAreKeptPerConnection) {
  FProtocol = MakeProtocol();
  std::vector<std::string> Messages;
  FProtocol->OnMessage = [&](TqvrWSConnection*, const std::string& Text) { Messages.push_back(Text); };
  Start();
  auto First = Connect();
  auto Second = Connect();
  First->SendText(R"({"jsonrpc":"2.0","method":"qvr@message","params":{"message":"first"},"qos":"qosLevel2","id":"5"})");
  EXPECT_EQ(Next(*First), R"({"jsonrpc":"2.0","result":{"method":"qvr@pubrec"},"id":"5"})");
  Second->SendText(R"({"jsonrpc":"2.0","method":"qvr@message","params":{"message":"second"},"qos":"qosLevel2","id":"5"})");
  EXPECT_EQ(Next(*Second), R"({"jsonrpc":"2.0","result":{"method":"qvr@pubrec"},"id":"5"})");
  // Two messages are held at once despite the shared id.
  EXPECT_EQ(FProtocol->HeldLevel2Count(), 2u);

  Second->SendText(R"({"jsonrpc":"2.0","method":"qvr@pubrel","qos":"qosLevel2","id":"5"})");
  EXPECT_EQ(Next(*Second), AckText("5"));
  First->SendText(R"({"jsonrpc":"2.0","method":"qvr@pubrel","qos":"qosLevel2","id":"5"})");
  EXPECT_EQ(Next(*First), AckText("5"));
  ASSERT_TRUE(PumpUntil([&] { return Messages.size() == 2; }));
  EXPECT_EQ(Messages, (std::vector<std::string>{"second", "first"}));
}

// --- transactions ------------------------------------------------------------------------------

TEST_F(QvrDelivery, CommitDeliversTheHeldMessagesInOrderRollbackDiscardsThem) {
  // Runs once for commit and once for rollback, each with a new protocol and server that are torn
  // down at the end of the loop body.
  for (const bool Commit : {true, false}) {
    SCOPED_TRACE(Commit ? "commit" : "rollback");
    FProtocol = MakeProtocol();
    std::vector<std::string> Notes;
    FProtocol->OnNotification = [&](TqvrWSConnection*, const std::string& Method, const std::string&) {
      Notes.push_back(Method);
    };
    Start();
    auto Client = Connect();
    Client->SendText(R"({"jsonrpc":"2.0","method":"qvr@subscribe","params":{"channel":"c,d"}})");
    Next(*Client);
    Next(*Client);
    // A transaction on "c" holds later publishes to "c": they are acknowledged but not delivered.
    Client->SendText(R"({"jsonrpc":"2.0","method":"qvr@transaction","params":{"channel":"c"},"id":"t"})");
    EXPECT_EQ(Next(*Client), AckText("t"));
    Client->SendText(PublishText("c", "one", "queueLevel0", "1"));
    Client->SendText(PublishText("c", "two", "queueLevel0", "2"));
    EXPECT_EQ(Next(*Client), AckText("1"));
    EXPECT_EQ(Next(*Client), AckText("2"));
    // Another channel is not held.
    Client->SendText(PublishText("d", "now", "queueLevel0", "3"));
    EXPECT_EQ(Next(*Client), AckText("3"));
    // Publishes to "d" are delivered at once during the transaction.
    EXPECT_EQ(Next(*Client), EventText("d", "now"));

    // Commit and rollback carry no id and get no acknowledgment. Commit sends the held events in
    // publish order; rollback sends nothing.
    Client->SendText(Commit ? R"({"jsonrpc":"2.0","method":"qvr@commit","params":{"channel":"c"}})"
                            : R"({"jsonrpc":"2.0","method":"qvr@rollback","params":{"channel":"c"}})");
    if (Commit) {
      EXPECT_EQ(Next(*Client), EventText("c", "one"));
      EXPECT_EQ(Next(*Client), EventText("c", "two"));
    }
    ExpectNothingMore(*Client);
    // Either way the handler sees exactly one notification, named after the method.
    EXPECT_EQ(Notes, std::vector<std::string>{Commit ? "qvr@commit" : "qvr@rollback"});
    // No transaction remains after commit or rollback.
    EXPECT_EQ(FProtocol->TransactionCount(), 0u);
    // After the transaction a publish on "c" is delivered at once.
    Client->SendText(PublishText("c", "after", "queueLevel0", "4"));
    EXPECT_EQ(Next(*Client), AckText("4"));
    EXPECT_EQ(Next(*Client), EventText("c", "after"));
    // Teardown order: drop the client, stop the server, let pending loop work run, then destroy
    // the protocol before the next round creates its own.
    Client.reset();
    FServer->SetActive(false);
    FLoop.ProcessPending();
    FProtocol.reset();
  }
}

// --- a closed connection ---------------------------------------------------------------------

TEST_F(QvrDelivery, ClosedConnectionLeavesNoCallsHeldMessagesOrTransactions) {
  // The leaving connection builds up one unanswered call, one held level 2 message and one open
  // transaction holding a publish; closing it must remove all three.
  FProtocol = MakeProtocol();
  int Disconnects = 0;
  std::vector<std::string> Calls;
  FProtocol->OnDisconnect = [&](TqvrWSConnection*, int) { ++Disconnects; };
  FProtocol->OnRPC = [&](TqvrWSConnection*, const std::string& Id, const std::string&, const std::string&) {
    Calls.push_back(Id);
  };
  Start();
  auto Leaving = Connect();
  auto Staying = Connect();
  Leaving->SendText(R"({"jsonrpc":"2.0","method":"sum","params":"1,2","id":"c1"})");
  EXPECT_EQ(Next(*Leaving), AckText("c1"));
  // A method other than qvr@message sent at level 2 is held too and answered with pubrec.
  Leaving->SendText(R"({"jsonrpc":"2.0","method":"x","qos":"qosLevel2","id":"h1"})");
  EXPECT_EQ(Next(*Leaving), R"({"jsonrpc":"2.0","result":{"method":"qvr@pubrec"},"id":"h1"})");
  Leaving->SendText(R"({"jsonrpc":"2.0","method":"qvr@transaction","params":{"channel":"c"},"id":"t"})");
  EXPECT_EQ(Next(*Leaving), AckText("t"));
  Leaving->SendText(PublishText("c", "held", "queueLevel0", "p"));
  EXPECT_EQ(Next(*Leaving), AckText("p"));
  // Counting waits until OnRPC has seen the call, so the pending call is surely recorded.
  ASSERT_TRUE(PumpUntil([&] { return Calls.size() == 1; }));
  EXPECT_EQ(FProtocol->PendingCallCount(), 1u);
  EXPECT_EQ(FProtocol->HeldLevel2Count(), 1u);
  EXPECT_EQ(FProtocol->TransactionCount(), 1u);

  Leaving->Close();
  // The counts are checked only once the disconnect handler has run.
  ASSERT_TRUE(PumpUntil([&] { return Disconnects == 1; }));
  EXPECT_EQ(FProtocol->PendingCallCount(), 0u);
  EXPECT_EQ(FProtocol->HeldLevel2Count(), 0u);
  EXPECT_EQ(FProtocol->TransactionCount(), 0u);
  // A late answer writes nothing anywhere.
  FProtocol->RPCResult("c1", "3");
  FProtocol->RPCError("c1", 1, "late");
  ExpectNothingMore(*Staying);
}

TEST_F(QvrDelivery, RefusedCallDoesNotAnswerAnotherConnectionsCallWithTheSameId) {
  FProtocol = MakeProtocol();
  // Authentication allows only "sum", and both connections use id "1".
  FProtocol->RPCAuthentication.Enabled = true;
  FProtocol->RPCAuthentication.Methods = {"sum"};
  FProtocol->OnRPC = [](TqvrWSConnection*, const std::string&, const std::string&, const std::string&) {};
  Start();
  auto Allowed = Connect();
  auto Refused = Connect();
  Allowed->SendText(R"({"jsonrpc":"2.0","method":"sum","id":"1"})");
  EXPECT_EQ(Next(*Allowed), AckText("1"));
  Refused->SendText(R"({"jsonrpc":"2.0","method":"mul","id":"1"})");
  // The refused call is first acknowledged and then answered with the method-not-found error at
  // qos level 0.
  EXPECT_EQ(Next(*Refused), AckText("1"));
  EXPECT_EQ(Next(*Refused),
            R"({"jsonrpc":"2.0","error":{"code":-32601,"message":"Method not found. The method does not exist / is not available."},"qos":"qosLevel0","id":"1"})");
  // The result for id "1" must still reach the allowed connection, because the refusal removed
  // only its own connection's call.
  FProtocol->RPCResult("1", "ok");
  EXPECT_EQ(Next(*Allowed), R"({"jsonrpc":"2.0","result":"ok","qos":"qosLevel0","id":"1"})");
}

// --- outgoing delivery levels ---------------------------------------------------------------------

TEST_F(QvrDelivery, LevelOneResendsAnUnacknowledgedSessionUntilItIsAcknowledged) {
  FProtocol = MakeProtocol();
  // Level 1 with an interval of one and a timeout of zero: at each tick every record is older than
  // the timeout.
  FProtocol->QoS.Level = TwsQoS::qosLevel1;
  FProtocol->QoS.Interval = 1;
  FProtocol->QoS.Timeout = 0;
  Start();
  ASSERT_NE(FProtocol->QoSTimer(), nullptr);
  TQvrClient Client(FPort, "qvr.jsonrpc");
  // The first text on a new connection is its session, which at level 1 carries qos level 1 and is
  // recorded for resending.
  const std::string Session = Next(Client);
  EXPECT_NE(Session.find(R"("qos":"qosLevel1")"), std::string::npos) << Session;
  ASSERT_TRUE(PumpUntil([&] { return FProtocol->QoSItemCount() == 1; }));
  // Older than Timeout: sent again on each tick, unchanged.
  EXPECT_EQ(Next(Client), Session);
  EXPECT_EQ(Next(Client), Session);

  // The guid is taken as the 32 characters before the closing quote and brace, which relies on id
  // being the last key of the session text and being 32 characters long.
  const std::string Guid = Session.substr(Session.size() - 34, 32);
  // Acknowledging that id removes the record, and the record count drops to zero.
  Client.SendText(R"({"jsonrpc":"2.0","method":"qvr@acknowledgment","id":")" + Guid + "\"}");
  ASSERT_TRUE(PumpUntil([&] { return FProtocol->QoSItemCount() == 0; }));
}

TEST_F(QvrDelivery, LevelOneRecordsCallAnswersAndForgetsThemAtDisconnect) {
  FProtocol = MakeProtocol();
  FProtocol->QoS.Level = TwsQoS::qosLevel1;
  FProtocol->QoS.Interval = 0;  // no timer ticks
  int Disconnects = 0;
  FProtocol->OnDisconnect = [&](TqvrWSConnection*, int) { ++Disconnects; };
  FProtocol->OnRPC = [](TqvrWSConnection*, const std::string&, const std::string&, const std::string&) {};
  Start();
  TQvrClient Client(FPort, "qvr.jsonrpc");
  // Discards the session text.
  Next(Client);
  Client.SendText(R"({"jsonrpc":"2.0","method":"sum","id":"9"})");
  EXPECT_EQ(Next(Client), AckText("9"));
  ASSERT_TRUE(PumpUntil([&] { return FProtocol->PendingCallCount() == 1; }));
  // The answer is sent with qos level 1 and recorded next to the session record.
  FProtocol->RPCResult("9", "3");
  EXPECT_EQ(Next(Client), R"({"jsonrpc":"2.0","result":"3","qos":"qosLevel1","id":"9"})");
  EXPECT_EQ(FProtocol->QoSItemCount(), 2u);  // the session and the answer
  // Acknowledging id 9 removes only the answer's record.
  Client.SendText(R"({"jsonrpc":"2.0","method":"qvr@acknowledgment","id":"9"})");
  ASSERT_TRUE(PumpUntil([&] { return FProtocol->QoSItemCount() == 1; }));
  Client.Close();
  ASSERT_TRUE(PumpUntil([&] { return Disconnects == 1; }));
  // Disconnect removes the session record that was never acknowledged.
  EXPECT_EQ(FProtocol->QoSItemCount(), 0u);
}

TEST_F(QvrDelivery, LevelOneBroadcastRecordsEachTargetOfAMessageWithAnId) {
  FProtocol = MakeProtocol();
  FProtocol->QoS.Level = TwsQoS::qosLevel1;
  FProtocol->QoS.Interval = 0;
  Start();
  std::string SenderGuid, ReaderGuid;
  auto Sender = Connect(&SenderGuid);
  auto Reader = Connect(&ReaderGuid);
  auto Outsider = Connect();
  Reader->SendText(R"({"jsonrpc":"2.0","method":"qvr@subscribe","params":{"channel":"room"}})");
  Next(*Reader);
  // Three connections make three session records.
  ASSERT_TRUE(PumpUntil([&] { return FProtocol->QoSItemCount() == 3; }));  // the sessions

  Sender->SendText(R"({"jsonrpc":"2.0","method":"qvr@broadcast","params":{"channel":"room","message":"x"},"id":"b"})");
  EXPECT_EQ(Next(*Sender), AckText("b"));
  // The reader gets the broadcast as a qvr@message result with the sender's id, and that delivery
  // adds one record.
  EXPECT_EQ(Next(*Reader), R"({"jsonrpc":"2.0","result":{"method":"qvr@message","channel":"room","message":"x"},"id":"b"})");
  EXPECT_EQ(FProtocol->QoSItemCount(), 4u);
  // An event carries no id: sent, not recorded.
  FProtocol->Publish("e", "room", TwsQueue::queueLevel0);
  EXPECT_EQ(Next(*Reader), EventText("room", "e"));
  EXPECT_EQ(FProtocol->QoSItemCount(), 4u);
  // The outsider is not subscribed to "room" and gets neither text.
  ExpectNothingMore(*Outsider);
  // The acknowledgment of another connection removes nothing of the reader's.
  Sender->SendText(R"({"jsonrpc":"2.0","method":"qvr@acknowledgment","id":"b"})");
  // The sender's acknowledgment gets no reply.
  ExpectNothingMore(*Sender);
  EXPECT_EQ(FProtocol->QoSItemCount(), 4u);
  Reader->SendText(R"({"jsonrpc":"2.0","method":"qvr@acknowledgment","id":"b"})");
  // Only the reader's own acknowledgment removes its record.
  ASSERT_TRUE(PumpUntil([&] { return FProtocol->QoSItemCount() == 3; }));
}

}  // namespace
