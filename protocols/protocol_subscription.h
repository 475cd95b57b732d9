#pragma once
// Channel subscriptions of a protocol component. A subscribed channel lives in
// two places: on the connection as the key Guid + "_" + name (what the server's
// broadcast tests, and its channel index follows), and in the component's own
// entry list by plain name (unsubscribing on disconnect, wildcard matching). The
// component delivers its subscription and unsubscription events through queued
// lists of its own, like the server's events.
#include <atomic>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "protocols/channel_list.h"
#include "protocols/protocol_server_base.h"

class TqvrWSProtocol_Subscription_Server_Base : public TqvrWSProtocol_Server_Base {
public:
  // NotifyEvents starts as neNoSync; registration gives it the server's mode.
  TqvrWSProtocol_Subscription_Server_Base();
  ~TqvrWSProtocol_Subscription_Server_Base() override;

  // Accept starts True; a handler that clears it refuses the subscription.
  std::function<void(TqvrWSConnection* Connection, const std::string& Subscription, bool& Accept)>
      OnBeforeSubscription;
  std::function<void(TqvrWSConnection* Connection, const std::string& Subscription)> OnSubscription;
  std::function<void(TqvrWSConnection* Connection, const std::string& Subscription)> OnUnSubscription;

  TqvrQueueListChannels& Subscriptions() { return FSubscriptions; }
  // Wildcard channels: a request's channel text is first matched as a mask
  // against every channel name this component knows.
  bool UseMatchesMask() const { return FUseMatchesMask; }
  void SetUseMatchesMask(bool Value) { FUseMatchesMask = Value; }

  // The key of a channel on the connection: Guid + "_" + name.
  std::string ChannelKey(std::string_view Channel) const { return Guid() + "_" + std::string(Channel); }

  virtual void DoBeforeSubscription(TqvrWSConnection* Connection, const std::string& Channel, bool& Accept);
  // AddSubscription, then OnSubscription.
  virtual void DoEventSubscription(TqvrWSConnection* Connection, const std::string& Channel);
  // RemoveSubscription, then OnUnSubscription.
  virtual void DoEventUnSubscription(TqvrWSConnection* Connection, const std::string& Channel);
  // Delivers the subscription event for the connection's LastSubscription by
  // NotifyEvents; nothing while the component is being destroyed.
  virtual void DoNotifySubscription(TqvrWSConnection* Connection);
  // The same with LastUnSubscription; also while the component is being destroyed.
  virtual void DoNotifyUnSubscription(TqvrWSConnection* Connection);
  virtual void AddSubscription(const std::string& Channel, TqvrWSConnection* Connection);
  virtual void RemoveSubscription(const std::string& Channel, TqvrWSConnection* Connection);
  // Drops every subscription of the connection that this component recorded,
  // newest channel first: OnUnSubscription at once, the key off the connection,
  // the entry off the list.
  virtual void UnSubscribeAll(TqvrWSConnection* Connection);
  // A request's channel text as channel names (masks first when UseMatchesMask).
  virtual void SplitChannels(std::string_view Text, std::vector<std::string>& Channels);

protected:
  // UnSubscribeAll, then OnDisconnect.
  void DoEventDisconnect(TqvrWSConnection* Connection, int Code) override;

private:
  struct TSubscriptionRecord {
    TqvrWSConnectionPtr Connection;
    std::string Channel;
  };
  struct TSubscriptionList {
    TqvrCriticalSection Lock;
    std::deque<TSubscriptionRecord> Records;
    bool Draining = false;
  };

  void Notify(bool Subscribe, TqvrWSConnection* Connection, std::string Channel);
  void DrainSubscriptions(bool Subscribe);

  TqvrQueueListChannels FSubscriptions;
  bool FUseMatchesMask = false;
  TSubscriptionList FNotifySubscription;
  TSubscriptionList FNotifyUnSubscription;
  // Cleared by the destructor; posted drains check it before touching the component.
  std::shared_ptr<std::atomic<bool>> FSubscriptionsAlive = std::make_shared<std::atomic<bool>>(true);
};
