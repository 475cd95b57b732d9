#pragma once
// The dataset message object: writes the current record of a table, the
// synchronisation brackets and the field definitions as JSON-RPC texts, decodes
// the records that clients send, and tracks which fields an edit changed.
//
// Main thread only, like the table. Prepare it for each text like any message
// (DoEnterWrite(true), set method and Channel, Write).
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/field_value.h"
#include "platform/memory_table.h"
#include "protocols/dataset/message_dataset_settings.h"
#include "protocols/message/message.h"

class TqvrWSConnection;

// The dataset protocol's method and channel names.
namespace qvr_dataset {
inline constexpr std::string_view Record = "qvr@dataset";
inline constexpr std::string_view ReqRecords = "qvr@dataset@req@records";
inline constexpr std::string_view RecordsStart = "qvr@dataset@req@records@start";
inline constexpr std::string_view RecordsEnd = "qvr@dataset@req@records@end";
inline constexpr std::string_view ReqMetadata = "qvr@dataset@req@metadata";
inline constexpr std::string_view Metadata = "qvr@metadata";
inline constexpr std::string_view ChannelUpdate = "qvr@dataset@update";
inline constexpr std::string_view ChannelDelete = "qvr@dataset@delete";
inline constexpr std::string_view ChannelNew = "qvr@dataset@new";
}  // namespace qvr_dataset

using TqvrWSBeforeRecordEvent =
    std::function<void(TqvrWSConnection* Connection, platform::TMemoryTable* Dataset, TqvrJSON* JSON, bool& Handled)>;
using TqvrWSAfterRecordEvent = std::function<void(TqvrWSConnection* Connection, platform::TMemoryTable* Dataset)>;
using TqvrWSMetaDataEvent = std::function<void(TqvrWSConnection* Connection, TqvrJSON* JSON)>;
using TqvrWSBeforeDatasetUpdateEvent = std::function<void(TqvrWSConnection* Connection, TqvrJSON* JSON, bool& Handled)>;
using TqvrWSSynchronizeEvent = std::function<void(TqvrWSConnection* Connection, TqvrJSON* JSON)>;

class TqvrWSMessageDataset : public TqvrWSMessage {
public:
  TqvrWSMessageDataset();
  ~TqvrWSMessageDataset() override;

  // The table whose current record is written and changed. Replacing it drops
  // the key and delta lists and, when UpdateMode is upWhereChanged at that
  // moment, hooks delta tracking on the new table (saving and chaining the
  // handlers found there). Hooks left on an earlier table only chain on.
  platform::TMemoryTable* DataSet() const { return FDataSet; }
  virtual void SetDataSet(platform::TMemoryTable* Value);

  TwsDatasetUpdateMode UpdateMode() const { return FUpdateMode; }
  void SetUpdateMode(TwsDatasetUpdateMode Value) { FUpdateMode = Value; }
  // Escape brackets in text values (and unescape them in received texts).
  bool AutoEscapeText() const { return FAutoEscapeText; }
  void SetAutoEscapeText(bool Value) { FAutoEscapeText = Value; }
  // EncodeBase64 (inherited, false here): send text values in Base64.

  TqvrWSDatasetFormatSettings& FormatSettings() { return FFormatSettings; }
  const TqvrWSDatasetFormatSettings& FormatSettings() const { return FFormatSettings; }
  void SetFormatSettings(const TqvrWSDatasetFormatSettings& Value) { FFormatSettings.Assign(Value); }

  // The table's fields holding pfInKey, in field order; built on first use.
  const std::vector<platform::TField*>& KeyFields();
  // Fields changed by the post being announced (upWhereChanged): the key
  // fields first. Filled by the after-post hook for the handlers it chains to,
  // empty otherwise.
  const std::vector<std::string>& DeltaFields() const { return FDeltaFields; }

  // The connection whose message is being read.
  TqvrWSConnection* WSConnection() const { return FWSConnection; }

  // By method: "qvr@dataset" a record (Channel selects update or delete),
  // "qvr@dataset@req@records@start" / "...@end" the synchronisation brackets,
  // "qvr@dataset@req@metadata" the field definitions; anything else is a
  // plain message.
  std::string Write() override;

  // Reads a text from a connection: the envelope, then, with the text still
  // held, DoApplyMessage when a table is attached.
  virtual void Read(TqvrWSConnection* Connection, std::string_view aMessage);
  void Read(std::string_view aMessage) override { Read(nullptr, aMessage); }

  // While reading: the "result" object of the text, its "dataset" object, and
  // whether the text says its texts are in Base64 ("dataset_encode_base64").
  TqvrObjectJSON* ReceivedResult();
  TqvrObjectJSON* ReceivedRecord();
  bool ReceivedBase64();

  // While reading: makes current the record whose key fields equal the
  // "dataset" members of the same names (null for a missing member). False,
  // current record unchanged, when none matches or the table has no key.
  virtual bool DoLocateRecord();
  // While reading, with the table in edit or insert state: assigns the
  // "dataset" members to the fields of the same names, by UpdateMode. A value
  // that does not convert raises platform::EConvertError naming the field and
  // the text; the fields before it stay assigned.
  virtual void DoAssignFieldValues();

  // Record events, raised by the record-level steps.
  TqvrWSBeforeRecordEvent OnBeforeNewRecord;
  TqvrWSBeforeRecordEvent OnBeforeDeleteRecord;
  TqvrWSBeforeRecordEvent OnBeforeUpdateRecord;
  TqvrWSAfterRecordEvent OnAfterDeleteRecord;
  TqvrWSAfterRecordEvent OnAfterNewRecord;
  TqvrWSAfterRecordEvent OnAfterUpdateRecord;
  TqvrWSMetaDataEvent OnMetaData;
  TqvrWSBeforeDatasetUpdateEvent OnBeforeDatasetUpdate;
  TqvrWSSynchronizeEvent OnBeforeSynchronize;
  TqvrWSSynchronizeEvent OnAfterSynchronize;

protected:
  // Applies a received dataset message; the root still holds its text. By
  // method: a record ("qvr@dataset") goes to the step its channel names (new,
  // update, delete; any other channel does nothing); the server's own answers
  // raise the synchronisation and metadata events. OnBeforeDatasetUpdate may
  // take either away first.
  virtual void DoApplyMessage();

  // The record-level steps. A change that fails part-way (a value that does not
  // convert, a post the table refuses) is cancelled before the error passes
  // on: the table is back in browse state with the record as it was, and
  // nothing is announced.
  virtual void DoApplyDelete();
  virtual void DoApplyNew();
  virtual void DoApplyUpdate();
  // Reloads the table with its views' updates suspended (upRefreshAll).
  virtual void DoRefresh();
  // Raises OnBeforeDatasetUpdate with the "result" object; returns Handled.
  virtual bool DoBeforeDatasetUpdate();
  virtual void DoSyncStartReceived();
  virtual void DoSyncEndReceived();
  virtual void DoMetaDataReceived();
  virtual void DoBeforeNewRecord(TqvrJSON* JSON, bool& Handled);
  virtual void DoBeforeUpdateRecord(TqvrJSON* JSON, bool& Handled);
  virtual void DoBeforeDeleteRecord(TqvrJSON* JSON, bool& Handled);
  virtual void DoAfterNewRecord();
  virtual void DoAfterUpdateRecord();
  virtual void DoAfterDeleteRecord();

  virtual void DoWriteRecord();
  virtual void DoWriteSyncStart();
  virtual void DoWriteSyncEnd();
  virtual void DoWriteMetaData();

  // One field's value, as a record message carries it, added to Document.
  void WriteFieldValue(TqvrJSON& Document, platform::TField& Field);

private:
  struct TDeltaHooks;

  void InstallDeltaTracking();
  void DetachDeltaTracking();
  void DeltaBeforeChange(bool Inserting);
  void DeltaAfterPost();
  // Appends (Inserting) or edits the current record, assigns the received
  // values and posts; cancels whatever is pending when any of it fails.
  void ChangeRecord(bool Inserting);

  platform::TMemoryTable* FDataSet = nullptr;
  TwsDatasetUpdateMode FUpdateMode = TwsDatasetUpdateMode::upWhereAll;
  bool FAutoEscapeText = false;
  TqvrWSDatasetFormatSettings FFormatSettings;
  TqvrWSConnection* FWSConnection = nullptr;
  std::vector<platform::TField*> FKeyFields;
  bool FKeyFieldsBuilt = false;
  std::vector<std::string> FDeltaFields;
  std::vector<platform::TValue> FFieldsValue;
  // Shared with the handlers put on the table, which outlive this object when
  // the table does; they only chain on once it is detached.
  std::shared_ptr<TDeltaHooks> FDeltaHooks;
};
