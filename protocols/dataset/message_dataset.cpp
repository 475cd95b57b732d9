/*
 * Turns a table's current record, the synchronisation brackets and its field definitions into JSON
 * texts, reads client texts back, and records which fields an edit or insert changed. Write picks
 * a DoWrite step by method, then hands off to the base message. Delta tracking wraps the table's
 * BeforeInsert, BeforeEdit and AfterPost handlers through a shared hook object: before a change
 * the old values are snapshotted, after the post the differing fields are listed, the chained
 * announcing handler writes only those, and the list is then emptied. The hook object can outlive
 * this message, and detaching only cuts its back pointer.
 */
#include "protocols/dataset/message_dataset.h"

#include <algorithm>

#include "platform/crypto.h"
#include "platform/utf8.h"
#include "protocols/dataset/message_dataset_values.h"

using platform::TField;
using platform::TFieldType;

TqvrWSMessageDataset::TqvrWSMessageDataset() { SetEncodeBase64(false); }

// Clearing the hooks' owner keeps handlers left on the table from calling into this object once it
// is gone.
TqvrWSMessageDataset::~TqvrWSMessageDataset() { DetachDeltaTracking(); }

void TqvrWSMessageDataset::SetDataSet(platform::TMemoryTable* Value) {
  // Setting the same table again returns here, so its handlers are not wrapped a second time.
  if (Value == FDataSet) return;
  DetachDeltaTracking();
  FKeyFields.clear();
  FKeyFieldsBuilt = false;
  FDeltaFields.clear();
  FFieldsValue.clear();
  FDataSet = Value;
  // Tracking is decided only here: changing UpdateMode later neither installs nor removes the
  // hooks.
  if (FDataSet && FUpdateMode == TwsDatasetUpdateMode::upWhereChanged) InstallDeltaTracking();
}

const std::vector<TField*>& TqvrWSMessageDataset::KeyFields() {
  // Built once per table, since SetDataSet clears the flag; with no table nothing is built and the
  // flag stays false, and a table without pfInKey fields gives an empty list.
  if (!FKeyFieldsBuilt && FDataSet) {
    for (const auto& Field : FDataSet->Fields()) {
      if (Field->ProviderFlags.Contains(platform::TProviderFlag::pfInKey)) FKeyFields.push_back(Field.get());
    }
    FKeyFieldsBuilt = true;
  }
  return FKeyFields;
}

// ---------------------------------------------------------------- writing

std::string TqvrWSMessageDataset::Write() {
  if (FDataSet) {
    const std::string_view Method = method();
    if (Method == qvr_dataset::Record) {
      DoWriteRecord();
    } else if (Method == qvr_dataset::RecordsStart) {
      DoWriteSyncStart();
    } else if (Method == qvr_dataset::RecordsEnd) {
      DoWriteSyncEnd();
    } else if (Method == qvr_dataset::ReqMetadata) {
      DoWriteMetaData();
    }
  }
  // Runs for every method, so an unknown method or a missing table sends the plain message as the
  // base class builds it.
  return TqvrWSMessage::Write();
}

void TqvrWSMessageDataset::DoWriteRecord() {
  TqvrJSON& Result = JSONResult();
  Result.Clear();
  const bool Update = Channel() == qvr_dataset::ChannelUpdate;
  Result.AddPair("method", qvr_dataset::Record);
  Result.AddPair("channel", Channel());
  if (Update) Result.AddPair("updatemode", ToString(FUpdateMode));
  Result.AddPair("dataset_name", FDataSet->Name());
  Result.AddPair("dataset_recno", static_cast<std::int32_t>(FDataSet->RecNo()));
  Result.AddPair("dataset_encode_base64", EncodeBase64());
  TqvrJSON& Record = *Result.AddObject("dataset", "")->JSONObject();
  // An empty delta list, as outside a post announcement, means every field is written.
  const bool OnlyChanged =
      FUpdateMode == TwsDatasetUpdateMode::upWhereChanged && Update && !FDeltaFields.empty();
  for (const auto& Field : FDataSet->Fields()) {
    // Linear search per field; the list starts with the key fields, so a partial update still
    // carries the key.
    if (OnlyChanged &&
        std::find(FDeltaFields.begin(), FDeltaFields.end(), Field->FieldName()) == FDeltaFields.end()) {
      continue;
    }
    WriteFieldValue(Record, *Field);
  }
  SetId(std::string());
}

void TqvrWSMessageDataset::WriteFieldValue(TqvrJSON& Document, TField& Field) {
  const std::string& Name = Field.FieldName();
  switch (Field.DataType()) {
    case TFieldType::ftSmallint:
    case TFieldType::ftInteger:
    case TFieldType::ftWord:
    case TFieldType::ftAutoInc:
    case TFieldType::ftLargeint:
      // 64 bits, so that a large integer is neither cut nor refused.
      Document.AddPair(Name, Field.AsLargeInt());
      return;
    case TFieldType::ftBoolean:
      Document.AddPair(Name, Field.AsBoolean());
      return;
    case TFieldType::ftFloat:
    case TFieldType::ftCurrency:
      Document.AddPair(Name, FormatDatasetFloat(Field.AsFloat(), FFormatSettings));
      return;
    case TFieldType::ftDate:
    case TFieldType::ftDateTime:
    case TFieldType::ftTimeStamp:
      // A null date goes out as the text "0", not as an empty string.
      Document.AddPair(Name, Field.IsNull() ? std::string("0") : FormatDatasetDateTime(Field.AsDateTime(), FFormatSettings));
      return;
    case TFieldType::ftBlob:
      // A null blob is an empty string; otherwise its raw bytes in Base64.
      Document.AddPair(Name, Field.IsNull() ? std::string() : platform::Base64Encode(Field.SaveToBytes()));
      return;
    default: {
      std::string Text = Field.AsString();
      // Base64 is taken of the Latin-1 bytes, so characters without a Latin-1 form become "?"
      // first; escaping then runs on the Base64 text when both are on.
      if (EncodeBase64()) Text = platform::Base64Encode(platform::Utf8ToLatin1(Text));
      if (FAutoEscapeText) Text = EscapeDatasetText(Text);
      // A text is always sent as a JSON string: one that begins with a bracket
      // must not be embedded as raw JSON.
      Document.AddPair(Name, Text)->SetQuoted(true);
      return;
    }
  }
}

void TqvrWSMessageDataset::DoWriteSyncStart() {
  TqvrJSON& Result = JSONResult();
  Result.Clear();
  Result.AddPair("method", qvr_dataset::RecordsStart);
  Result.AddPair("dataset_name", FDataSet->Name());
  Result.AddPair("dataset_recordcount", static_cast<std::int32_t>(FDataSet->RecordCount()));
}

void TqvrWSMessageDataset::DoWriteSyncEnd() {
  TqvrJSON& Result = JSONResult();
  Result.Clear();
  Result.AddPair("method", qvr_dataset::RecordsEnd);
  Result.AddPair("dataset_name", FDataSet->Name());
}

void TqvrWSMessageDataset::DoWriteMetaData() {
  TqvrJSON& Result = JSONResult();
  Result.Clear();
  Result.AddPair("method", qvr_dataset::Metadata);
  Result.AddPair("channel", Channel());
  Result.AddPair("dataset_name", FDataSet->Name());
  TqvrJSON& Metadata = *Result.AddObject("metadata", "")->JSONObject();
  int Position = 0;
  for (const auto& Field : FDataSet->Fields()) {
    // Members are named field0, field1 and so on, carrying the field order in their names.
    TqvrJSON& Definition = *Metadata.AddObject("field" + std::to_string(Position++), "")->JSONObject();
    Definition.AddPair("fieldname", Field->FieldName());
    Definition.AddPair("datatype", platform::ToString(Field->DataType()));
    Definition.AddPair("datasize", static_cast<std::int32_t>(Field->DataSize()));
    Definition.AddPair("keyfield", Field->ProviderFlags.Contains(platform::TProviderFlag::pfInKey));
  }
}

// ---------------------------------------------------------------- reading

void TqvrWSMessageDataset::Read(TqvrWSConnection* Connection, std::string_view aMessage) {
  // Set before reading so handlers raised while applying see the connection; it is not cleared
  // afterwards.
  FWSConnection = Connection;
  // DoLeaveRead pairs with DoEnterRead on both the normal and the throwing path, and the exception
  // still propagates.
  try {
    DoEnterRead(aMessage);
    // Reset before the envelope is read, so a channel from the previous text cannot carry over to
    // one that has none.
    SetChannel(std::string());
    ReadEnvelope();
    if (FDataSet) DoApplyMessage();
  } catch (...) {
    DoLeaveRead();
    throw;
  }
  DoLeaveRead();
}

// ---------------------------------------------------------------- delta tracking

struct TqvrWSMessageDataset::TDeltaHooks {
  TqvrWSMessageDataset* Owner = nullptr;  // null once detached
  // The handlers found at install time: the BeforeInsert and BeforeEdit wrappers call theirs
  // first, the AfterPost wrapper calls its own last.
  platform::TDataSetNotifyEvent SavedBeforeInsert;
  platform::TDataSetNotifyEvent SavedBeforeEdit;
  platform::TDataSetNotifyEvent SavedAfterPost;
};

void TqvrWSMessageDataset::InstallDeltaTracking() {
  // Owned jointly by the three wrappers and this object; the wrappers keep it alive as long as the
  // table holds them.
  auto Hooks = std::make_shared<TDeltaHooks>();
  Hooks->Owner = this;
  Hooks->SavedBeforeInsert = FDataSet->BeforeInsert;
  Hooks->SavedBeforeEdit = FDataSet->BeforeEdit;
  Hooks->SavedAfterPost = FDataSet->AfterPost;
  FDataSet->BeforeInsert = [Hooks](platform::TMemoryTable* DataSet) {
    if (Hooks->SavedBeforeInsert) Hooks->SavedBeforeInsert(DataSet);
    if (Hooks->Owner) Hooks->Owner->DeltaBeforeChange(true);
  };
  FDataSet->BeforeEdit = [Hooks](platform::TMemoryTable* DataSet) {
    if (Hooks->SavedBeforeEdit) Hooks->SavedBeforeEdit(DataSet);
    if (Hooks->Owner) Hooks->Owner->DeltaBeforeChange(false);
  };
  // Runs before the handler it found (the dataset server's announcement), so
  // the delta list is complete when the record is written. The list describes
  // that one announcement only: afterwards it is emptied, so that records
  // written later (a synchronisation, a broadcast of the current record) carry
  // every field.
  FDataSet->AfterPost = [Hooks](platform::TMemoryTable* DataSet) {
    if (Hooks->Owner) Hooks->Owner->DeltaAfterPost();
    // A destructor empties the list, so it is cleared even when the saved handler throws.
    struct TEmptyAfterwards {
      TDeltaHooks& Hooks;
      ~TEmptyAfterwards() {
        if (Hooks.Owner) Hooks.Owner->FDeltaFields.clear();
      }
    } EmptyAfterwards{*Hooks};
    if (Hooks->SavedAfterPost) Hooks->SavedAfterPost(DataSet);
  };
  FDeltaHooks = std::move(Hooks);
}

void TqvrWSMessageDataset::DetachDeltaTracking() {
  if (!FDeltaHooks) return;
  // Only the back pointer is cut; the wrappers stay on the table and keep calling the saved
  // handlers.
  FDeltaHooks->Owner = nullptr;
  FDeltaHooks.reset();
}

void TqvrWSMessageDataset::DeltaBeforeChange(bool Inserting) {
  FDeltaFields.clear();
  for (TField* Key : KeyFields()) FDeltaFields.push_back(Key->FieldName());
  // A new record starts from nothing: every value it is posted with counts as
  // changed, so that its announcement describes all of it.
  FFieldsValue.assign(static_cast<std::size_t>(FDataSet->FieldCount()), platform::TValue());
  if (Inserting) return;
  std::size_t Position = 0;
  // On edit, the current values become the baseline that DeltaAfterPost compares against.
  for (const auto& Field : FDataSet->Fields()) FFieldsValue[Position++] = Field->Value();
}

void TqvrWSMessageDataset::DeltaAfterPost() {
  std::size_t Position = 0;
  for (const auto& Field : FDataSet->Fields()) {
    // A field beyond the snapshot compares against null. On insert, a field posted as 5 differs
    // from null and is listed, while one left null is not.
    const platform::TValue Before =
        Position < FFieldsValue.size() ? FFieldsValue[Position] : platform::TValue();
    ++Position;
    if (Field->Value() == Before) continue;
    // Skips names already present, such as the key fields put first by DeltaBeforeChange.
    if (std::find(FDeltaFields.begin(), FDeltaFields.end(), Field->FieldName()) != FDeltaFields.end()) continue;
    FDeltaFields.push_back(Field->FieldName());
  }
}
