// Delivery levels: unacknowledged texts and their re-send timer, and level 2
// messages from clients held until their release.
#include <algorithm>

#include "protocols/message/protocol_qvr_server.h"
#include "server/component_server.h"

namespace {

// Levels 1 and 2 keep outgoing texts for resending. Level 0 keeps none.
bool Recorded(TwsQoS Level) { return Level == TwsQoS::qosLevel1 || Level == TwsQoS::qosLevel2; }

}  // namespace

// --- outgoing ----------------------------------------------------------------------------------

void TqvrWSProtocol_qvr_Server::DoQoSAdd(const std::string& aGuid, const std::string& aId, const std::string& aText) {
  // A text without an id can never be acknowledged, so it is not kept.
  if (aId.empty() || !Recorded(QoS.Level)) return;
  TqvrWSQoSItem Item;
  Item.Guid = aGuid;
  Item.Date = platform::Now();
  // Sent uses the steady clock, which is what DoQoSResend measures ages against.
  Item.Sent = std::chrono::steady_clock::now();
  Item.ID = aId;
  Item.Text = aText;
  // Locks(2) guards FQoSList. Locks(1) guards the held level 2 list, and Locks(0) guards the
  // transactions.
  TqvrLockGuard Guard(Locks(2));
  FQoSList.push_back(std::move(Item));
}

void TqvrWSProtocol_qvr_Server::BroadcastWithQoS(TqvrWSMessage* Message, const std::string& aChannel,
                                                 const std::string& Exclude, const std::string& Include) {
  if (!Message) return;
  const std::string Id = Message->id();
  // The text is written once, so every target gets the same text plus its own record under its
  // guid with the same id.
  const std::string Text = Message->Write();
  std::vector<TqvrWSConnectionPtr> Targets;
  GetTargets(aChannel, Exclude, Include, Targets);
  for (const TqvrWSConnectionPtr& Target : Targets) {
    if (Target->Disconnected()) continue;
    try {
      // WriteToConnection is called directly, not through SendTo, so a failure is caught here and
      // the loop goes on to the next target.
      WriteToConnection(Target.get(), Text);
      // Recorded only when the write did not throw.
      DoQoSAdd(Target->Guid(), Id, Text);
    } catch (const std::exception& E) {
      // Closes this target only.
      ConnectionErrorPath(Target.get(), E.what());
    }
  }
}

void TqvrWSProtocol_qvr_Server::DoAcknowledgmentReceived(const std::string& aGuid, const std::string& aId) {
  if (QoS.Level == TwsQoS::qosLevel0) return;
  TqvrLockGuard Guard(Locks(2));
  // Removes only the record for that connection and id. For example, a broadcast with id "7" to
  // guids A and B leaves two records; an acknowledgment from A removes only (A, "7").
  FQoSList.erase(std::remove_if(FQoSList.begin(), FQoSList.end(),
                                [&](const TqvrWSQoSItem& Item) { return Item.Guid == aGuid && Item.ID == aId; }),
                 FQoSList.end());
}

void TqvrWSProtocol_qvr_Server::DoQoSRemoveConnection(const std::string& aGuid) {
  if (!Recorded(QoS.Level)) return;
  TqvrLockGuard Guard(Locks(2));
  FQoSList.erase(std::remove_if(FQoSList.begin(), FQoSList.end(),
                                [&](const TqvrWSQoSItem& Item) { return Item.Guid == aGuid; }),
                 FQoSList.end());
}

void TqvrWSProtocol_qvr_Server::DoQoSResend() {
  std::vector<TqvrWSQoSItem> Items;
  {
    TqvrLockGuard Guard(Locks(2));
    // Copied so that sending happens without holding Locks(2). An acknowledgment arriving during
    // the loop can still remove the record, in which case this pass may send the text once more.
    Items = FQoSList;
  }
  const auto Now = std::chrono::steady_clock::now();
  for (const TqvrWSQoSItem& Item : Items) {
    // Whole seconds, truncated; the sending time is not renewed, so the text
    // goes again on every pass until it is acknowledged or its connection closes.
    const auto Age = std::chrono::duration_cast<std::chrono::seconds>(Now - Item.Sent).count();
    // For example, with Timeout 5, a text sent 5.9 s ago has Age 5 and waits, while one sent 6.2 s
    // ago has Age 6 and goes out. It is sent by guid through the base class's WriteData, not this
    // class's override, which would wrap it in another message.
    if (Age > QoS.Timeout) TqvrWSProtocol_Server_Base::WriteData(Item.Guid, Item.Text);
  }
}

void TqvrWSProtocol_qvr_Server::DoStartQoS() {
  // The timer is created once and reused by a later start; only its settings are renewed.
  if (!FQoSTimer) {
    FQoSTimer = std::make_unique<TqvrTimer>();
    FQoSTimer->DebugName = "QoS Timer";
    FQoSTimer->OnTimer = [this](TqvrTimer* Sender) { OnQoSTimer(Sender); };
    FQoSTimer->OnException = [this](TqvrTimer* Sender, const std::exception& E) { OnQoSTimerException(Sender, E); };
  }
  // Events go to the owning server's notifier when there is one.
  FQoSTimer->NotifyEvents = Server() ? Server()->NotifyEvents() : NotifyEvents();
  // QoS.Interval is in seconds, so 3 gives 3000 ms. A value of 0 or less leaves the timer disabled
  // and nothing is resent.
  const int Interval = QoS.Interval * 1000;
  FQoSTimer->SetInterval(Interval);
  if (Interval > 0) FQoSTimer->SetEnabled(true);
}

// Destroying the timer stops it; the next DoStartQoS creates a new one.
void TqvrWSProtocol_qvr_Server::DoStopQoS() { FQoSTimer.reset(); }

void TqvrWSProtocol_qvr_Server::OnQoSTimer(TqvrTimer*) { DoQoSResend(); }

void TqvrWSProtocol_qvr_Server::OnQoSTimerException(TqvrTimer*, const std::exception& E) {
  // The original exception object is not kept; a runtime_error carrying the same text is passed
  // on.
  DoNotifyException(nullptr, E.what(), std::make_exception_ptr(std::runtime_error(E.what())));
}

std::size_t TqvrWSProtocol_qvr_Server::QoSItemCount() {
  TqvrLockGuard Guard(Locks(2));
  return FQoSList.size();
}

// --- incoming level 2 ------------------------------------------------------------------------------

void TqvrWSProtocol_qvr_Server::DoQoSLevel2Receive(TqvrWSConnection* Connection, const std::string& aId,
                                                   const std::string& aText) {
  if (!Connection) return;
  // Held per connection: another client's message under the same id is not touched.
  // A closing connection's message would never be released.
  if (!Connection->Disconnected()) {
    TqvrWSQoSLevel2 Replaced;
    TqvrLockGuard Guard(Locks(1));
    // At most one message is held per connection and id. A repeated receive replaces the held text
    // with the newer one.
    auto It = std::find_if(FQoSLevel2List.begin(), FQoSLevel2List.end(), [&](const TqvrWSQoSLevel2& Item) {
      return Item.Connection.get() == Connection && Item.ID == aId;
    });
    if (It != FQoSLevel2List.end()) {
      // Replaced keeps the old entry alive until after the lock is released.
      Replaced = std::move(*It);
      FQoSLevel2List.erase(It);
    }
    FQoSLevel2List.push_back({aId, Connection->shared_from_this(), aText});
  }
  // The PubRec receipt goes out even when a disconnecting connection's message was not held.
  TqvrWSMessage Receipt;
  Receipt.DoEnterWrite(true);
  Receipt.SetMethod(std::string(qvr_method::PubRec));
  Receipt.SetResult(std::string(qvr_method::PubRec));
  Receipt.SetId(aId);
  SendTo(Connection, Receipt.Write());
}

void TqvrWSProtocol_qvr_Server::DoQoSLevel2Release(TqvrWSConnection* Connection, const std::string& aId) {
  if (!Connection) return;
  TqvrWSQoSLevel2 Held;
  bool Found = false;
  {
    TqvrLockGuard Guard(Locks(1));
    auto It = std::find_if(FQoSLevel2List.begin(), FQoSLevel2List.end(), [&](const TqvrWSQoSLevel2& Item) {
      return Item.Connection.get() == Connection && Item.ID == aId;
    });
    if (It != FQoSLevel2List.end()) {
      Held = std::move(*It);
      FQoSLevel2List.erase(It);
      Found = true;
    }
  }
  // A held message is passed to DoReceiveMessage, which acknowledges and processes it. A release
  // for an id that is not held, already released or never received, gets only an acknowledgment,
  // so a repeated release delivers nothing twice.
  if (Found)
    DoReceiveMessage(Held.Connection.get(), Held.Text);
  else
    DoAcknowledgment(Connection, aId);
}

std::size_t TqvrWSProtocol_qvr_Server::HeldLevel2Count() {
  TqvrLockGuard Guard(Locks(1));
  return FQoSLevel2List.size();
}
