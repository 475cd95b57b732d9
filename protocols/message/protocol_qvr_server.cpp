// Construction, the per-connection message object, connect and disconnect
// handling, the receiving pipeline and the dispatch on a message's method.
#include "protocols/message/protocol_qvr_server.h"

#include <algorithm>

#include "platform/guid.h"
#include "server/http_files.h"

// FWSMessageId is a fresh guid for each server instance. It keys each connection's message object
// in the protocol data.
TqvrWSProtocol_qvr_Server::TqvrWSProtocol_qvr_Server() : FWSMessageId(platform::NewGuid()) {
  SetProtocol(std::string(BaseProtocolName));
}

TqvrWSProtocol_qvr_Server::~TqvrWSProtocol_qvr_Server() {
  CloseGate();
  DoStopQoS();
}

void TqvrWSProtocol_qvr_Server::Loaded() {
  TqvrWSProtocol_Subscription_Server_Base::Loaded();
  // The resend timer runs only at levels 1 and 2, and is started from Loaded.
  if (QoS.Level != TwsQoS::qosLevel0) DoStartQoS();
}

// --- per-connection message ---------------------------------------------------------

TqvrWSMessage* TqvrWSProtocol_qvr_Server::GetWSMessageByConnection(TqvrWSConnection* Connection) {
  if (!Connection) return nullptr;
  // One message object per connection, created on first use and reused for every text.
  // ReadReceived clears it, so its fields must be copied out before the next read.
  auto Item = std::static_pointer_cast<TqvrQueueItemProtocolMessage>(GetProtocolData(Connection, FWSMessageId));
  if (!Item) {
    Item = std::make_shared<TqvrQueueItemProtocolMessage>();
    Item->WSMessage = std::make_unique<TqvrWSMessage>();
    SetProtocolData(Connection, FWSMessageId, Item);
  }
  return Item->WSMessage.get();
}

bool TqvrWSProtocol_qvr_Server::ReadReceived(TqvrWSConnection* Connection, TqvrWSMessage& Message,
                                             const std::string& Text) {
  // Each text is read on its own: fields of an earlier text ("qos", "queue",
  // "channel") must not pass into one that does not carry them.
  Message.Clear(true);
  try {
    // ReadReceived returns true only when the text parsed completely. After a failure the message
    // object stays cleared.
    Message.Read(Text);
    return true;
  } catch (const std::exception& E) {
    // The connection stays open; its next text is read afresh.
    DoEventError(Connection, E.what());
    return false;
  }
}

bool TqvrWSProtocol_qvr_Server::SendTo(TqvrWSConnection* Connection, const std::string& Text) {
  // A null, disabled or disconnected connection gets nothing, and the result is false.
  if (!Connection || !Connection->Enabled() || Connection->Disconnected()) return false;
  try {
    return WriteToConnection(Connection, Text);
  } catch (const std::exception& E) {
    // A write failure closes this connection through the error path and is not thrown to the
    // caller.
    ConnectionErrorPath(Connection, E.what());
    return false;
  }
}

// --- connect and disconnect -------------------------------------------------------------

void TqvrWSProtocol_qvr_Server::DoConnectSession(TqvrWSConnection* Connection) {
  DoSession(Connection);
  // After the session text, the retained texts stored under the empty channel name are replayed.
  DoSendQueuedMessages("", Connection);
}

void TqvrWSProtocol_qvr_Server::DoEventConnect(TqvrWSConnection* Connection) {
  // The session text goes out before the base class handles the connect.
  DoConnectSession(Connection);
  TqvrWSProtocol_Subscription_Server_Base::DoEventConnect(Connection);
}

void TqvrWSProtocol_qvr_Server::DoEventDisconnect(TqvrWSConnection* Connection, int Code) {
  // What the connection left behind goes whatever the application's handler does.
  try {
    TqvrWSProtocol_Subscription_Server_Base::DoEventDisconnect(Connection, Code);
  } catch (...) {
    DropConnectionState(Connection);
    // Rethrown after the cleanup, so the handler's exception still reaches the caller.
    throw;
  }
  DropConnectionState(Connection);
}

void TqvrWSProtocol_qvr_Server::DropConnectionState(TqvrWSConnection* Connection) {
  if (!Connection) return;
  const std::string ConnectionGuid = Connection->Guid();
  // Pending resends for this connection go first; they could no longer be delivered.
  DoQoSRemoveConnection(ConnectionGuid);
  // Released outside the locks: the last reference to a connection may go here.
  std::vector<TqvrWSMethodId> Calls;
  {
    TqvrLockGuard Guard(FMethodsLock);
    // Calls from this connection are removed. A later RPCResult or RPCError for their ids finds
    // nothing and is ignored.
    for (auto It = FMethodsId.begin(); It != FMethodsId.end();) {
      if (It->second.Connection.get() == Connection) {
        Calls.push_back(std::move(It->second));
        It = FMethodsId.erase(It);
      } else {
        ++It;
      }
    }
  }
  std::vector<TqvrWSQoSLevel2> Held;
  {
    TqvrLockGuard Guard(Locks(1));
    // stable_partition moves this connection's held level 2 messages to the end and keeps the
    // others in order. The moved ones are dropped without being released.
    auto Kept = std::stable_partition(FQoSLevel2List.begin(), FQoSLevel2List.end(),
                                      [&](const TqvrWSQoSLevel2& Item) { return Item.Connection.get() != Connection; });
    std::move(Kept, FQoSLevel2List.end(), std::back_inserter(Held));
    FQoSLevel2List.erase(Kept, FQoSLevel2List.end());
  }
  std::vector<std::shared_ptr<TqvrWSTransaction>> Transactions;
  {
    // Transaction keys are "<guid>_<channel>". The prefix with the underscore matches every
    // channel of this connection but not a longer guid: for guid "abc", key "abc_news" matches and
    // "abcd_news" does not.
    const std::string Prefix = ConnectionGuid + "_";
    TqvrLockGuard Guard(Locks(0));
    auto Kept = std::stable_partition(FTransactions.begin(), FTransactions.end(), [&](const auto& Item) {
      return Item->ID.compare(0, Prefix.size(), Prefix) != 0;
    });
    std::move(Kept, FTransactions.end(), std::back_inserter(Transactions));
    FTransactions.erase(Kept, FTransactions.end());
    // The removed transactions are marked inactive while Locks(0) is still held.
    for (const auto& Transaction : Transactions) Transaction->Active = false;
  }
  UnSubscribeAll(Connection);
  // Clearing the protocol data frees the connection's message object. A later
  // GetWSMessageByConnection would create a new one.
  SetProtocolData(Connection, FWSMessageId, nullptr);
}

// --- receiving ------------------------------------------------------------------------------

void TqvrWSProtocol_qvr_Server::DoEventMessage(TqvrWSConnection* Connection, const std::string& Text) {
  // When the raw handler returns true, it has consumed the text.
  if (DoRawMessage(Connection, Text)) return;
  TqvrWSMessage* Message = GetWSMessageByConnection(Connection);
  if (!Message || !ReadReceived(Connection, *Message, Text)) return;
  // Only texts at level 2 that carry an id take the held path. Anything else, for example a
  // "qosLevel1" text, goes straight to DoReceiveMessage.
  if (Message->QoS() != ToString(TwsQoS::qosLevel2) || Message->id().empty()) {
    DoReceiveMessage(Connection, Text);
    return;
  }
  const std::string Id = Message->id();
  const std::string Method = Message->method();
  // On the level 2 path, a PubRel releases the held text, an acknowledgment clears a resend
  // record, and any other method is held and answered with PubRec.
  if (Method == qvr_method::PubRel)
    DoQoSLevel2Release(Connection, Id);
  else if (Method == qvr_method::Acknowledgment)
    DoAcknowledgmentReceived(Connection->Guid(), Id);
  else
    DoQoSLevel2Receive(Connection, Id, Text);
}

void TqvrWSProtocol_qvr_Server::DoReceiveMessage(TqvrWSConnection* Connection, const std::string& aText) {
  // Parsed again from aText, because a released level 2 text reaches this method without having
  // been the last text read.
  TqvrWSMessage* Message = GetWSMessageByConnection(Connection);
  if (!Message || !ReadReceived(Connection, *Message, aText)) return;
  const std::string Id = Message->id();
  const std::string Method = Message->method();
  // The acknowledgment goes out before anything else happens to the message.
  if (!Id.empty() && Method != qvr_method::Acknowledgment) DoAcknowledgment(Connection, Id);
  // Transactions are keyed by connection and channel, so one client's transaction on one channel
  // does not capture its other channels.
  const std::string Key = Connection->Guid() + "_" + Message->Channel();
  // Commit and rollback texts are still passed to DoProcessMessage after their handler runs.
  if (Method == qvr_method::Commit) {
    DoCommit(Connection, Key);
  } else if (Method == qvr_method::Rollback) {
    DoRollback(Connection, Key);
  } else if (IsTransactionActive(Key)) {
    AddToTransaction(Key, Connection, aText);
    return;
  }
  DoProcessMessage(Connection, aText);
}

void TqvrWSProtocol_qvr_Server::DoProcessMessage(TqvrWSConnection* Connection, const std::string& aText) {
  TqvrWSMessage* Message = GetWSMessageByConnection(Connection);
  // Parsed afresh, so the method works on whatever text it is given rather than on the last one
  // read.
  if (!Message || !ReadReceived(Connection, *Message, aText)) return;
  const std::string Id = Message->id();
  const std::string Payload = Message->Text();
  const std::string Channel = Message->Channel();
  const std::string Method = Message->method();
  if (Method == qvr_method::Message) {
    // The component's own message event, held while QueueMessages is set.
    TqvrWSProtocol_Subscription_Server_Base::DoEventMessage(Connection, Payload);
  } else if (Method == qvr_method::Transaction) {
    // A closing connection's transaction would never be committed.
    if (!Connection->Disconnected()) DoStartTransaction(Connection->Guid() + "_" + Channel);
  } else if (Method == qvr_method::Session) {
    DoSession(Connection);
  } else if (Method == qvr_method::Acknowledgment) {
    DoAcknowledgmentReceived(Connection->Guid(), Id);
    DoEventAcknowledgment(Connection, Id);
  } else if (Method == qvr_method::Publish) {
    // Exact level names only: "QueueLevel1" retains nothing.
    const TwsQueue Queue = QueueFromString(Message->Queue()).value_or(TwsQueue::queueLevel0);
    std::string Text = Payload;
    bool Accept = true;
    DoBeforePublish(Connection, Channel, Text, Accept);
    if (!Accept) return;
    // The accepted, possibly rewritten, text is republished with no exclusion, so the publisher
    // also receives it if it is subscribed.
    Publish(Text, Channel, "", "", Queue);
  } else if (Method == qvr_method::Broadcast) {
    // The client's parsed message is rebroadcast as it is, with only its result changed.
    Message->SetResult(std::string(qvr_method::Broadcast));
    DoBroadcast(Message, Channel, "", "");
  } else if (Method == qvr_method::Protocol) {
    // The reply is the bare protocol string, not a message.
    SendTo(Connection, Connection->Protocol);
  } else if (Method == qvr_method::Subscribe) {
    DoSubscribeRequest(Connection, *Message);
  } else if (Method == qvr_method::UnsubscribeAll) {
    UnSubscribeAll(Connection);
  } else if (Method == qvr_method::Unsubscribe) {
    DoUnSubscribeRequest(Connection, *Message);
  } else if (!Id.empty()) {
    DoCall(Connection, Id, Method, Message->params());
  } else {
    DoNotification(Connection, Method, Message->params());
  }
}

// --- subscriptions ----------------------------------------------------------------------------

void TqvrWSProtocol_qvr_Server::DoSubscribeRequest(TqvrWSConnection* Connection, TqvrWSMessage& Message) {
  const std::string Method = Message.method();
  const std::string Params = Message.params();
  std::vector<std::string> Names;
  SplitChannels(Message.Channel(), Names);
  for (const std::string& Name : Names) {
    // Every write empties the message: only the first reply keeps "qos" and "id".
    Message.SetMethod(Method);
    Message.SetParams(Params);
    Message.SetChannel(Name);
    bool Accept = true;
    // A refused name is skipped entirely, including its retained texts.
    DoBeforeSubscription(Connection, Name, Accept);
    if (!Accept) continue;
    const std::string Key = ChannelKey(Name);
    Connection->DoSubscribe(Key);
    // A subscribe reply is sent only when the subscription took effect. Retained texts are
    // replayed for every accepted name either way.
    if (Connection->Subscribed(Key)) {
      Connection->LastSubscription = Name;
      DoNotifySubscription(Connection);
      Message.SetResult(std::string(qvr_method::Subscribe));
      SendTo(Connection, Message.Write());
    }
    DoSendQueuedMessages(Name, Connection);
  }
}

void TqvrWSProtocol_qvr_Server::DoUnSubscribeRequest(TqvrWSConnection* Connection, TqvrWSMessage& Message) {
  const std::string Method = Message.method();
  const std::string Params = Message.params();
  std::vector<std::string> Names;
  SplitChannels(Message.Channel(), Names);
  for (const std::string& Name : Names) {
    Message.SetMethod(Method);
    Message.SetParams(Params);
    Message.SetChannel(Name);
    const std::string Key = ChannelKey(Name);
    Connection->DoUnSubscribe(Key);
    // The reply goes out whenever the connection is not subscribed afterwards, including when it
    // never was.
    if (!Connection->Subscribed(Key)) {
      Connection->LastUnSubscription = Name;
      DoNotifyUnSubscription(Connection);
      Message.SetResult(std::string(qvr_method::Unsubscribe));
      SendTo(Connection, Message.Write());
    }
  }
}

// --- sending -------------------------------------------------------------------------------------

void TqvrWSProtocol_qvr_Server::Broadcast(std::string_view aMessage, std::string_view aChannel,
                                          std::string_view Exclude, std::string_view Include) {
  TqvrWSMessage Message;
  Message.DoEnterWrite(true);
  // The text carries no id, so at levels 1 and 2 BroadcastWithQoS records nothing for it.
  Message.SetMethod(std::string(qvr_method::Message));
  Message.SetResult(std::string(qvr_method::Message));
  Message.SetText(std::string(aMessage));
  Message.SetChannel(std::string(aChannel));
  DoBroadcast(&Message, std::string(aChannel), std::string(Exclude), std::string(Include));
}

void TqvrWSProtocol_qvr_Server::Broadcast(TqvrWSBinary aStream, std::string_view aChannel, std::string_view Exclude,
                                          std::string_view Include, int aSize, TwsStreaming aStreaming) {
  // Streams always go through the base class, whatever the QoS level, so they are never recorded
  // or resent.
  DoBroadcastStream(aStream, std::string(aChannel), std::string(Exclude), std::string(Include), aSize, aStreaming);
}

bool TqvrWSProtocol_qvr_Server::WriteData(std::string_view aGuid, std::string_view aMessage) {
  TqvrWSMessage Message;
  Message.DoEnterWrite(true);
  Message.SetMethod(std::string(qvr_method::Message));
  Message.SetText(std::string(aMessage));
  Message.SetGuid(std::string(aGuid));
  // The text is wrapped in a Message addressed by guid before the base class sends it to that
  // connection.
  return TqvrWSProtocol_Server_Base::WriteData(aGuid, Message.Write());
}

void TqvrWSProtocol_qvr_Server::DoBroadcast(TqvrWSMessage* Message, const std::string& aChannel,
                                            const std::string& Exclude, const std::string& Include) {
  if (!Message) return;
  // An empty channel stays empty instead of going through ChannelKey.
  const std::string Key = aChannel.empty() ? std::string() : ChannelKey(aChannel);
  // At levels 1 and 2, each target is written separately so that each gets its own resend record.
  // At level 0 the base class broadcasts the written text.
  if (QoS.Level != TwsQoS::qosLevel0) {
    BroadcastWithQoS(Message, Key, Exclude, Include);
    return;
  }
  TqvrWSProtocol_Server_Base::Broadcast(Message->Write(), Key, Exclude, Include);
}

void TqvrWSProtocol_qvr_Server::DoBroadcastStream(TqvrWSBinary aStream, const std::string& aChannel,
                                                  const std::string& Exclude, const std::string& Include, int aSize,
                                                  TwsStreaming aStreaming) {
  const std::string Key = aChannel.empty() ? std::string() : ChannelKey(aChannel);
  TqvrWSProtocol_Server_Base::Broadcast(aStream, Key, Exclude, Include, aSize, aStreaming);
}
