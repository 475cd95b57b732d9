// Channel subscriptions of a protocol component: the entry list, the queued
// subscription events and unsubscribing everything.
#include <gtest/gtest.h>

#include "platform/event_loop.h"
#include "protocols/protocol_subscription.h"
#include "tests/protocols/protocol_test_support.h"

namespace {

using TNames = std::vector<std::string>;

class Subscription : public ::testing::Test {
protected:
  // Queued events need a main loop, so the fixture installs its own.
  void SetUp() override { platform::SetMainLoop(&FLoop); }
  void TearDown() override {
    // Pending work is drained before the loop is removed, so nothing queued outlives it.
    FLoop.ProcessPending();
    platform::SetMainLoop(nullptr);
  }

  // Subscribes on the connection as the message protocol does, then notifies.
  void Subscribe(TqvrWSConnection& Connection, const std::string& Channel) {
    // The key goes onto the connection first and LastSubscription is set next, because
    // DoNotifySubscription reads the plain channel name from LastSubscription.
    Connection.DoSubscribe(FComponent.ChannelKey(Channel));
    Connection.LastSubscription = Channel;
    FComponent.DoNotifySubscription(&Connection);
  }

  platform::TEventLoop FLoop;
  TqvrWSProtocol_Subscription_Server_Base FComponent;
};

// In neAsynchronous mode nothing is raised until the loop runs, and the queued events then come
// out in reverse order. Both subscriptions are still recorded as entries.
TEST_F(Subscription, EventsOfAQueuedComponentAreRaisedOnTheLoopNewestFirst) {
  FComponent.SetNotifyEvents(TwsNotifyEvent::neAsynchronous);
  TNames Raised;
  FComponent.OnSubscription = [&](TqvrWSConnection*, const std::string& Channel) { Raised.push_back(Channel); };
  auto Connection = MakeFakeConnection("p");
  Subscribe(*Connection, "first");
  Subscribe(*Connection, "second");
  EXPECT_TRUE(Raised.empty());
  FLoop.ProcessPending();
  EXPECT_EQ(Raised, (TNames{"second", "first"}));
  EXPECT_EQ(FComponent.Subscriptions().GetConnections("first").size(), 1u);
  EXPECT_EQ(FComponent.Subscriptions().GetConnections("second").size(), 1u);
}

// Without an asynchronous mode the event is raised at once. Subscribing twice to the same channel
// raises twice, but leaves one entry and one key on the connection.
TEST_F(Subscription, UnsynchronisedComponentRaisesAtOnceAndKeepsOneEntryPerConnection) {
  TNames Raised;
  FComponent.OnSubscription = [&](TqvrWSConnection*, const std::string& Channel) { Raised.push_back(Channel); };
  auto Connection = MakeFakeConnection("p");
  Subscribe(*Connection, "news");
  Subscribe(*Connection, "news");
  EXPECT_EQ(Raised, (TNames{"news", "news"}));
  EXPECT_EQ(FComponent.Subscriptions().Count(), 1u);
  EXPECT_EQ(Connection->Subscriptions(), TNames{"_news"});
}

// UnSubscribeAll raises once per channel, here in reverse order of subscribing. It removes only
// this component's keys, so "foreign" stays, and it does not touch another connection's entry on
// the same channel. A null connection is ignored.
TEST_F(Subscription, UnSubscribeAllRaisesOncePerChannelAndLeavesNoKey) {
  TNames Left;
  FComponent.OnUnSubscription = [&](TqvrWSConnection*, const std::string& Channel) { Left.push_back(Channel); };
  auto Connection = MakeFakeConnection("p");
  auto Other = MakeFakeConnection("p");
  for (const char* Channel : {"a", "b", "c"}) Subscribe(*Connection, Channel);
  Subscribe(*Other, "a");
  Connection->DoSubscribe("foreign");  // a key of no component
  FComponent.UnSubscribeAll(Connection.get());
  EXPECT_EQ(Left, (TNames{"c", "b", "a"}));
  EXPECT_EQ(Connection->Subscriptions(), TNames{"foreign"});
  EXPECT_TRUE(FComponent.Subscriptions().GetChannels(Connection->Guid()).empty());
  EXPECT_EQ(FComponent.Subscriptions().GetConnections("a").size(), 1u);
  FComponent.UnSubscribeAll(nullptr);
}

// Disconnecting unsubscribes everything before OnDisconnect is raised, here with code 0, and the
// connection ends up freed.
TEST_F(Subscription, DisconnectUnsubscribesEverythingBeforeOnDisconnect) {
  TNames Events;
  FComponent.OnUnSubscription = [&](TqvrWSConnection*, const std::string& Channel) { Events.push_back("-" + Channel); };
  FComponent.OnDisconnect = [&](TqvrWSConnection*, int Code) { Events.push_back("disconnect " + std::to_string(Code)); };
  auto Connection = MakeFakeConnection("p");
  Subscribe(*Connection, "news");
  FComponent.DoNotifyDisconnect(Connection);
  EXPECT_EQ(Events, (TNames{"-news", "disconnect 0"}));
  EXPECT_TRUE(Connection->Subscriptions().empty());
  EXPECT_TRUE(Connection->Freed);
}

// A queued subscription that is handled after the peer has gone must add no entry for the dead
// connection.
TEST_F(Subscription, SubscriptionEventArrivingAfterTheDisconnectRecordsNothing) {
  FComponent.SetNotifyEvents(TwsNotifyEvent::neAsynchronous);
  auto Connection = MakeFakeConnection("p");
  Subscribe(*Connection, "news");
  Connection->DisconnectPeer();
  FLoop.ProcessPending();
  EXPECT_EQ(FComponent.Subscriptions().Count(), 0u);
}

TEST_F(Subscription, UnsubscriptionEventRemovesTheEntry) {
  TNames Left;
  FComponent.OnUnSubscription = [&](TqvrWSConnection*, const std::string& Channel) { Left.push_back(Channel); };
  auto Connection = MakeFakeConnection("p");
  Subscribe(*Connection, "news");
  Connection->DoUnSubscribe(FComponent.ChannelKey("news"));
  Connection->LastUnSubscription = "news";
  // The plain channel name in LastUnSubscription identifies which entry to remove and which
  // channel to report.
  FComponent.DoNotifyUnSubscription(Connection.get());
  EXPECT_EQ(Left, TNames{"news"});
  EXPECT_EQ(FComponent.Subscriptions().Count(), 0u);
}

TEST_F(Subscription, ChannelKeyCarriesTheComponentGuid) {
  EXPECT_EQ(FComponent.ChannelKey("quotes"), "_quotes");
  FComponent.SetGuid("G");
  // The key is the GUID, then "_", then the channel. With no GUID that gives "_quotes".
  EXPECT_EQ(FComponent.ChannelKey("quotes"), "G_quotes");
}

}  // namespace
