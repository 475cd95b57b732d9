#pragma once
// A protocol component's own record of subscriptions: per channel name (plain,
// without key prefix, compared exactly) the connections subscribed to it, at
// most one entry per connection. A channel name stays known after its last
// entry is removed, for wildcard matching. Has its own lock; any thread.
#include <cstddef>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "server/component_base.h"
#include "server/connection.h"
#include "server/sync/critical_section.h"

struct TqvrQueueItemChannel {
  std::string Channel;
  std::string Guid;  // of the connection: identifies the entry
  TqvrWSConnectionPtr Connection;
};

class TqvrQueueListChannels {
public:
  // False when the connection already has an entry under that channel.
  bool Add(const std::string& Channel, const TqvrWSConnectionPtr& Connection);
  // False when there was no such entry.
  bool Remove(const std::string& Channel, std::string_view ConnectionGuid);
  // The connections subscribed to a channel, in subscription order.
  std::vector<TqvrWSConnectionPtr> GetConnections(std::string_view Channel);
  // A connection's entries, in the order of the channels, then of subscription.
  std::vector<TqvrQueueItemChannel> GetChannels(std::string_view ConnectionGuid);
  // Every channel name ever used, in the order of first use.
  std::vector<std::string> ChannelNames();
  std::size_t Count();  // entries over all channels

private:
  struct TChannel {
    std::string Name;
    std::vector<TqvrQueueItemChannel> Entries;
  };
  TChannel& Find(const std::string& Channel);

  TqvrCriticalSection FLock;
  std::vector<TChannel> FChannels;
  std::unordered_map<std::string, std::size_t> FIndex;
};
