// Calls and notifications for the application, their answers, sessions and
// acknowledgments.
#include <algorithm>

#include "protocols/message/protocol_qvr_server.h"

// --- session and acknowledgment ------------------------------------------------------------

void TqvrWSProtocol_qvr_Server::DoSession(TqvrWSConnection* Connection) {
  // A null connection gets nothing sent and nothing recorded.
  if (!Connection) return;
  const std::string ConnectionGuid = Connection->Guid();
  TqvrWSMessage Message;
  Message.DoEnterWrite(true);
  // The connection's guid serves as both the message id and its text, so the client acknowledges
  // the session under its own guid.
  Message.SetId(ConnectionGuid);
  Message.SetText(ConnectionGuid);
  Message.SetMethod(std::string(qvr_method::Session));
  Message.SetResult(std::string(qvr_method::Session));
  // Carries the server's configured level name, for example "qosLevel1".
  Message.SetQoS(std::string(ToString(QoS.Level)));
  const std::string Text = Message.Write();
  SendTo(Connection, Text);
  // Recorded only at levels 1 and 2, since DoQoSAdd returns early otherwise. The record stays, and
  // the QoS timer resends it, until an acknowledgment from this connection with the guid as id
  // removes it.
  DoQoSAdd(ConnectionGuid, ConnectionGuid, Text);
}

void TqvrWSProtocol_qvr_Server::DoAcknowledgment(TqvrWSConnection* Connection, const std::string& aId) {
  TqvrJSON Document;
  Document.AddPair("jsonrpc", "2.0");
  // The acknowledgment is built directly as JSON-RPC 2.0 and is never passed to DoQoSAdd, so it is
  // not resent.
  Document.AddObject("result", "")->JSONObject()->AddPair("method", qvr_method::Acknowledgment);
  Document.AddPair("id", aId);
  SendTo(Connection, Document.Text());
}

void TqvrWSProtocol_qvr_Server::DoEventAcknowledgment(TqvrWSConnection* Connection, const std::string& aId) {
  if (OnAcknowledgment) OnAcknowledgment(Connection, aId);
}

// --- notifications and calls -----------------------------------------------------------------

void TqvrWSProtocol_qvr_Server::DoNotification(TqvrWSConnection* Connection, const std::string& aMethod,
                                               const std::string& aParams) {
  if (OnNotification) OnNotification(Connection, aMethod, aParams);
}

void TqvrWSProtocol_qvr_Server::DoRPC(TqvrWSConnection* Connection, const std::string& aId,
                                      const std::string& aMethod, const std::string& aParams) {
  if (OnRPC) OnRPC(Connection, aId, aMethod, aParams);
}

bool TqvrWSProtocol_qvr_Server::DoRPCAuthentication(TqvrWSConnection* Connection, const std::string& aMethod,
                                                    const std::string& aUser, const std::string& aPassword) {
  bool Authenticated = false;
  // Authenticated starts false, so with no handler every call not listed in
  // RPCAuthentication.Methods is refused.
  if (OnRPCAuthentication) OnRPCAuthentication(Connection, aMethod, aUser, aPassword, Authenticated);
  return Authenticated;
}

void TqvrWSProtocol_qvr_Server::DoGetAuthentication(TqvrWSConnection*, std::string& User, std::string& Password) {
  // Empty credentials make the user-qualified name in CallAllowed end with "=". For example,
  // method "sum" gives "sum=".
  User.clear();
  Password.clear();
}

bool TqvrWSProtocol_qvr_Server::CallAllowed(TqvrWSConnection* Connection, const std::string& aMethod) {
  // With authentication disabled, every method is allowed and no credentials are fetched.
  if (!RPCAuthentication.Enabled) return true;
  std::string User, Password;
  DoGetAuthentication(Connection, User, Password);
  // For example, method "getTime" and user "admin" give "getTime=admin". A list entry of either
  // "getTime" or "getTime=admin", compared without case, allows the call without asking the
  // handler.
  const std::string ForUser = aMethod + "=" + User;
  const auto& Methods = RPCAuthentication.Methods;
  if (std::any_of(Methods.begin(), Methods.end(), [&](const std::string& Item) {
        return SameTextIgnoringCase(Item, aMethod) || SameTextIgnoringCase(Item, ForUser);
      }))
    return true;
  return DoRPCAuthentication(Connection, aMethod, User, Password);
}

void TqvrWSProtocol_qvr_Server::DoCall(TqvrWSConnection* Connection, const std::string& aId,
                                       const std::string& aMethod, const std::string& aParams) {
  // shared_from_this requires the connection to be owned by a shared_ptr. Caller keeps it alive
  // until the answer has been sent.
  TqvrWSConnectionPtr Caller = Connection->shared_from_this();
  // One entry per id; a closing connection's call is not kept, nobody could
  // receive its answer.
  if (!Connection->Disconnected()) {
    TqvrLockGuard Guard(FMethodsLock);
    // try_emplace keeps an existing entry. If another call is already pending under the same id,
    // no entry is stored for this one, and RPCResult for that id answers the first caller.
    FMethodsId.try_emplace(aId, TqvrWSMethodId{Caller, aId});
  }
  // The entry exists before DoRPC runs, so a handler that calls RPCResult from inside OnRPC finds
  // it.
  if (CallAllowed(Connection, aMethod)) {
    DoRPC(Connection, aId, aMethod, aParams);
    return;
  }
  // Refused: answered to this caller alone. A call of another connection
  // pending under the same id keeps waiting for its own answer.
  {
    // Removed is declared before the guard and so is destroyed after the unlock. The connection
    // reference it carries is therefore dropped outside FMethodsLock.
    TqvrWSMethodId Removed;
    TqvrLockGuard Guard(FMethodsLock);
    auto It = FMethodsId.find(aId);
    if (It != FMethodsId.end() && It->second.Connection == Caller) {
      Removed = std::move(It->second);
      FMethodsId.erase(It);
    }
  }
  TqvrWSMessage Answer;
  Answer.DoEnterWrite(true);
  Answer.SetErrorcode(MethodNotFoundCode);
  Answer.SetErrormessage(std::string(MethodNotFoundMessage));
  // The refusal goes to Caller even when no entry was stored for it.
  AnswerCall(Caller, aId, Answer);
}

// --- answers ----------------------------------------------------------------------------------------

void TqvrWSProtocol_qvr_Server::AnswerCall(const TqvrWSConnectionPtr& Connection, const std::string& aId,
                                           TqvrWSMessage& Answer) {
  // AnswerCall is shared by refusals, results and errors. At levels 1 and 2 the written text is
  // recorded under the caller's guid and the call id, and is resent until the client acknowledges
  // that id.
  Answer.SetId(aId);
  Answer.SetQoS(std::string(ToString(QoS.Level)));
  const std::string Text = Answer.Write();
  SendTo(Connection.get(), Text);
  DoQoSAdd(Connection->Guid(), aId, Text);
}

void TqvrWSProtocol_qvr_Server::RPCResult(const std::string& aId, const std::string& aResult) {
  TqvrWSMethodId Call;
  {
    TqvrLockGuard Guard(FMethodsLock);
    auto It = FMethodsId.find(aId);
    // An unknown id is ignored: either it was already answered or it was dropped along with its
    // connection.
    if (It == FMethodsId.end()) return;
    // The entry is moved out and erased under one lock, so only one of RPCResult and RPCError can
    // answer a given id.
    Call = std::move(It->second);
    FMethodsId.erase(It);
  }
  TqvrWSMessage Answer;
  Answer.DoEnterWrite(true);
  Answer.SetResult(aResult);
  AnswerCall(Call.Connection, aId, Answer);
}

void TqvrWSProtocol_qvr_Server::RPCError(const std::string& aId, std::int32_t aCode, const std::string& aMessage,
                                         const std::string& aData) {
  TqvrWSMethodId Call;
  {
    TqvrLockGuard Guard(FMethodsLock);
    auto It = FMethodsId.find(aId);
    // Same rule as RPCResult: an id that was already answered or dropped is ignored.
    if (It == FMethodsId.end()) return;
    Call = std::move(It->second);
    FMethodsId.erase(It);
  }
  TqvrWSMessage Answer;
  Answer.DoEnterWrite(true);
  Answer.SetErrorcode(aCode);
  Answer.SetErrormessage(aMessage);
  Answer.SetErrordata(aData);
  AnswerCall(Call.Connection, aId, Answer);
}

std::size_t TqvrWSProtocol_qvr_Server::PendingCallCount() {
  TqvrLockGuard Guard(FMethodsLock);
  // Counts calls still waiting for RPCResult or RPCError.
  return FMethodsId.size();
}
