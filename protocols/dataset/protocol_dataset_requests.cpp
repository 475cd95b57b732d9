// What clients ask of the dataset protocol server: all records, the field
// definitions, and the records they send to apply; with the record events.
#include "protocols/dataset/protocol_dataset_server.h"

void TqvrWSProtocol_dataset_server::DoProcessMessage(TqvrWSConnection* Connection, const std::string& aText) {
  TqvrWSMessage* Message = GetWSMessageByConnection(Connection);
  // Read afresh: a text replayed by a commit is not the one the envelope last held.
  if (!Message || !ReadReceived(Connection, *Message, aText)) return;
  const std::string Method = Message->method();
  if (FApplyUpdates) WSMessageDataset().Read(Connection, aText);
  if (Method == qvr_dataset::ReqRecords)
    Synchronize(Connection);
  else if (Method == qvr_dataset::ReqMetadata)
    MetaData(Connection);
  else
    TqvrWSProtocol_qvr_Server::DoProcessMessage(Connection, aText);
}

// --- answers ------------------------------------------------------------------------------

void TqvrWSProtocol_dataset_server::MetaData(TqvrWSConnection* Connection) {
  if (FDataSet && FDataSet->Active()) DoMetaData(Connection);
}

void TqvrWSProtocol_dataset_server::Synchronize(TqvrWSConnection* Connection) {
  if (FDataSet) DoSynchronize(Connection);
}

void TqvrWSProtocol_dataset_server::DoMetaData(TqvrWSConnection* Connection) {
  TqvrWSMessageDataset& Message = WSMessageDataset();
  Message.DoEnterWrite(true);
  Message.SetMethod(std::string(qvr_dataset::ReqMetadata));
  Message.SetChannel(std::string());
  SendTo(Connection, Message.Write());
}

void TqvrWSProtocol_dataset_server::DoSyncStart(TqvrWSConnection* Connection) {
  TqvrWSMessageDataset& Message = WSMessageDataset();
  Message.DoEnterWrite(true);
  Message.SetMethod(std::string(qvr_dataset::RecordsStart));
  SendTo(Connection, Message.Write());
}

void TqvrWSProtocol_dataset_server::DoSyncEnd(TqvrWSConnection* Connection) {
  TqvrWSMessageDataset& Message = WSMessageDataset();
  Message.DoEnterWrite(true);
  Message.SetMethod(std::string(qvr_dataset::RecordsEnd));
  SendTo(Connection, Message.Write());
}

void TqvrWSProtocol_dataset_server::DoSynchronize(TqvrWSConnection* Connection) {
  DoSyncStart(Connection);
  // The end goes out even when the walk failed part-way, so that the client
  // leaves its synchronising state.
  try {
    if (FDataSet->Active()) {
      TqvrWSMessageDataset& Message = WSMessageDataset();
      for (FDataSet->First(); !FDataSet->Eof(); FDataSet->Next()) {
        Message.DoEnterWrite(true);
        Message.SetMethod(std::string(qvr_dataset::Record));
        Message.SetChannel(std::string(qvr_dataset::ChannelUpdate));
        SendTo(Connection, Message.Write());
      }
    }
  } catch (...) {
    DoSyncEnd(Connection);
    throw;
  }
  DoSyncEnd(Connection);
}

// --- record events ------------------------------------------------------------------------

void TqvrWSProtocol_dataset_server::DoBeforeNewRecord(TqvrWSConnection* Connection, platform::TMemoryTable* Dataset,
                                                      TqvrJSON* JSON, bool& Handled) {
  if (OnBeforeNewRecord) OnBeforeNewRecord(Connection, Dataset, JSON, Handled);
}

void TqvrWSProtocol_dataset_server::DoBeforeUpdateRecord(TqvrWSConnection* Connection,
                                                         platform::TMemoryTable* Dataset, TqvrJSON* JSON,
                                                         bool& Handled) {
  if (OnBeforeUpdateRecord) OnBeforeUpdateRecord(Connection, Dataset, JSON, Handled);
}

void TqvrWSProtocol_dataset_server::DoBeforeDeleteRecord(TqvrWSConnection* Connection,
                                                         platform::TMemoryTable* Dataset, TqvrJSON* JSON,
                                                         bool& Handled) {
  if (OnBeforeDeleteRecord) OnBeforeDeleteRecord(Connection, Dataset, JSON, Handled);
}

void TqvrWSProtocol_dataset_server::DoAfterNewRecord(TqvrWSConnection* Connection, platform::TMemoryTable* Dataset) {
  if (OnAfterNewRecord) OnAfterNewRecord(Connection, Dataset);
}

void TqvrWSProtocol_dataset_server::DoAfterUpdateRecord(TqvrWSConnection* Connection,
                                                        platform::TMemoryTable* Dataset) {
  if (OnAfterUpdateRecord) OnAfterUpdateRecord(Connection, Dataset);
}

void TqvrWSProtocol_dataset_server::DoAfterDeleteRecord(TqvrWSConnection* Connection,
                                                        platform::TMemoryTable* Dataset) {
  if (OnAfterDeleteRecord) OnAfterDeleteRecord(Connection, Dataset);
}

void TqvrWSProtocol_dataset_server::DoBeforeDatasetUpdate(TqvrWSConnection* Connection, TqvrJSON* JSON,
                                                          bool& Handled) {
  if (OnBeforeDatasetUpdate) OnBeforeDatasetUpdate(Connection, JSON, Handled);
}
