#pragma once
// Settings and list records of the message protocol server: delivery-level
// options, call authentication, pending calls, unacknowledged and held level 2
// messages, retained messages and transactions.
#include <chrono>
#include <cstddef>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "platform/date_time.h"
#include "protocols/message/message.h"
#include "protocols/message/message_levels.h"
#include "server/component_base.h"
#include "server/connection.h"
#include "server/sync/critical_section.h"

// The server's outgoing delivery level and its re-send timer. Plain values:
// assigning copies all three.
struct TqvrWSQoS_Options {
  TwsQoS Level = TwsQoS::qosLevel0;  // written as "qos" in session texts and call answers
  int Interval = 60;                 // seconds between re-send passes
  int Timeout = 300;                 // seconds after which an unacknowledged text is sent again
};

// Which calls need no authentication handler: "method", or "method=user" for one user.
struct TqvrWSAuthentication_Methods {
  bool Enabled = false;
  std::vector<std::string> Methods;  // compared without regard to letter case
};

// A call waiting for the application's answer.
struct TqvrWSMethodId {
  TqvrWSConnectionPtr Connection;
  std::string Id;
};

// The per-connection message object, kept in the connection's protocol data.
struct TqvrQueueItemProtocolMessage {
  std::unique_ptr<TqvrWSMessage> WSMessage;
};

// A text sent at a delivery level above 0 and not yet acknowledged.
struct TqvrWSQoSItem {
  std::string Guid;                                 // the receiving connection
  platform::TDateTime Date = 0;                     // local time of sending
  std::chrono::steady_clock::time_point Sent;       // for its age: immune to clock changes
  std::string ID;
  std::string Text;                                 // exactly as sent
};

// A level 2 message from a client, held until its release.
struct TqvrWSQoSLevel2 {
  std::string ID;
  TqvrWSConnectionPtr Connection;
  std::string Text;
};

// The retained texts of one channel (ID: the plain channel name; "" is a channel too).
struct TqvrWSQueuedMessage {
  std::string ID;
  TqvrCriticalSection Lock;
  std::deque<std::string> Queue;
};

// One held record of a transaction.
struct TqvrWSTransactionRecord {
  TqvrWSConnectionPtr Connection;
  std::string Text;
};

// Messages of one connection for one channel, held until commit or rollback.
// ID: the connection's Guid + "_" + channel name.
struct TqvrWSTransaction {
  bool Active = true;
  std::string ID;
  TqvrCriticalSection Lock;
  std::deque<TqvrWSTransactionRecord> Queue;
};
