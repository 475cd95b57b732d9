// Records that clients send: the new, update and delete steps under each update
// mode, the events that veto or observe them, and a change that fails part-way.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/dataset/protocol_dataset_test_support.h"

namespace {

using platform::TDataSetState;

// Fixture for records sent by clients, on top of TDatasetServerTest's Protocol, Table, Server and
// Errors. Watcher, Sender and Events are only filled by Start, so each test calls Start before it
// sends anything. Settings that must hold first, such as SetApplyUpdates, go before Start.
class TDatasetApplyTest : public TDatasetServerTest {
protected:
  // Attaches the table under Mode, records every event in Events, connects a
  // client subscribed to both announcement channels (Watcher) and the sender.
  void Start(TwsDatasetUpdateMode Mode = TwsDatasetUpdateMode::upWhereAll) {
    // The update mode is set before the table is attached, the same order the server tests use
    // when a mode matters for attaching.
    Protocol->SetUpdateMode(Mode);
    Attach();
    // Before makes a before-record handler tagged with Name. It checks that the event names the
    // sending connection and the fixture's table, and logs "Name <record JSON>", or "Name none"
    // when no JSON is passed. It never touches Handled, so no step is vetoed.
    auto Before = [this](const char* Name) {
      return [this, Name](TqvrWSConnection* Connection, platform::TMemoryTable* Dataset, TqvrJSON* JSON, bool&) {
        EXPECT_EQ(Connection, Sender.get());
        EXPECT_EQ(Dataset, &Table);
        Events.push_back(std::string(Name) + " " + (JSON ? JSON->Text() : "none"));
      };
    };
    // After makes an after-record handler with the same connection and table checks. It logs Name
    // alone because after-events get no JSON.
    auto After = [this](const char* Name) {
      return [this, Name](TqvrWSConnection* Connection, platform::TMemoryTable* Dataset) {
        EXPECT_EQ(Connection, Sender.get());
        EXPECT_EQ(Dataset, &Table);
        Events.push_back(Name);
      };
    };
    Protocol->OnBeforeNewRecord = Before("before new");
    Protocol->OnBeforeUpdateRecord = Before("before update");
    Protocol->OnBeforeDeleteRecord = Before("before delete");
    Protocol->OnAfterNewRecord = After("after new");
    Protocol->OnAfterUpdateRecord = After("after update");
    Protocol->OnAfterDeleteRecord = After("after delete");
    // Logs each message passed on to the message protocol. Where it lands among the record events
    // shows when the message went on: after the record events for the "update" texts, but before
    // them for the record without "dataset".
    Protocol->OnNotification = [this](TqvrWSConnection*, const std::string& Method, const std::string&) {
      Events.push_back("notification " + Method);
    };
    // Watcher is connected first and hears both channels. Sender subscribes to nothing, so no
    // announcement lands in its Texts, only direct answers such as acknowledgments and
    // synchronisation texts.
    Watcher = Connect();
    Subscribe(Watcher, "qvr@dataset@update");
    Subscribe(Watcher, "qvr@dataset@delete");
    Sender = Connect();
  }

  std::shared_ptr<TFakeDatasetConnection> Watcher;
  std::shared_ptr<TFakeDatasetConnection> Sender;
  // Every before, after and notification event in arrival order; looping tests clear it for each
  // case.
  std::vector<std::string> Events;
};

TEST_F(TDatasetApplyTest, AnUpdateChangesOnlyTheFieldsItCarriesAndIsAnnounced) {
  Start();
  Send(Sender, ClientRecord("update", R"({"ID":5,"LAST":"9100,50"})"));
  // "9100,50" uses the comma as decimal separator, as the default format settings do in every
  // announcement, and is stored as 9100.5.
  EXPECT_EQ(Value(5, "LAST"), 9100.5);
  EXPECT_EQ(Value(5, "CHANGE"), 9100.5 - 9005);  // the table's before-post handler ran
  EXPECT_EQ(Value(5, "HIGH"), 9105);
  EXPECT_EQ(Table.FieldByName("NAME").AsString(), "Symbol 5");
  // Still 20 records: an update of an existing key edits it in place rather than inserting.
  EXPECT_EQ(Table.RecordCount(), 20);
  // Under upWhereAll the whole stored record is announced, with NAME and HIGH the client did not
  // send. CHANGE 95,50 is 9100.50 minus OPEN 9005.
  EXPECT_EQ(Watcher->Texts,
            std::vector<std::string>{
                R"({"jsonrpc":"2.0","result":{"method":"qvr@dataset","channel":"qvr@dataset@update","updatemode":"upWhereAll",)"
                R"("dataset_name":"cdsQuotes","dataset_recno":5,"dataset_encode_base64":false,"dataset":{"ID":5,)"
                R"("NAME":"Symbol 5","EXCHANGE":"Exchange","OPEN":"9005,00","HIGH":"9105,00","LOW":"8905,00",)"
                R"("LAST":"9100,50","CHANGE":"95,50"}}})"});
  // Applied, then handed to the message protocol as an application notification.
  EXPECT_EQ(Events, (std::vector<std::string>{R"(before update {"ID":5,"LAST":"9100,50"})", "after update",
                                              "notification qvr@dataset"}));
  EXPECT_TRUE(Errors.empty());
}

TEST_F(TDatasetApplyTest, AnUpdateOfAKeyThatIsNotThereInserts) {
  struct TCase {
    const char* Name;
    const char* Record;
    std::string ExpectedKey;  // the new record's ID as text
  };
  Start();
  // Neither record finds a stored key. 99 is not among the 20 quotes, and the second has no ID at
  // all, so its inserted record keeps an empty ID.
  for (const TCase& Case : {TCase{"unknown id", R"({"ID":99,"NAME":"New","LAST":"1,00"})", "99"},
                            TCase{"no key member", R"({"LAST":"1,00"})", ""}}) {
    SCOPED_TRACE(Case.Name);
    // The table is refilled to 20 quotes before Texts and Events are cleared, so the refill's own
    // posts do not count and 21 holds per case.
    FillQuotes(Table);
    Watcher->Texts.clear();
    Events.clear();
    Send(Sender, ClientRecord("update", Case.Record));
    EXPECT_EQ(Table.RecordCount(), 21);
    ASSERT_EQ(Watcher->Texts.size(), 1u);
    EXPECT_NE(Watcher->Texts[0].find(R"("channel":"qvr@dataset@update","updatemode":"upWhereAll")"),
              std::string::npos);
    EXPECT_NE(Watcher->Texts[0].find(R"("LAST":"1,00")"), std::string::npos);
    // The announcement describes the stored record: the current one.
    EXPECT_EQ(Table.FieldByName("ID").AsString(), Case.ExpectedKey);
    EXPECT_EQ(Table.FieldByName("LAST").AsFloat(), 1.0);
    // A missing key raises the new-record events, not the update ones, with the record JSON
    // exactly as sent.
    EXPECT_EQ(Events, (std::vector<std::string>{std::string("before new ") + Case.Record, "after new",
                                                "notification qvr@dataset"}));
  }
}

TEST_F(TDatasetApplyTest, ANewRecordIsAppendedAndAnnouncedOnTheUpdateChannel) {
  Start();
  // LAST "150" has no decimal part. The table's before-post handler still computes CHANGE as 150 -
  // 100 = 50.
  Send(Sender, ClientRecord("new", R"({"ID":21,"NAME":"Symbol 21","EXCHANGE":"Exchange","OPEN":"100,00","LAST":"150"})"));
  ASSERT_EQ(Table.RecordCount(), 21);
  EXPECT_EQ(Value(21, "CHANGE"), 50);
  EXPECT_EQ(Table.FieldByName("NAME").AsString(), "Symbol 21");
  ASSERT_EQ(Watcher->Texts.size(), 1u);
  // Even an insert is announced on the update channel; dataset_recno 21 is the appended record.
  EXPECT_NE(Watcher->Texts[0].find(R"("channel":"qvr@dataset@update")"), std::string::npos);
  EXPECT_NE(Watcher->Texts[0].find(R"("dataset_recno":21)"), std::string::npos);
  EXPECT_EQ(Events.back(), "notification qvr@dataset");
}

TEST_F(TDatasetApplyTest, ADeletionIsAnnouncedBeforeTheRecordGoes) {
  Start();
  Send(Sender, ClientRecord("delete", R"({"ID":3})"));
  // The delete announcement carries quote 3 in full, so it was built while the record still
  // existed.
  EXPECT_EQ(Watcher->Texts, std::vector<std::string>{QuoteText(3, "qvr@dataset@delete")});
  EXPECT_EQ(Table.RecordCount(), 19);
  // Locate failing shows that key 3 is gone, not merely that some record was removed.
  EXPECT_FALSE(Table.Locate("ID", {platform::TValue(std::int64_t{3})}));
  EXPECT_EQ(Events, (std::vector<std::string>{R"(before delete {"ID":3})", "after delete", "notification qvr@dataset"}));

  // A key that is not there: both events, nothing deleted, nothing announced.
  Watcher->Texts.clear();
  Events.clear();
  Send(Sender, ClientRecord("delete", R"({"ID":99})"));
  EXPECT_EQ(Table.RecordCount(), 19);
  EXPECT_TRUE(Watcher->Texts.empty());
  // The after-delete event and the notification come even though no record matched.
  EXPECT_EQ(Events, (std::vector<std::string>{R"(before delete {"ID":99})", "after delete", "notification qvr@dataset"}));
}

TEST_F(TDatasetApplyTest, HandledVetoesTheStepAndItsAfterEvent) {
  struct TCase {
    const char* Name;
    std::string Text;
    std::vector<std::string> Expected;
  };
  // A veto in OnBeforeDatasetUpdate stops before any record event. A veto in a before-record event
  // drops that step's after-event. In every case the notification still follows.
  const std::vector<TCase> Cases{
      {"before dataset update", ClientRecord("update", R"({"ID":5,"LAST":"1"})"),
       {"dataset update", "notification qvr@dataset"}},
      {"before new", ClientRecord("new", R"({"ID":30,"LAST":"1"})"),
       {"dataset update", R"(before new {"ID":30,"LAST":"1"})", "notification qvr@dataset"}},
      {"before update", ClientRecord("update", R"({"ID":5,"LAST":"1"})"),
       {"dataset update", R"(before update {"ID":5,"LAST":"1"})", "notification qvr@dataset"}},
      {"before delete", ClientRecord("delete", R"({"ID":5})"),
       {"dataset update", R"(before delete {"ID":5})", "notification qvr@dataset"}},
  };
  Start();
  for (const TCase& Case : Cases) {
    SCOPED_TRACE(Case.Name);
    Events.clear();
    // Each pass names the handler that vetoes. The handlers below capture it by reference and are
    // replaced on the next pass.
    const std::string Vetoing = Case.Name;
    // Gets the message's "result" object. It sets Handled only in the first case, and it is logged
    // in every case.
    Protocol->OnBeforeDatasetUpdate = [&](TqvrWSConnection* Connection, TqvrJSON* JSON, bool& Handled) {
      EXPECT_EQ(Connection, Sender.get());
      ASSERT_NE(JSON, nullptr);
      EXPECT_NE(JSON->Node("dataset"), nullptr);  // the "result" object
      Events.push_back("dataset update");
      Handled = Vetoing == "before dataset update";
    };
    // Veto wraps a logging handler. It logs first, then sets Handled only when this case names
    // that event, so even a vetoed step appears in Events.
    auto Veto = [&](const char* Name, TqvrWSBeforeRecordEvent Record) {
      return [&, Name, Record](TqvrWSConnection* Connection, platform::TMemoryTable* Dataset, TqvrJSON* JSON,
                               bool& Handled) {
        Record(Connection, Dataset, JSON, Handled);
        Handled = Vetoing == Name;
      };
    };
    // These replace the handlers from Start, so the connection and table checks are not made here;
    // only the logging remains.
    Protocol->OnBeforeNewRecord = Veto("before new", [&](auto*, auto*, TqvrJSON* JSON, bool&) {
      Events.push_back("before new " + JSON->Text());
    });
    Protocol->OnBeforeUpdateRecord = Veto("before update", [&](auto*, auto*, TqvrJSON* JSON, bool&) {
      Events.push_back("before update " + JSON->Text());
    });
    Protocol->OnBeforeDeleteRecord = Veto("before delete", [&](auto*, auto*, TqvrJSON* JSON, bool&) {
      Events.push_back("before delete " + JSON->Text());
    });
    Send(Sender, Case.Text);
    EXPECT_EQ(Events, Case.Expected);
    // Whatever was vetoed, the table keeps its 20 quotes, quote 5 keeps LAST 9015, and nothing is
    // announced.
    EXPECT_EQ(Table.RecordCount(), 20);
    EXPECT_EQ(Value(5, "LAST"), 9015);
    EXPECT_TRUE(Watcher->Texts.empty());
  }
}

TEST_F(TDatasetApplyTest, WithoutApplyUpdatesARecordChangesNothingAndGoesToTheMessageProtocol) {
  // Set before Start. With applying off, no record event fires, and each of the two messages logs
  // only its notification.
  Protocol->SetApplyUpdates(false);
  Start();
  Send(Sender, ClientRecord("update", R"({"ID":5,"LAST":"1"})"));
  Send(Sender, ClientRecord("delete", R"({"ID":6})"));
  EXPECT_EQ(Value(5, "LAST"), 9015);
  EXPECT_EQ(Table.RecordCount(), 20);
  EXPECT_TRUE(Watcher->Texts.empty());
  EXPECT_EQ(Events, (std::vector<std::string>{"notification qvr@dataset", "notification qvr@dataset"}));
}

TEST_F(TDatasetApplyTest, ARecordWithAnIdIsAcknowledgedAppliedAndRaisedAsACall) {
  Start();
  std::vector<std::string> Calls;
  Protocol->OnRPC = [&](TqvrWSConnection*, const std::string& Id, const std::string& Method, const std::string&) {
    Calls.push_back(Id + " " + Method);
  };
  std::string Text = ClientRecord("update", R"({"ID":5,"LAST":"2"})");
  // Inserts ,"id":"12" just before the final closing brace, making the record message a call with
  // an id.
  Text.insert(Text.size() - 1, R"(,"id":"12")");
  Send(Sender, Text);
  // The acknowledgment echoes the id and goes to the sender alone. The record is still applied,
  // and OnRPC gets the id with method qvr@dataset.
  EXPECT_EQ(Sender->Texts, std::vector<std::string>{R"({"jsonrpc":"2.0","result":{"method":"qvr@acknowledgment"},"id":"12"})"});
  EXPECT_EQ(Value(5, "LAST"), 2);
  EXPECT_EQ(Calls, std::vector<std::string>{"12 qvr@dataset"});
}

TEST_F(TDatasetApplyTest, OtherChannelsAndMissingRecordsFollowTheRules) {
  Start();
  // An unknown kind does nothing.
  Send(Sender, ClientRecord("remove", R"({"ID":5})"));
  EXPECT_EQ(Table.RecordCount(), 20);
  EXPECT_TRUE(Watcher->Texts.empty());
  // No "dataset": an insert of an empty record, announced.
  Send(Sender, R"({"jsonrpc":"2.0","result":{"method":"qvr@dataset","channel":"qvr@dataset@new"}})");
  EXPECT_EQ(Table.RecordCount(), 21);
  EXPECT_EQ(Watcher->Texts.size(), 1u);
  // Here the notification comes before the record's events. "none" shows that the before-new event
  // got no JSON.
  EXPECT_EQ(Events[0], "notification qvr@dataset");
  EXPECT_EQ(Events[1], "before new none");
}

TEST_F(TDatasetApplyTest, UnderWhereChangedOnlyDifferingFieldsAreAssignedAndAnnounced) {
  Start(TwsDatasetUpdateMode::upWhereChanged);
  // NAME and EXCHANGE as stored, LAST different.
  Send(Sender, ClientRecord("update", R"({"ID":5,"NAME":"Symbol 5","EXCHANGE":"Exchange","LAST":"9020"})"));
  EXPECT_EQ(Value(5, "LAST"), 9020);
  // Beside the key, only LAST, which differed, and CHANGE are announced. CHANGE was recomputed by
  // the before-post handler as 9020 - 9005 = 15. NAME and EXCHANGE matched and are left out.
  EXPECT_EQ(Watcher->Texts,
            std::vector<std::string>{
                R"({"jsonrpc":"2.0","result":{"method":"qvr@dataset","channel":"qvr@dataset@update","updatemode":"upWhereChanged",)"
                R"("dataset_name":"cdsQuotes","dataset_recno":5,"dataset_encode_base64":false,)"
                R"("dataset":{"ID":5,"LAST":"9020,00","CHANGE":"15,00"}}})"});
  // A later synchronisation carries whole records again.
  Sender->Texts.clear();
  Send(Sender, R"({"jsonrpc":"2.0","method":"qvr@dataset@req@records"})");
  // 22 texts: start, 20 records, end. Texts[1], the first record, has NAME, so whole records are
  // sent again.
  ASSERT_EQ(Sender->Texts.size(), 22u);
  EXPECT_NE(Sender->Texts[1].find(R"("NAME":"Symbol 1")"), std::string::npos);
}

TEST_F(TDatasetApplyTest, UnderRefreshAllTheTableIsOnlyRefreshed) {
  Start(TwsDatasetUpdateMode::upRefreshAll);
  int Refreshes = 0;
  // Saved is the AfterRefresh in place after Start. Calling it after counting keeps the refresh
  // announcements checked below.
  Table.AfterRefresh = [&, Saved = Table.AfterRefresh](platform::TMemoryTable* DataSet) {
    ++Refreshes;
    Saved(DataSet);
  };
  Send(Sender, ClientRecord("update", R"({"ID":5,"LAST":"1"})"));
  Send(Sender, ClientRecord("update", R"({"ID":99,"LAST":"1"})"));
  Send(Sender, ClientRecord("new", R"({"ID":98,"LAST":"1"})"));
  Send(Sender, ClientRecord("delete", R"({"ID":5})"));
  // Each of the four messages, whatever its kind or key, ends in exactly one refresh and no
  // change: still 20 records and LAST 9015.
  EXPECT_EQ(Refreshes, 4);
  EXPECT_EQ(Table.RecordCount(), 20);
  EXPECT_EQ(Value(5, "LAST"), 9015);
  // Each refresh announced the current record.
  ASSERT_EQ(Watcher->Texts.size(), 4u);
  EXPECT_NE(Watcher->Texts[0].find(R"("updatemode":"upRefreshAll")"), std::string::npos);
  // Controls are enabled again once the refreshes are done.
  EXPECT_FALSE(Table.ControlsDisabled());
}

// A change that fails part-way is cancelled: the table is back in browse state
// with the record as it was, nothing is announced, the error is reported like
// any handler error, and the next change of the table posts only itself.
TEST_F(TDatasetApplyTest, AChangeThatFailsPartWayIsCancelled) {
  struct TCase {
    const char* Name;
    std::string Text;
    std::string Error;  // a part of the reported text
  };
  // Two cases fail while converting a value, two in the BeforePost set below. Error is the field
  // name or thrown text expected in the report.
  const std::vector<TCase> Cases{
      {"update with a value that does not convert", ClientRecord("update", R"({"ID":5,"NAME":"Bad","LAST":"abc"})"),
       "LAST"},
      {"insert with a value that does not convert", ClientRecord("new", R"({"ID":40,"NAME":"Bad","OPEN":"x,y"})"),
       "OPEN"},
      {"update the table refuses", ClientRecord("update", R"({"ID":5,"NAME":"Bad","LAST":"-1"})"), "refused"},
      {"insert the table refuses", ClientRecord("new", R"({"ID":40,"NAME":"Bad","LAST":"-1"})"), "refused"},
  };
  Start();
  // The table refuses a negative LAST before storing anything.
  Table.BeforePost = [Saved = Table.BeforePost](platform::TMemoryTable* DataSet) {
    if (DataSet->FieldByName("LAST").AsFloat() < 0) throw platform::EDatabaseError("refused");
    Saved(DataSet);
  };
  for (const TCase& Case : Cases) {
    SCOPED_TRACE(Case.Name);
    Errors.clear();
    Events.clear();
    Send(Sender, Case.Text);
    // Each failed change yields exactly one error in the fixture's Errors.
    ASSERT_EQ(Errors.size(), 1u);
    EXPECT_NE(Errors[0].find(Case.Error), std::string::npos) << Errors[0];
    // Browse state and not Modified show that the edit or insert was cancelled, not left open.
    EXPECT_EQ(Table.State(), TDataSetState::dsBrowse);
    EXPECT_FALSE(Table.Modified());
    EXPECT_EQ(Table.RecordCount(), 20);
    EXPECT_EQ(Value(5, "LAST"), 9015);
    EXPECT_EQ(Table.FieldByName("NAME").AsString(), "Symbol 5");
    EXPECT_TRUE(Watcher->Texts.empty());
    // No after-event, and the message went no further.
    ASSERT_EQ(Events.size(), 1u);
    // The one event is the before-event for the record's kind; rfind at position 0 tests the
    // prefix.
    EXPECT_EQ(Events[0].rfind("before ", 0), 0u);

    // The next step of the simulator changes its own quote and nothing else.
    GoTo(9);
    // If the failed change had left values pending, this post would carry them. The announcement
    // must show quote 9 with its own NAME.
    Table.Edit();
    Table.FieldByName("LAST").SetAsFloat(9000);
    Table.Post();
    ASSERT_EQ(Watcher->Texts.size(), 1u);
    EXPECT_NE(Watcher->Texts[0].find(R"("dataset":{"ID":9,"NAME":"Symbol 9")"), std::string::npos);
    Watcher->Texts.clear();
    // Refilling restores quote 9's LAST for the next case, and its announcements are cleared so
    // that case starts with empty Texts.
    FillQuotes(Table);
    Watcher->Texts.clear();
  }
}

TEST_F(TDatasetApplyTest, AFailedChangeUnderWhereChangedLeavesNoStaleDeltaBehind) {
  Start(TwsDatasetUpdateMode::upWhereChanged);
  // "abc" cannot convert, so the update fails under upWhereChanged.
  Send(Sender, ClientRecord("update", R"({"ID":5,"LAST":"abc"})"));
  ASSERT_EQ(Errors.size(), 1u);
  Sender->Texts.clear();
  // Synchronize is called directly. Texts[5] is quote 5 after the start text, and it must come
  // whole with NAME, not as the failed change's delta.
  Protocol->Synchronize(Sender.get());
  ASSERT_EQ(Sender->Texts.size(), 22u);
  EXPECT_NE(Sender->Texts[5].find(R"("NAME":"Symbol 5")"), std::string::npos);
}

}  // namespace

namespace {

// The server's own answers, read back by a client side: they raise the message
// object's synchronisation and metadata events, unless OnBeforeDatasetUpdate takes them.
TEST(DatasetMessageAnswers, ReadingTheServersAnswersRaisesTheirEvents) {
  // A client-side message object alone, with no server, reading texts a server sends.
  platform::TMemoryTable Table{"cdsQuotes"};
  DefineQuotes(Table);
  TqvrWSMessageDataset Message;
  Message.SetDataSet(&Table);
  std::vector<std::string> Events;
  bool Take = false;
  // Take is read as each text arrives, so setting it before the second pass makes every text
  // handled.
  Message.OnBeforeDatasetUpdate = [&](TqvrWSConnection*, TqvrJSON*, bool& Handled) { Handled = Take; };
  Message.OnBeforeSynchronize = [&](TqvrWSConnection*, TqvrJSON* JSON) {
    Events.push_back("start " + JSON->Node("dataset_recordcount")->Value());
  };
  Message.OnAfterSynchronize = [&](TqvrWSConnection*, TqvrJSON* JSON) {
    Events.push_back("end " + JSON->Node("dataset_name")->Value());
  };
  Message.OnMetaData = [&](TqvrWSConnection*, TqvrJSON* JSON) {
    // Reads the fieldname of the first field in the metadata object.
    Events.push_back("metadata " + JSON->Node("field0")->JSONObject()->Node("fieldname")->Value());
  };
  const std::vector<std::string> Texts{
      R"({"jsonrpc":"2.0","result":{"method":"qvr@dataset@req@records@start","dataset_name":"cdsQuotes","dataset_recordcount":20}})",
      R"({"jsonrpc":"2.0","result":{"method":"qvr@dataset@req@records@end","dataset_name":"cdsQuotes"}})",
      R"({"jsonrpc":"2.0","result":{"method":"qvr@metadata","channel":"","dataset_name":"cdsQuotes","metadata":{"field0":{"fieldname":"ID"}}}})",
      R"({"jsonrpc":"2.0","result":{"method":"qvr@metadata","channel":"","dataset_name":"cdsQuotes"}})",
  };
  for (const std::string& Text : Texts) Message.Read(Text);
  // Four texts, three events: the metadata answer without a "metadata" member raises no metadata
  // event.
  EXPECT_EQ(Events, (std::vector<std::string>{"start 20", "end cdsQuotes", "metadata ID"}));
  Events.clear();
  Take = true;
  // With Take set, OnBeforeDatasetUpdate marks each text handled, and none of the three events
  // fires.
  for (const std::string& Text : Texts) Message.Read(Text);
  EXPECT_TRUE(Events.empty());
}

TEST(DatasetMessageAnswers, TheMessageObjectTakesOverTheServersFormatSettingsWhenItIsMade) {
  TqvrWSPServer_Dataset Server;
  TqvrWSDatasetFormatSettings Settings;
  Settings.DecimalSeparator = '.';
  Server.SetFormatSettings(Settings);
  Server.SetUpdateMode(TwsDatasetUpdateMode::upWhereChanged);
  Server.SetAutoEscapeText(true);
  Server.SetEncodeBase64(true);
  // The message object is taken only after every setting is made, and it holds them from then on.
  TqvrWSMessageDataset& Message = Server.WSMessageDataset();
  EXPECT_EQ(Message.FormatSettings(), Settings);
  EXPECT_EQ(Message.UpdateMode(), TwsDatasetUpdateMode::upWhereChanged);
  EXPECT_TRUE(Message.AutoEscapeText());
  EXPECT_TRUE(Message.EncodeBase64());
  // Later changes stay with the server.
  Server.SetUpdateMode(TwsDatasetUpdateMode::upWhereAll);
  Server.SetFormatSettings(TqvrWSDatasetFormatSettings{});
  EXPECT_EQ(Message.UpdateMode(), TwsDatasetUpdateMode::upWhereChanged);
  EXPECT_EQ(Message.FormatSettings().DecimalSeparator, '.');
  // The server itself does hold the reset settings.
  EXPECT_EQ(Server.FormatSettings(), TqvrWSDatasetFormatSettings{});
}

}  // namespace
