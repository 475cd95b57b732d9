// Construction, the dataset message object, attaching the table and the change
// notifications, and what a connecting client is sent.
#include "protocols/dataset/protocol_dataset_server.h"

#include "server/http_files.h"

std::string DatasetProtocolName() { return "dataset." + std::string(BaseProtocolName); }

// Shared by the hooks put on a table and the component: the hooks outlive the
// component when the table does, and a table that is no longer attached must
// not reach it. Owner is null once detached; the saved handlers chain on.
struct TqvrWSProtocol_dataset_server::THooks {
  TqvrWSProtocol_dataset_server* Owner = nullptr;
  platform::TDataSetNotifyEvent FDSAfterPost;
  platform::TDataSetNotifyEvent FDSBeforeDelete;
  platform::TDataSetNotifyEvent FDSAfterRefresh;
};

TqvrWSProtocol_dataset_server::TqvrWSProtocol_dataset_server() { SetProtocol(DatasetProtocolName()); }

TqvrWSProtocol_dataset_server::~TqvrWSProtocol_dataset_server() {
  // No event may reach the members below while they go.
  CloseGate();
  DetachHooks();
}

// --- the dataset message object ---------------------------------------------------------

TqvrWSMessageDataset& TqvrWSProtocol_dataset_server::WSMessageDataset() {
  if (!FWSMessageDataset) {
    auto Message = std::make_unique<TqvrWSMessageDataset>();
    Message->SetUpdateMode(FUpdateMode);
    Message->SetAutoEscapeText(FAutoEscapeText);
    Message->SetEncodeBase64(FEncodeBase64);
    Message->SetFormatSettings(FFormatSettings);
    Message->OnBeforeNewRecord = [this](TqvrWSConnection* Connection, platform::TMemoryTable* Dataset,
                                        TqvrJSON* JSON, bool& Handled) {
      DoBeforeNewRecord(Connection, Dataset, JSON, Handled);
    };
    Message->OnBeforeUpdateRecord = [this](TqvrWSConnection* Connection, platform::TMemoryTable* Dataset,
                                           TqvrJSON* JSON, bool& Handled) {
      DoBeforeUpdateRecord(Connection, Dataset, JSON, Handled);
    };
    Message->OnBeforeDeleteRecord = [this](TqvrWSConnection* Connection, platform::TMemoryTable* Dataset,
                                           TqvrJSON* JSON, bool& Handled) {
      DoBeforeDeleteRecord(Connection, Dataset, JSON, Handled);
    };
    Message->OnAfterNewRecord = [this](TqvrWSConnection* Connection, platform::TMemoryTable* Dataset) {
      DoAfterNewRecord(Connection, Dataset);
    };
    Message->OnAfterUpdateRecord = [this](TqvrWSConnection* Connection, platform::TMemoryTable* Dataset) {
      DoAfterUpdateRecord(Connection, Dataset);
    };
    Message->OnAfterDeleteRecord = [this](TqvrWSConnection* Connection, platform::TMemoryTable* Dataset) {
      DoAfterDeleteRecord(Connection, Dataset);
    };
    Message->OnBeforeDatasetUpdate = [this](TqvrWSConnection* Connection, TqvrJSON* JSON, bool& Handled) {
      DoBeforeDatasetUpdate(Connection, JSON, Handled);
    };
    FWSMessageDataset = std::move(Message);
  }
  return *FWSMessageDataset;
}

// --- attaching the table ------------------------------------------------------------------

void TqvrWSProtocol_dataset_server::SetDataSet(platform::TMemoryTable* Value) {
  if (Value == FDataSet) return;
  DetachHooks();
  FDataSet = Value;
  if (FDataSet) {
    auto Hooks = std::make_shared<THooks>();
    Hooks->Owner = this;
    Hooks->FDSAfterPost = FDataSet->AfterPost;
    Hooks->FDSBeforeDelete = FDataSet->BeforeDelete;
    Hooks->FDSAfterRefresh = FDataSet->AfterRefresh;
    // A saved handler that raises stops the hook before anything is announced.
    FDataSet->AfterPost = [Hooks](platform::TMemoryTable* DataSet) {
      if (Hooks->FDSAfterPost) Hooks->FDSAfterPost(DataSet);
      if (Hooks->Owner) Hooks->Owner->DoDataSetAfterPost(DataSet);
    };
    FDataSet->BeforeDelete = [Hooks](platform::TMemoryTable* DataSet) {
      if (Hooks->FDSBeforeDelete) Hooks->FDSBeforeDelete(DataSet);
      if (Hooks->Owner) Hooks->Owner->DoDataSetBeforeDelete(DataSet);
    };
    FDataSet->AfterRefresh = [Hooks](platform::TMemoryTable* DataSet) {
      if (Hooks->FDSAfterRefresh) Hooks->FDSAfterRefresh(DataSet);
      if (Hooks->Owner) Hooks->Owner->DoDataSetAfterRefresh(DataSet);
    };
    FHooks = std::move(Hooks);
  }
  // Under upWhereChanged the message object hooks the table after us, so its
  // delta list is complete when our after-post hook writes the record.
  WSMessageDataset().SetDataSet(FDataSet);
}

void TqvrWSProtocol_dataset_server::DetachHooks() {
  if (!FHooks) return;
  FHooks->Owner = nullptr;
  FHooks.reset();
}

// --- notifications ------------------------------------------------------------------------

void TqvrWSProtocol_dataset_server::DoDataSetAfterPost(platform::TMemoryTable*) {
  if (FNotifyUpdates) DoNotify(std::string(qvr_dataset::ChannelUpdate));
}

void TqvrWSProtocol_dataset_server::DoDataSetBeforeDelete(platform::TMemoryTable*) {
  if (FNotifyDeletes) DoNotify(std::string(qvr_dataset::ChannelDelete));
}

void TqvrWSProtocol_dataset_server::DoDataSetAfterRefresh(platform::TMemoryTable*) {
  if (FNotifyUpdates && FUpdateMode == TwsDatasetUpdateMode::upRefreshAll)
    DoNotify(std::string(qvr_dataset::ChannelUpdate));
}

void TqvrWSProtocol_dataset_server::BroadcastRecord() {
  if (FDataSet) DoNotify(std::string(qvr_dataset::ChannelUpdate));
}

void TqvrWSProtocol_dataset_server::DoNotify(const std::string& aChannel) {
  DoBroadcast(&WSMessageDataset(), aChannel, "", "");
}

void TqvrWSProtocol_dataset_server::DoBroadcast(TqvrWSMessage* Message, const std::string& aChannel,
                                                const std::string& Exclude, const std::string& Include) {
  if (Message && Message == FWSMessageDataset.get()) {
    Message->DoEnterWrite(true);
    Message->SetMethod(std::string(qvr_dataset::Record));
    Message->SetChannel(aChannel);
    Message->SetGuid(Guid());
    Message->SetText(std::string());
  }
  TqvrWSProtocol_qvr_Server::DoBroadcast(Message, aChannel, Exclude, Include);
}

// --- connecting ---------------------------------------------------------------------------

void TqvrWSProtocol_dataset_server::DoConnectSession(TqvrWSConnection* Connection) {
  TqvrWSProtocol_qvr_Server::DoConnectSession(Connection);
  if (!FAutoSynchronize) return;
  MetaData(Connection);
  Synchronize(Connection);
}

TqvrWSMessage* TqvrWSProtocol_dataset_server::GetWSMessageByConnection(TqvrWSConnection* Connection) {
  FWSMessage = TqvrWSProtocol_qvr_Server::GetWSMessageByConnection(Connection);
  return FWSMessage;
}
