// The dataset protocol server: its settings, what a connecting client is sent,
// which table changes reach which subscribers, attaching and re-attaching the
// table, and the two requests.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/dataset/protocol_dataset_test_support.h"

namespace {

// The metadata answer for the quotes table: one fieldN object per field in table order, with ID
// the only key field.
const std::string MetadataText =
    R"({"jsonrpc":"2.0","result":{"method":"qvr@metadata","channel":"","dataset_name":"cdsQuotes","metadata":{)"
    R"("field0":{"fieldname":"ID","datatype":"ftInteger","datasize":4,"keyfield":true},)"
    R"("field1":{"fieldname":"NAME","datatype":"ftString","datasize":31,"keyfield":false},)"
    R"("field2":{"fieldname":"EXCHANGE","datatype":"ftString","datasize":31,"keyfield":false},)"
    R"("field3":{"fieldname":"OPEN","datatype":"ftFloat","datasize":8,"keyfield":false},)"
    R"("field4":{"fieldname":"HIGH","datatype":"ftFloat","datasize":8,"keyfield":false},)"
    R"("field5":{"fieldname":"LOW","datatype":"ftFloat","datasize":8,"keyfield":false},)"
    R"("field6":{"fieldname":"LAST","datatype":"ftFloat","datasize":8,"keyfield":false},)"
    R"("field7":{"fieldname":"CHANGE","datatype":"ftFloat","datasize":8,"keyfield":false}}}})";
// Start and end frame every synchronisation. The start carries the record count, 20, and the end
// only the table name.
const std::string StartText =
    R"({"jsonrpc":"2.0","result":{"method":"qvr@dataset@req@records@start","dataset_name":"cdsQuotes","dataset_recordcount":20}})";
const std::string EndText =
    R"({"jsonrpc":"2.0","result":{"method":"qvr@dataset@req@records@end","dataset_name":"cdsQuotes"}})";

// The first text every connection gets: its Guid serves both as the message and as the id.
std::string SessionText(const std::string& Guid) {
  return R"({"jsonrpc":"2.0","result":{"method":"qvr@session","message":")" + Guid + R"("},"qos":"qosLevel0","id":")" +
         Guid + "\"}";
}

// The 22 texts of a synchronisation of the unchanged table.
std::vector<std::string> SyncTexts() {
  std::vector<std::string> Texts{StartText};
  // Records go out in table order, IDs 1 to 20.
  for (int Id = 1; Id <= 20; ++Id) Texts.push_back(QuoteText(Id));
  Texts.push_back(EndText);
  return Texts;
}

TEST_F(TDatasetServerTest, StartsWithTheDocumentedSettings) {
  TqvrWSPServer_Dataset Fresh;
  EXPECT_EQ(Fresh.Protocol(), "dataset.qvr.jsonrpc");
  EXPECT_EQ(Fresh.DataSet(), nullptr);
  EXPECT_TRUE(Fresh.AutoSynchronize());
  EXPECT_TRUE(Fresh.NotifyUpdates());
  EXPECT_TRUE(Fresh.NotifyDeletes());
  EXPECT_TRUE(Fresh.ApplyUpdates());
  EXPECT_EQ(Fresh.UpdateMode(), TwsDatasetUpdateMode::upWhereAll);
  EXPECT_FALSE(Fresh.AutoEscapeText());
  EXPECT_FALSE(Fresh.EncodeBase64());
  EXPECT_EQ(Fresh.FormatSettings(), TqvrWSDatasetFormatSettings{});
  // The default date format is kept character for character.
  EXPECT_EQ(Fresh.FormatSettings().ShortDateFormat, "dd/mm/yyyy hh:nn:ss:zzz");
  EXPECT_FALSE(Fresh.RPCAuthentication.Enabled);
  EXPECT_EQ(Fresh.QoS.Level, TwsQoS::qosLevel0);
}

TEST_F(TDatasetServerTest, AConnectingClientGetsSessionMetadataAndEveryRecordBeforeOnConnect) {
  Attach();
  std::size_t TextsAtConnect = 0;
  int Connects = 0;
  auto Connection = std::make_shared<TFakeDatasetConnection>();
  // Records how many texts had been sent when OnConnect fired, to show that it fires after the
  // whole synchronisation.
  Protocol->OnConnect = [&](TqvrWSConnection* Connected) {
    ++Connects;
    EXPECT_EQ(Connected, Connection.get());
    TextsAtConnect = Connection->Texts.size();
  };
  // The connection is on the dataset subprotocol, enabled, and listed on the server before
  // DoNotifyConnect announces it.
  Connection->Protocol = DatasetProtocolName();
  Connection->SetEnabled(true);
  Server.Connections.push_back(Connection);
  Protocol->DoNotifyConnect(Connection);

  std::vector<std::string> Expected{SessionText(Connection->Guid()), MetadataText};
  for (const std::string& Text : SyncTexts()) Expected.push_back(Text);
  EXPECT_EQ(Connection->Texts, Expected);
  EXPECT_EQ(Connects, 1);
  // Equal to the full count: session, metadata, start, 20 records and end, 24 texts, all sent
  // before OnConnect.
  EXPECT_EQ(TextsAtConnect, Expected.size());
  // Nothing was broadcast: the synchronisation went to the connection alone.
  EXPECT_TRUE(Server.Broadcasts.empty());
  EXPECT_TRUE(Errors.empty());
}

TEST_F(TDatasetServerTest, WithoutAutoSynchronizeOnlyTheSessionIsSent) {
  Protocol->SetAutoSynchronize(false);
  Attach();
  int Connects = 0;
  Protocol->OnConnect = [&](TqvrWSConnection*) { ++Connects; };
  auto Connection = Connect(false);
  // Neither metadata nor records follow, and OnConnect still fires once.
  EXPECT_EQ(Connection->Texts, std::vector<std::string>{SessionText(Connection->Guid())});
  EXPECT_EQ(Connects, 1);
}

TEST_F(TDatasetServerTest, PostsReachUpdateSubscribersOnlyAndDeletesReachDeleteSubscribersOnly) {
  Attach();
  auto Updates = Connect();
  auto Deletes = Connect();
  // Nobody subscribes to no channel and must receive nothing.
  auto Nobody = Connect();
  Subscribe(Updates, "qvr@dataset@update");
  Subscribe(Deletes, "qvr@dataset@delete");

  // A simulator-like step on quote 7, then an insert.
  GoTo(7);
  Table.Edit();
  Table.FieldByName("LAST").SetAsFloat(9030);
  Table.Post();
  Table.Append();
  Table.FieldByName("ID").SetAsInteger(21);
  Table.Post();
  ASSERT_EQ(Updates->Texts.size(), 2u);
  // Quote 7's post is announced in full under upWhereAll. CHANGE 23,00 is 9030 minus OPEN 9007.
  EXPECT_EQ(Updates->Texts[0],
            R"({"jsonrpc":"2.0","result":{"method":"qvr@dataset","channel":"qvr@dataset@update","updatemode":"upWhereAll",)"
            R"("dataset_name":"cdsQuotes","dataset_recno":7,"dataset_encode_base64":false,"dataset":{"ID":7,)"
            R"("NAME":"Symbol 7","EXCHANGE":"Exchange","OPEN":"9007,00","HIGH":"9107,00","LOW":"8907,00",)"
            R"("LAST":"9030,00","CHANGE":"23,00"}}})");
  // An insert goes out on the update channel too; nothing ever on "new".
  EXPECT_NE(Updates->Texts[1].find(R"("channel":"qvr@dataset@update")"), std::string::npos);
  EXPECT_NE(Updates->Texts[1].find(R"("dataset_recno":21)"), std::string::npos);
  EXPECT_TRUE(Deletes->Texts.empty());
  EXPECT_TRUE(Nobody->Texts.empty());

  Updates->Texts.clear();
  GoTo(3);
  Table.Delete();
  // The delete reaches only the delete subscriber and carries quote 3 in full.
  EXPECT_EQ(Deletes->Texts, std::vector<std::string>{QuoteText(3, "qvr@dataset@delete")});
  EXPECT_TRUE(Updates->Texts.empty());
  EXPECT_TRUE(Nobody->Texts.empty());
  // At the server, channel names carry a leading underscore, and no broadcast uses the new
  // channel.
  for (const auto& [Channel, Text] : Server.Broadcasts) EXPECT_NE(Channel, "_qvr@dataset@new");
}

TEST_F(TDatasetServerTest, NotifySwitchesSilenceTheirChannelButBroadcastRecordAlwaysSends) {
  Protocol->SetNotifyUpdates(false);
  Protocol->SetNotifyDeletes(false);
  Attach();
  auto Both = Connect();
  Subscribe(Both, "qvr@dataset@update");
  Subscribe(Both, "qvr@dataset@delete");
  GoTo(4);
  Table.Edit();
  // Edit then Post without a changed field still counts as a post. With both switches off, neither
  // it nor the delete is sent.
  Table.Post();
  Table.Delete();
  EXPECT_TRUE(Both->Texts.empty());

  GoTo(5);
  Protocol->BroadcastRecord();
  // BroadcastRecord ignores NotifyUpdates and sends the current record. Quote 5 is now the fourth
  // record because quote 4 was deleted, as the 4 passed to QuoteText reflects.
  EXPECT_EQ(Both->Texts, std::vector<std::string>{QuoteText(5, "qvr@dataset@update", 4)});
}

TEST_F(TDatasetServerTest, EmptyingTheTableAndANotificationWithoutSubscribersSendNothing) {
  Attach();
  auto Connection = Connect();
  Table.EmptyDataSet();
  FillQuotes(Table);  // twenty posts, no subscriber
  // Emptying and refilling send nothing to the connection, which subscribed to no channel.
  EXPECT_TRUE(Connection->Texts.empty());
  // Each post was still written and offered on the update channel.
  EXPECT_EQ(Server.Broadcasts.size(), 20u);
}

TEST_F(TDatasetServerTest, RefreshIsAnnouncedOnlyUnderRefreshAll) {
  struct TCase {
    TwsDatasetUpdateMode Mode;
    bool NotifyUpdates;
    std::size_t Expected;
  };
  // Only upRefreshAll with NotifyUpdates on announces a refresh.
  for (const TCase& Case : {TCase{TwsDatasetUpdateMode::upWhereAll, true, 0},
                            TCase{TwsDatasetUpdateMode::upRefreshAll, true, 1},
                            TCase{TwsDatasetUpdateMode::upRefreshAll, false, 0}}) {
    SCOPED_TRACE(std::string(ToString(Case.Mode)) + (Case.NotifyUpdates ? " notify" : " silent"));
    // Each case builds its own table, server and protocol, so the fixture's table and Broadcasts
    // stay untouched.
    platform::TMemoryTable Other{"cdsQuotes"};
    DefineQuotes(Other);
    FillQuotes(Other);
    TFakeDatasetServer OtherServer;
    OtherServer.SetNotifyEvents(TwsNotifyEvent::neNoSync);
    TqvrWSPServer_Dataset Dataset;
    Dataset.SetUpdateMode(Case.Mode);
    Dataset.SetNotifyUpdates(Case.NotifyUpdates);
    Dataset.SetServer(&OtherServer);
    // The table was filled before attaching, so the fill is not broadcast and Broadcasts holds
    // only what the refresh sent.
    Dataset.SetDataSet(&Other);
    // The refresh announces the current record, so quote 9 is made current first.
    ASSERT_TRUE(Other.Locate("ID", {platform::TValue(std::int64_t{9})}));
    Other.Refresh();
    ASSERT_EQ(OtherServer.Broadcasts.size(), Case.Expected);
    if (Case.Expected) {
      EXPECT_EQ(OtherServer.Broadcasts[0].first, "_qvr@dataset@update");
      EXPECT_NE(OtherServer.Broadcasts[0].second.find(R"("updatemode":"upRefreshAll")"), std::string::npos);
      EXPECT_NE(OtherServer.Broadcasts[0].second.find(R"("dataset":{"ID":9,)"), std::string::npos);
    }
  }
}

TEST_F(TDatasetServerTest, TheTablesOwnHandlersRunFirstAndOneThatRaisesStopsTheAnnouncement) {
  std::vector<std::string> Calls;
  bool Refuse = false;
  // These handlers are set before Attach, and the table must still call them once attached.
  Table.AfterPost = [&](platform::TMemoryTable*) {
    Calls.push_back("own after-post");
    if (Refuse) throw std::runtime_error("refused");
  };
  Table.BeforeDelete = [&](platform::TMemoryTable*) { Calls.push_back("own before-delete"); };
  Table.AfterRefresh = [&](platform::TMemoryTable*) { Calls.push_back("own after-refresh"); };
  Attach();
  auto Connection = Connect();
  Subscribe(Connection, "qvr@dataset@update");
  Subscribe(Connection, "qvr@dataset@delete");

  GoTo(2);
  Table.Edit();
  Table.Post();
  Table.Delete();
  Table.Refresh();
  // Each own handler ran once. Two texts went out, for the post and the delete; the refresh is not
  // announced under upWhereAll.
  EXPECT_EQ(Calls, (std::vector<std::string>{"own after-post", "own before-delete", "own after-refresh"}));
  EXPECT_EQ(Connection->Texts.size(), 2u);

  Connection->Texts.clear();
  Refuse = true;
  Table.Edit();
  // An exception from the table's own after-post handler leaves Post, and no announcement is made.
  EXPECT_THROW(Table.Post(), std::runtime_error);
  EXPECT_TRUE(Connection->Texts.empty());
}

TEST_F(TDatasetServerTest, ATableNoLongerAttachedNoLongerReachesTheServer) {
  int OwnPosts = 0;
  Table.AfterPost = [&](platform::TMemoryTable*) { ++OwnPosts; };
  Attach();
  Protocol->SetDataSet(&Table);  // the same table again: nothing changes
  auto Connection = Connect();
  Subscribe(Connection, "qvr@dataset@update");

  platform::TMemoryTable Second{"cdsSecond"};
  DefineQuotes(Second);
  // Attaching another table moves both the protocol and its message object to it.
  Protocol->SetDataSet(&Second);
  EXPECT_EQ(Protocol->DataSet(), &Second);
  EXPECT_EQ(Protocol->WSMessageDataset().DataSet(), &Second);
  GoTo(1);
  Table.Edit();
  Table.Post();
  EXPECT_EQ(OwnPosts, 1);  // the old hook still chains to the handler it found
  // Posts on the old table reach no subscriber.
  EXPECT_TRUE(Connection->Texts.empty());

  Second.Append();
  Second.FieldByName("ID").SetAsInteger(1);
  Second.Post();
  // Second is announced under its own name.
  ASSERT_EQ(Connection->Texts.size(), 1u);
  EXPECT_NE(Connection->Texts[0].find(R"("dataset_name":"cdsSecond")"), std::string::npos);

  Connection->Texts.clear();
  // Detaching with nullptr silences Second as well.
  Protocol->SetDataSet(nullptr);
  Second.Edit();
  Second.Post();
  EXPECT_TRUE(Connection->Texts.empty());
}

TEST_F(TDatasetServerTest, ATableThatOutlivesTheComponentKeepsWorking) {
  int OwnPosts = 0;
  Table.AfterPost = [&](platform::TMemoryTable*) { ++OwnPosts; };
  Protocol->SetUpdateMode(TwsDatasetUpdateMode::upWhereChanged);  // the message object hooks the table too
  Attach();
  // The protocol is destroyed while the table lives on. The edit, delete and refresh below must
  // still run, and the table's own AfterPost is called exactly once.
  Protocol.reset();
  GoTo(6);
  Table.Edit();
  Table.FieldByName("LAST").SetAsFloat(1);
  Table.Post();
  GoTo(6);
  Table.Delete();
  Table.Refresh();
  EXPECT_EQ(OwnPosts, 1);
}

TEST_F(TDatasetServerTest, RequestsAreAnsweredToTheAskingConnectionAlone) {
  Attach();
  auto Asking = Connect();
  auto Other = Connect();
  Subscribe(Other, "qvr@dataset@update");
  // The space after the comma is accepted in the request text.
  Send(Asking, R"({"jsonrpc":"2.0", "method":"qvr@dataset@req@records"})");
  EXPECT_EQ(Asking->Texts, SyncTexts());
  EXPECT_TRUE(Other->Texts.empty());
  // The walk ends on the last record and posts nothing.
  EXPECT_EQ(Table.RecNo(), 20);
  EXPECT_TRUE(Server.Broadcasts.empty());

  Asking->Texts.clear();
  Send(Asking, R"({"jsonrpc":"2.0", "method":"qvr@dataset@req@metadata"})");
  EXPECT_EQ(Asking->Texts, std::vector<std::string>{MetadataText});
  EXPECT_TRUE(Other->Texts.empty());
  EXPECT_TRUE(Errors.empty());
}

TEST_F(TDatasetServerTest, RequestsAreAnsweredWhatEverApplyUpdatesSaysAndWithAnIdAfterTheAcknowledgment) {
  Protocol->SetApplyUpdates(false);
  Attach();
  auto Connection = Connect();
  // A request with an id is answered first with an acknowledgment echoing "7", then with the
  // metadata.
  Send(Connection, R"({"jsonrpc":"2.0","method":"qvr@dataset@req@metadata","id":"7"})");
  EXPECT_EQ(Connection->Texts, (std::vector<std::string>{R"({"jsonrpc":"2.0","result":{"method":"qvr@acknowledgment"},"id":"7"})",
                                                         MetadataText}));
  Connection->Texts.clear();
  Send(Connection, R"({"jsonrpc":"2.0","method":"qvr@dataset@req@records"})");
  // Still 22 texts (start, 20 records, end), even with applying off.
  EXPECT_EQ(Connection->Texts.size(), 22u);
}

TEST_F(TDatasetServerTest, WithoutATableRequestsAndBroadcastRecordSendNothing) {
  auto Connection = Connect(false);
  // No table is attached in this test.
  Send(Connection, R"({"jsonrpc":"2.0","method":"qvr@dataset@req@metadata"})");
  Send(Connection, R"({"jsonrpc":"2.0","method":"qvr@dataset@req@records"})");
  Protocol->BroadcastRecord();
  // The session text only.
  EXPECT_EQ(Connection->Texts.size(), 1u);
  EXPECT_TRUE(Server.Broadcasts.empty());
}

TEST_F(TDatasetServerTest, TheMessageProtocolStillWorksOnTheDatasetSubprotocol) {
  Attach();
  std::vector<std::string> Lines;
  Protocol->OnMessage = [&](TqvrWSConnection*, const std::string& Text) { Lines.push_back("message " + Text); };
  Protocol->OnSubscription = [&](TqvrWSConnection*, const std::string& Channel) { Lines.push_back("sub " + Channel); };
  auto Connection = Connect();
  Send(Connection, R"({"jsonrpc":"2.0","method":"qvr@message","params":{"message":"hi"}})");
  Send(Connection, R"({"jsonrpc":"2.0","method":"qvr@subscribe","params":{"channel":"news"}})");
  // The client's own broadcast on news comes back to it, since it subscribed to news.
  Send(Connection, R"({"jsonrpc":"2.0","method":"qvr@broadcast","params":{"message":"all","channel":"news"}})");
  EXPECT_EQ(Lines, (std::vector<std::string>{"message hi", "sub news"}));
  ASSERT_EQ(Connection->Texts.size(), 2u);
  // A client's broadcast is not turned into a record message.
  EXPECT_EQ(Connection->Texts[1], R"({"jsonrpc":"2.0","result":{"method":"qvr@message","channel":"news","message":"all"}})");
  Send(Connection, "not json");
  // Text that is not JSON is reported through the same Errors list as handler errors.
  EXPECT_EQ(Errors, std::vector<std::string>{"Error decoding message."});
}

}  // namespace
