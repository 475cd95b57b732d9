// Acting on a received dataset message: the record-level steps (new, update,
// delete, refresh) with their events, and the events of the server's own
// answers when a client side reads them.
#include "protocols/dataset/message_dataset.h"

using platform::TDataSetState;

namespace {

// The child document of a member that is an object; null otherwise.
TqvrJSON* ObjectOf(TqvrObjectJSON* Node) { return Node ? Node->JSONObject() : nullptr; }

// Suspends the table's views for as long as it lives.
class TControlsDisabled {
public:
  explicit TControlsDisabled(platform::TMemoryTable& Table) : FTable(Table) { FTable.DisableControls(); }
  ~TControlsDisabled() { FTable.EnableControls(); }
  TControlsDisabled(const TControlsDisabled&) = delete;
  TControlsDisabled& operator=(const TControlsDisabled&) = delete;

private:
  platform::TMemoryTable& FTable;
};

}  // namespace

void TqvrWSMessageDataset::DoApplyMessage() {
  // The envelope reading took "method" and "channel" from "result" when it is there.
  const std::string Method = method();
  if (Method == qvr_dataset::Record) {
    if (DoBeforeDatasetUpdate()) return;
    // Copied: a post announces itself through this same object, which empties it.
    const std::string Kind = Channel();
    if (Kind == qvr_dataset::ChannelNew)
      DoApplyNew();
    else if (Kind == qvr_dataset::ChannelUpdate)
      DoApplyUpdate();
    else if (Kind == qvr_dataset::ChannelDelete)
      DoApplyDelete();
  } else if (Method == qvr_dataset::RecordsStart) {
    if (!DoBeforeDatasetUpdate()) DoSyncStartReceived();
  } else if (Method == qvr_dataset::RecordsEnd) {
    if (!DoBeforeDatasetUpdate()) DoSyncEndReceived();
  } else if (Method == qvr_dataset::Metadata) {
    if (!DoBeforeDatasetUpdate()) DoMetaDataReceived();
  }
}

void TqvrWSMessageDataset::DoApplyNew() {
  bool Handled = false;
  DoBeforeNewRecord(ObjectOf(ReceivedRecord()), Handled);
  if (Handled) return;
  if (FUpdateMode == TwsDatasetUpdateMode::upRefreshAll)
    DoRefresh();
  else
    ChangeRecord(true);
  DoAfterNewRecord();
}

void TqvrWSMessageDataset::DoApplyUpdate() {
  if (!DoLocateRecord()) {
    DoApplyNew();
    return;
  }
  bool Handled = false;
  DoBeforeUpdateRecord(ObjectOf(ReceivedRecord()), Handled);
  if (Handled) return;
  if (FUpdateMode == TwsDatasetUpdateMode::upRefreshAll)
    DoRefresh();
  else
    ChangeRecord(false);
  DoAfterUpdateRecord();
}

void TqvrWSMessageDataset::DoApplyDelete() {
  bool Handled = false;
  DoBeforeDeleteRecord(ObjectOf(ReceivedRecord()), Handled);
  if (Handled) return;
  if (FUpdateMode == TwsDatasetUpdateMode::upRefreshAll)
    DoRefresh();
  else if (DoLocateRecord())
    FDataSet->Delete();  // the before-delete hook announces it first
  DoAfterDeleteRecord();
}

void TqvrWSMessageDataset::ChangeRecord(bool Inserting) {
  try {
    if (Inserting)
      FDataSet->Append();
    else
      FDataSet->Edit();
    DoAssignFieldValues();
    FDataSet->Post();
  } catch (...) {
    // Left pending, the half-assigned record would be posted by the next
    // change of the table (a simulator step) and announced as if valid.
    const TDataSetState State = FDataSet->State();
    if (State == TDataSetState::dsEdit || State == TDataSetState::dsInsert) {
      try {
        FDataSet->Cancel();
      } catch (...) {
        // The first error is the one to report.
      }
    }
    // Delta tracking began with the change; no announcement will use it.
    FDeltaFields.clear();
    throw;
  }
}

void TqvrWSMessageDataset::DoRefresh() {
  TControlsDisabled Suspended(*FDataSet);
  FDataSet->Refresh();
}

bool TqvrWSMessageDataset::DoBeforeDatasetUpdate() {
  bool Handled = false;
  if (OnBeforeDatasetUpdate) OnBeforeDatasetUpdate(FWSConnection, ObjectOf(ReceivedResult()), Handled);
  return Handled;
}

void TqvrWSMessageDataset::DoSyncStartReceived() {
  if (OnBeforeSynchronize) OnBeforeSynchronize(FWSConnection, ObjectOf(ReceivedResult()));
}

void TqvrWSMessageDataset::DoSyncEndReceived() {
  if (OnAfterSynchronize) OnAfterSynchronize(FWSConnection, ObjectOf(ReceivedResult()));
}

void TqvrWSMessageDataset::DoMetaDataReceived() {
  TqvrObjectJSON* Result = ReceivedResult();
  TqvrObjectJSON* Metadata = Result ? Result->JSONObject()->Node("metadata") : nullptr;
  if (Metadata && OnMetaData) OnMetaData(FWSConnection, ObjectOf(Metadata));
}

void TqvrWSMessageDataset::DoBeforeNewRecord(TqvrJSON* JSON, bool& Handled) {
  if (OnBeforeNewRecord) OnBeforeNewRecord(FWSConnection, FDataSet, JSON, Handled);
}

void TqvrWSMessageDataset::DoBeforeUpdateRecord(TqvrJSON* JSON, bool& Handled) {
  if (OnBeforeUpdateRecord) OnBeforeUpdateRecord(FWSConnection, FDataSet, JSON, Handled);
}

void TqvrWSMessageDataset::DoBeforeDeleteRecord(TqvrJSON* JSON, bool& Handled) {
  if (OnBeforeDeleteRecord) OnBeforeDeleteRecord(FWSConnection, FDataSet, JSON, Handled);
}

void TqvrWSMessageDataset::DoAfterNewRecord() {
  if (OnAfterNewRecord) OnAfterNewRecord(FWSConnection, FDataSet);
}

void TqvrWSMessageDataset::DoAfterUpdateRecord() {
  if (OnAfterUpdateRecord) OnAfterUpdateRecord(FWSConnection, FDataSet);
}

void TqvrWSMessageDataset::DoAfterDeleteRecord() {
  if (OnAfterDeleteRecord) OnAfterDeleteRecord(FWSConnection, FDataSet);
}
