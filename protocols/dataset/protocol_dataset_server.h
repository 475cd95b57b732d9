#pragma once
// The dataset protocol server (subprotocol "dataset." + BaseProtocolName): a
// message protocol server bound to one table. It announces every post and
// delete of the table to the subscribers of "qvr@dataset@update" and
// "qvr@dataset@delete", sends a connecting client the field definitions and
// every record, answers requests for both, and applies the records that clients
// send. Everything else is the message protocol's.
//
// Main thread only, like the table: the server must deliver its events there
// (NotifyEvents neAsynchronous or neSynchronous) for connections to be served
// while the table changes.
#include <memory>
#include <string>

#include "platform/memory_table.h"
#include "protocols/dataset/message_dataset.h"
#include "protocols/message/protocol_qvr_server.h"

// "dataset." + BaseProtocolName.
std::string DatasetProtocolName();

class TqvrWSProtocol_dataset_server : public TqvrWSProtocol_qvr_Server {
public:
  TqvrWSProtocol_dataset_server();
  // Forgets the table without touching it (it may be gone already); the hooks
  // left on it only chain on to the handlers they found.
  ~TqvrWSProtocol_dataset_server() override;

  // --- settings -------------------------------------------------------------------
  // Attaching a table saves its after-post, before-delete and after-refresh
  // handlers, puts this component's hooks in their place (each calls the saved
  // one first) and hands the table to the dataset message object. A table
  // replaced or removed keeps the hooks, but they no longer reach this component.
  platform::TMemoryTable* DataSet() const { return FDataSet; }
  void SetDataSet(platform::TMemoryTable* Value);

  // Send the field definitions and every record to each connecting client.
  bool AutoSynchronize() const { return FAutoSynchronize; }
  void SetAutoSynchronize(bool Value) { FAutoSynchronize = Value; }
  // Announce posts (and, under upRefreshAll, refreshes) on "qvr@dataset@update".
  bool NotifyUpdates() const { return FNotifyUpdates; }
  void SetNotifyUpdates(bool Value) { FNotifyUpdates = Value; }
  // Announce deletions on "qvr@dataset@delete".
  bool NotifyDeletes() const { return FNotifyDeletes; }
  void SetNotifyDeletes(bool Value) { FNotifyDeletes = Value; }
  // Apply the records clients send; requests are answered either way.
  bool ApplyUpdates() const { return FApplyUpdates; }
  void SetApplyUpdates(bool Value) { FApplyUpdates = Value; }

  // The next four are taken over by the dataset message object when it is made
  // (at the first attaching of a table); later changes do not reach it.
  TwsDatasetUpdateMode UpdateMode() const { return FUpdateMode; }
  void SetUpdateMode(TwsDatasetUpdateMode Value) { FUpdateMode = Value; }
  bool AutoEscapeText() const { return FAutoEscapeText; }
  void SetAutoEscapeText(bool Value) { FAutoEscapeText = Value; }
  bool EncodeBase64() const { return FEncodeBase64; }
  void SetEncodeBase64(bool Value) { FEncodeBase64 = Value; }
  const TqvrWSDatasetFormatSettings& FormatSettings() const { return FFormatSettings; }
  void SetFormatSettings(const TqvrWSDatasetFormatSettings& Value) { FFormatSettings.Assign(Value); }

  // --- events (raised on the thread that handles the connection's messages) ----------
  TqvrWSBeforeRecordEvent OnBeforeDeleteRecord;
  TqvrWSBeforeRecordEvent OnBeforeNewRecord;
  TqvrWSBeforeRecordEvent OnBeforeUpdateRecord;
  TqvrWSAfterRecordEvent OnAfterDeleteRecord;
  TqvrWSAfterRecordEvent OnAfterNewRecord;
  TqvrWSAfterRecordEvent OnAfterUpdateRecord;
  // Before any record message from a client is acted on; Handled skips it.
  TqvrWSBeforeDatasetUpdateEvent OnBeforeDatasetUpdate;

  // --- operations -------------------------------------------------------------------
  // The table's current record to the subscribers of "qvr@dataset@update",
  // whatever NotifyUpdates says. Nothing without a table.
  void BroadcastRecord();
  // The field definitions to that connection alone, when the table is open.
  void MetaData(TqvrWSConnection* Connection);
  // The synchronisation start, every record in index order and the end, to that
  // connection alone. Moves the table's current record past the last one.
  void Synchronize(TqvrWSConnection* Connection);

  // The dataset message object, made on first use with this component's
  // UpdateMode, AutoEscapeText, EncodeBase64 and FormatSettings, its events
  // routed to this component's.
  TqvrWSMessageDataset& WSMessageDataset();

  // --- overridable operations ------------------------------------------------------
  virtual void DoSyncStart(TqvrWSConnection* Connection);
  virtual void DoSyncEnd(TqvrWSConnection* Connection);
  virtual void DoSynchronize(TqvrWSConnection* Connection);
  virtual void DoMetaData(TqvrWSConnection* Connection);
  // The table's hooks, after the saved handler ran.
  virtual void DoDataSetAfterPost(platform::TMemoryTable* DataSet);
  virtual void DoDataSetBeforeDelete(platform::TMemoryTable* DataSet);
  virtual void DoDataSetAfterRefresh(platform::TMemoryTable* DataSet);
  virtual void DoBeforeNewRecord(TqvrWSConnection* Connection, platform::TMemoryTable* Dataset, TqvrJSON* JSON,
                                 bool& Handled);
  virtual void DoBeforeUpdateRecord(TqvrWSConnection* Connection, platform::TMemoryTable* Dataset, TqvrJSON* JSON,
                                    bool& Handled);
  virtual void DoBeforeDeleteRecord(TqvrWSConnection* Connection, platform::TMemoryTable* Dataset, TqvrJSON* JSON,
                                    bool& Handled);
  virtual void DoAfterNewRecord(TqvrWSConnection* Connection, platform::TMemoryTable* Dataset);
  virtual void DoAfterUpdateRecord(TqvrWSConnection* Connection, platform::TMemoryTable* Dataset);
  virtual void DoAfterDeleteRecord(TqvrWSConnection* Connection, platform::TMemoryTable* Dataset);
  virtual void DoBeforeDatasetUpdate(TqvrWSConnection* Connection, TqvrJSON* JSON, bool& Handled);

  // Remembers the object it returns (WSMessage).
  TqvrWSMessage* GetWSMessageByConnection(TqvrWSConnection* Connection) override;
  // Given the dataset message object, prepares it as a record message on the
  // channel first; any other message passes unchanged.
  void DoBroadcast(TqvrWSMessage* Message, const std::string& aChannel, const std::string& Exclude,
                   const std::string& Include) override;
  // Applies a record a client sent (when ApplyUpdates), answers the two
  // requests, and hands every other message (records included) to the message
  // protocol. An error while applying leaves the handling here.
  void DoProcessMessage(TqvrWSConnection* Connection, const std::string& aText) override;
  // The session steps, then (AutoSynchronize) the field definitions and every record.
  void DoConnectSession(TqvrWSConnection* Connection) override;

protected:
  // The per-connection message object last handed out: the envelope of the text
  // being handled. Valid only while that text is handled.
  TqvrWSMessage* WSMessage() const { return FWSMessage; }
  // Announces the table's current record on the channel.
  void DoNotify(const std::string& aChannel);

private:
  struct THooks;

  void DetachHooks();

  TqvrWSMessage* FWSMessage = nullptr;
  std::unique_ptr<TqvrWSMessageDataset> FWSMessageDataset;
  // What the hooks on the attached table share with this component.
  std::shared_ptr<THooks> FHooks;
  platform::TMemoryTable* FDataSet = nullptr;
  bool FNotifyUpdates = true;
  bool FNotifyDeletes = true;
  bool FApplyUpdates = true;
  bool FAutoEscapeText = false;
  bool FAutoSynchronize = true;
  bool FEncodeBase64 = false;
  TqvrWSDatasetFormatSettings FFormatSettings;
  TwsDatasetUpdateMode FUpdateMode = TwsDatasetUpdateMode::upWhereAll;
};

// The component placed on the main window; adds nothing.
class TqvrWSPServer_Dataset : public TqvrWSProtocol_dataset_server {};
