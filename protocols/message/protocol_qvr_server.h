#pragma once
// The server side of the message protocol (subprotocol BaseProtocolName): reads
// every text of its connections as a JSON-RPC envelope and acts on its method:
// subscriptions, publish and broadcast, direct messages, sessions, calls and
// notifications for the application, delivery levels, retained messages and
// transactions. The dataset protocol server derives from it.
//
// Threads: every handler runs where the server's NotifyEvents puts it (the main
// thread in this system). The lists below have locks of their own, so the
// application may answer calls or publish from any thread.
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "protocols/message/message.h"
#include "protocols/message/message_levels.h"
#include "protocols/message/protocol_qvr_types.h"
#include "protocols/protocol_subscription.h"
#include "server/sync/timer.h"

class TqvrWSProtocol_qvr_Server : public TqvrWSProtocol_Subscription_Server_Base {
public:
  TqvrWSProtocol_qvr_Server();
  // Stops events and the re-send timer first.
  ~TqvrWSProtocol_qvr_Server() override;

  // --- settings -----------------------------------------------------------------
  TqvrWSQoS_Options QoS;
  TqvrWSAuthentication_Methods RPCAuthentication;
  // Most texts queueLevel2 keeps per channel; the oldest goes first. 0: no limit.
  std::size_t QueueLevel2Limit = 10000;

  // --- events -------------------------------------------------------------------
  std::function<void(TqvrWSConnection* Connection, const std::string& Id)> OnAcknowledgment;
  std::function<void(TqvrWSConnection* Connection, const std::string& Method, const std::string& Params)>
      OnNotification;
  // Answer with RPCResult or RPCError, now or later, from any thread.
  std::function<void(TqvrWSConnection* Connection, const std::string& ID, const std::string& Method,
                     const std::string& Params)>
      OnRPC;
  // Authenticated starts False.
  std::function<void(TqvrWSConnection* Connection, const std::string& Method, const std::string& User,
                     const std::string& Password, bool& Authenticated)>
      OnRPCAuthentication;
  // The handler may change aText; Accept starts True.
  std::function<void(TqvrWSConnection* Connection, const std::string& aChannel, std::string& aText, bool& Accept)>
      OnBeforePublish;

  // --- lifecycle ----------------------------------------------------------------
  // Registers with the server, then starts the re-send timer when QoS.Level is above 0.
  void Loaded() override;

  // --- sending ------------------------------------------------------------------
  // A "qvr@message" broadcast to every connection of the protocol, or to the
  // subscribers of aChannel.
  void Broadcast(std::string_view aMessage, std::string_view aChannel = {}, std::string_view Exclude = {},
                 std::string_view Include = {}) override;
  // Binary data, not wrapped, with the channel key.
  void Broadcast(TqvrWSBinary aStream, std::string_view aChannel = {}, std::string_view Exclude = {},
                 std::string_view Include = {}, int aSize = 0,
                 TwsStreaming aStreaming = TwsStreaming::stmNone) override;
  // A direct "qvr@message" to one connection.
  bool WriteData(std::string_view aGuid, std::string_view aMessage) override;
  using TqvrWSProtocol_Server_Base::WriteData;

  // A "qvr@event" to the subscribers of each channel of aChannel (split as a
  // request's channels), retained by aQueue.
  void Publish(const std::string& aMessage, const std::string& aChannel, const std::string& aExclude,
               const std::string& aInclude, TwsQueue aQueue);
  void Publish(const std::string& aMessage, const std::string& aChannel, TwsQueue aQueue);
  // Empties the retained texts of the channel; always True.
  bool ClearQueue(const std::string& aChannel);
  // Answers a pending call; nothing when the id is not pending (answered, or its
  // connection closed).
  void RPCResult(const std::string& aId, const std::string& aResult);
  void RPCError(const std::string& aId, std::int32_t aCode, const std::string& aMessage,
                const std::string& aData = {});

  // --- inspection ------------------------------------------------------------------
  std::size_t PendingCallCount();
  std::size_t QoSItemCount();
  std::size_t HeldLevel2Count();
  std::size_t TransactionCount();
  // The retained texts of a channel, oldest first.
  std::vector<std::string> QueuedTexts(const std::string& aChannel);

  // --- overridable operations ---------------------------------------------------------
  // The connection's own message object, made on first use; none for no connection.
  virtual TqvrWSMessage* GetWSMessageByConnection(TqvrWSConnection* Connection);
  virtual void BroadcastWithQoS(TqvrWSMessage* Message, const std::string& aChannel, const std::string& Exclude,
                                const std::string& Include);
  // Writes the message and sends it on the channel key (or to every connection of
  // the protocol for an empty channel); through BroadcastWithQoS above level 0.
  virtual void DoBroadcast(TqvrWSMessage* Message, const std::string& aChannel, const std::string& Exclude,
                           const std::string& Include);
  virtual void DoBroadcastStream(TqvrWSBinary aStream, const std::string& aChannel, const std::string& Exclude,
                                 const std::string& Include, int aSize, TwsStreaming aStreaming);
  // The first transaction under the key, active or not; none when there is none.
  virtual std::shared_ptr<TqvrWSTransaction> GetTransaction(const std::string& aKey);
  virtual bool IsTransactionActive(const std::string& aKey);
  virtual void DoStartTransaction(const std::string& aKey);
  virtual void DoDeleteTransaction(const std::shared_ptr<TqvrWSTransaction>& Transaction);
  virtual void DoCommit(TqvrWSConnection* Connection, const std::string& aKey);
  virtual void DoRollback(TqvrWSConnection* Connection, const std::string& aKey);
  // The retained entry of a channel, made when missing; lives as long as the component.
  virtual TqvrWSQueuedMessage* GetQueuedMessages(const std::string& aChannel);
  // Replays the retained texts of the channel to that connection alone.
  virtual void DoSendQueuedMessages(const std::string& aChannel, TqvrWSConnection* Connection);
  virtual void DoQoSLevel2Receive(TqvrWSConnection* Connection, const std::string& aId, const std::string& aText);
  // Releases the connection's held level 2 message with that id: the receiving
  // pipeline runs for it; an unknown id is answered with an acknowledgment.
  virtual void DoQoSLevel2Release(TqvrWSConnection* Connection, const std::string& aId);
  // The receiving pipeline: acknowledgment, transactions, then DoProcessMessage.
  virtual void DoReceiveMessage(TqvrWSConnection* Connection, const std::string& aText);
  // Acts on the method of one text.
  virtual void DoProcessMessage(TqvrWSConnection* Connection, const std::string& aText);
  // The session text to the connection.
  virtual void DoSession(TqvrWSConnection* Connection);
  // The connect steps without the event: session text, then the texts retained
  // under the empty channel.
  virtual void DoConnectSession(TqvrWSConnection* Connection);
  virtual void DoAcknowledgment(TqvrWSConnection* Connection, const std::string& aId);
  virtual void DoStartQoS();
  virtual void DoStopQoS();
  virtual void DoQoSResend();
  virtual void DoAcknowledgmentReceived(const std::string& aGuid, const std::string& aId);
  virtual void DoQoSAdd(const std::string& aGuid, const std::string& aId, const std::string& aText);
  virtual void DoQoSRemoveConnection(const std::string& aGuid);
  virtual void OnQoSTimer(TqvrTimer* Sender);
  virtual void OnQoSTimerException(TqvrTimer* Sender, const std::exception& E);
  virtual void DoNotification(TqvrWSConnection* Connection, const std::string& aMethod, const std::string& aParams);
  virtual void DoRPC(TqvrWSConnection* Connection, const std::string& aId, const std::string& aMethod,
                     const std::string& aParams);
  virtual bool DoRPCAuthentication(TqvrWSConnection* Connection, const std::string& aMethod,
                                   const std::string& aUser, const std::string& aPassword);
  virtual void DoBeforePublish(TqvrWSConnection* Connection, const std::string& aChannel, std::string& aText,
                               bool& Accept);
  virtual void DoEventAcknowledgment(TqvrWSConnection* Connection, const std::string& aId);

  // The re-send timer, when it was started.
  TqvrTimer* QoSTimer() const { return FQoSTimer.get(); }

protected:
  // Connect: the session steps, then OnConnect.
  void DoEventConnect(TqvrWSConnection* Connection) override;
  // UnSubscribeAll and OnDisconnect, then the clean-up of what the connection left.
  void DoEventDisconnect(TqvrWSConnection* Connection, int Code) override;
  // Every text message: raw hook, envelope, level 2 handling or the pipeline.
  void DoEventMessage(TqvrWSConnection* Connection, const std::string& Text) override;

  // The user name and password of the connection's authentication; empty here,
  // since the server's authentication feature is not part of this system.
  virtual void DoGetAuthentication(TqvrWSConnection* Connection, std::string& User, std::string& Password);
  // Reads a received text afresh into the message object; a text that fails the
  // envelope check goes to OnError with the connection and gives False.
  bool ReadReceived(TqvrWSConnection* Connection, TqvrWSMessage& Message, const std::string& Text);
  // Writes to a connection that is still open; a write error goes to its error path.
  bool SendTo(TqvrWSConnection* Connection, const std::string& Text);

  const std::string& WSMessageId() const { return FWSMessageId; }

private:
  void DoSubscribeRequest(TqvrWSConnection* Connection, TqvrWSMessage& Message);
  void DoUnSubscribeRequest(TqvrWSConnection* Connection, TqvrWSMessage& Message);
  void DoCall(TqvrWSConnection* Connection, const std::string& aId, const std::string& aMethod,
              const std::string& aParams);
  bool CallAllowed(TqvrWSConnection* Connection, const std::string& aMethod);
  // Builds the answer of a call and sends it to the caller.
  void AnswerCall(const TqvrWSConnectionPtr& Connection, const std::string& aId, TqvrWSMessage& Answer);
  // Drops the pending calls, held level 2 messages and transactions of a closed connection.
  void DropConnectionState(TqvrWSConnection* Connection);
  void AddToTransaction(const std::string& aKey, TqvrWSConnection* Connection, const std::string& aText);

  std::string FWSMessageId;
  TqvrCriticalSection FMethodsLock;
  std::map<std::string, TqvrWSMethodId> FMethodsId;
  std::vector<TqvrWSQoSItem> FQoSList;                              // Locks(2)
  std::vector<TqvrWSQoSLevel2> FQoSLevel2List;                      // Locks(1)
  TqvrCriticalSection FQueuedLock;
  std::vector<std::unique_ptr<TqvrWSQueuedMessage>> FQueuedMessages;
  std::vector<std::shared_ptr<TqvrWSTransaction>> FTransactions;    // Locks(0)
  std::unique_ptr<TqvrTimer> FQoSTimer;
};
