/*
 * Keeps the record of which connections are subscribed to which channels and raises the
 * subscription events. Notify either runs an event at once, or queues a record and posts a drain
 * to the main loop. It waits for that drain unless the mode is asynchronous. DrainSubscriptions
 * takes records newest first and calls DoEventSubscription or DoEventUnSubscription, which update
 * FSubscriptions and then raise the handlers. The shared FSubscriptionsAlive flag, cleared by the
 * destructor, makes drains posted for a destroyed component do nothing. A disconnect removes every
 * channel of the connection before the base disconnect steps run.
 */
#include "protocols/protocol_subscription.h"

#include <algorithm>
#include <cstdio>

#include "platform/main_loop.h"
#include "platform/mask.h"
#include "protocols/channel_names.h"

TqvrWSProtocol_Subscription_Server_Base::TqvrWSProtocol_Subscription_Server_Base() {
  // Unless the mode is changed, events run on the thread that calls Notify.
  SetNotifyEvents(TwsNotifyEvent::neNoSync);
}

TqvrWSProtocol_Subscription_Server_Base::~TqvrWSProtocol_Subscription_Server_Base() {
  CloseGate();
  *FSubscriptionsAlive = false;
}

void TqvrWSProtocol_Subscription_Server_Base::DoBeforeSubscription(TqvrWSConnection* Connection,
                                                                   const std::string& Channel, bool& Accept) {
  if (OnBeforeSubscription) OnBeforeSubscription(Connection, Channel, Accept);
}

void TqvrWSProtocol_Subscription_Server_Base::DoEventSubscription(TqvrWSConnection* Connection,
                                                                  const std::string& Channel) {
  AddSubscription(Channel, Connection);
  if (OnSubscription) OnSubscription(Connection, Channel);
}

void TqvrWSProtocol_Subscription_Server_Base::DoEventUnSubscription(TqvrWSConnection* Connection,
                                                                    const std::string& Channel) {
  RemoveSubscription(Channel, Connection);
  if (OnUnSubscription) OnUnSubscription(Connection, Channel);
}

void TqvrWSProtocol_Subscription_Server_Base::DoNotifySubscription(TqvrWSConnection* Connection) {
  // Subscription events stop as soon as destruction starts. Unsubscription events check only the
  // alive flag, which the destructor clears.
  if (Destroying() || !Connection) return;
  Notify(true, Connection, Connection->LastSubscription);
}

void TqvrWSProtocol_Subscription_Server_Base::DoNotifyUnSubscription(TqvrWSConnection* Connection) {
  if (!Connection || !*FSubscriptionsAlive) return;
  Notify(false, Connection, Connection->LastUnSubscription);
}

void TqvrWSProtocol_Subscription_Server_Base::Notify(bool Subscribe, TqvrWSConnection* Connection,
                                                     std::string Channel) {
  const TwsNotifyEvent Mode = NotifyEvents();
  // Without a main loop, the event runs at once even in a waiting mode, since nothing would ever
  // drain the list.
  if (Mode == TwsNotifyEvent::neNoSync || !platform::HasMainLoop()) {
    if (Subscribe)
      DoEventSubscription(Connection, Channel);
    else
      DoEventUnSubscription(Connection, Channel);
    return;
  }
  TSubscriptionList& List = Subscribe ? FNotifySubscription : FNotifyUnSubscription;
  {
    TqvrLockGuard Guard(List.Lock);
    // The shared pointer keeps the connection object alive while its record waits in the list.
    List.Records.push_back({Connection->shared_from_this(), std::move(Channel)});
  }
  platform::TMainLoop& Loop = platform::MainLoop();
  // The posted call holds its own copy of the flag, so it can check that the component still
  // exists before using this.
  auto Alive = FSubscriptionsAlive;
  auto DrainCall = [this, Alive, Subscribe] {
    if (*Alive) DrainSubscriptions(Subscribe);
  };
  // neAsynchronous posts and returns at once; any other mode blocks until the drain has run on the
  // main loop.
  if (Mode == TwsNotifyEvent::neAsynchronous)
    Loop.Post(DrainCall);
  else
    Loop.PostAndWait(DrainCall);
}

void TqvrWSProtocol_Subscription_Server_Base::DrainSubscriptions(bool Subscribe) {
  // A local copy, so the flag can still be read after an event handler has destroyed the
  // component.
  auto Alive = FSubscriptionsAlive;
  TSubscriptionList& List = Subscribe ? FNotifySubscription : FNotifyUnSubscription;
  {
    TqvrLockGuard Guard(List.Lock);
    // A drain of this list runs further up this thread: it raises what waits.
    if (List.Draining) return;
    List.Draining = true;
  }
  for (;;) {
    TSubscriptionRecord Record;
    {
      TqvrLockGuard Guard(List.Lock);
      // Draining is cleared under the same lock as the empty check. A record added after this
      // point is therefore picked up by the drain that its own Notify posted.
      if (List.Records.empty()) {
        List.Draining = false;
        return;
      }
      // Newest first.
      Record = std::move(List.Records.back());
      List.Records.pop_back();
    }
    try {
      if (Subscribe)
        DoEventSubscription(Record.Connection.get(), Record.Channel);
      else
        DoEventUnSubscription(Record.Connection.get(), Record.Channel);
    } catch (const std::exception& E) {
      // The record is gone already; the ones behind it are still raised.
      if (!*Alive) return;
      // The error goes to OnException, whose own exceptions are swallowed, or to stderr when there
      // is no handler.
      if (OnException) {
        try {
          OnException(Record.Connection.get(), E);
        } catch (...) {
        }
      } else {
        std::fprintf(stderr, "error: %s\n", E.what());
      }
    }
    // Stops at once if the event handler destroyed the component.
    if (!*Alive) return;
  }
}

void TqvrWSProtocol_Subscription_Server_Base::AddSubscription(const std::string& Channel,
                                                              TqvrWSConnection* Connection) {
  // A connection whose disconnect was handled before this event arrived would
  // never be removed again: it is not recorded.
  if (!Connection || Connection->Disconnected()) return;
  FSubscriptions.Add(Channel, Connection->shared_from_this());
}

void TqvrWSProtocol_Subscription_Server_Base::RemoveSubscription(const std::string& Channel,
                                                                 TqvrWSConnection* Connection) {
  // Removal is keyed by the connection's Guid, not by the object; a null connection is ignored.
  if (Connection) FSubscriptions.Remove(Channel, Connection->Guid());
}

void TqvrWSProtocol_Subscription_Server_Base::UnSubscribeAll(TqvrWSConnection* Connection) {
  if (!Connection) return;
  std::vector<TqvrQueueItemChannel> Entries = FSubscriptions.GetChannels(Connection->Guid());
  // Walks the connection's channels in reverse order. For each one, OnUnSubscription is raised
  // directly rather than through Notify, the connection drops the channel key, and the record is
  // removed.
  for (auto It = Entries.rbegin(); It != Entries.rend(); ++It) {
    if (OnUnSubscription) OnUnSubscription(Connection, It->Channel);
    Connection->DoUnSubscribe(ChannelKey(It->Channel));
    RemoveSubscription(It->Channel, Connection);
  }
}

void TqvrWSProtocol_Subscription_Server_Base::SplitChannels(std::string_view Text, std::vector<std::string>& Channels) {
  Channels.clear();
  // With mask matching on, Text is matched against every known channel name, and duplicates are
  // skipped. Only when nothing matches is Text read literally.
  if (FUseMatchesMask)
    for (const std::string& Name : FSubscriptions.ChannelNames())
      if (platform::MatchesMask(Name, Text) && std::find(Channels.begin(), Channels.end(), Name) == Channels.end())
        Channels.push_back(Name);
  if (!Channels.empty()) return;
  // Text without a comma, including an empty one, is a single channel; text with a comma is split
  // by SplitDelimitedText.
  if (Text.find(',') == std::string_view::npos) {
    Channels.emplace_back(Text);
    return;
  }
  Channels = SplitDelimitedText(Text);
}

void TqvrWSProtocol_Subscription_Server_Base::DoEventDisconnect(TqvrWSConnection* Connection, int Code) {
  // Channels are dropped first, so the base disconnect steps see the connection with no
  // subscriptions.
  UnSubscribeAll(Connection);
  TqvrWSProtocol_Server_Base::DoEventDisconnect(Connection, Code);
}
