// TfrmServer's non-visual parts: the server and dataset protocol settings, the
// create, Start and Stop handlers, and the six log lines raised through the
// protocol component on the main loop.
#include "app/frm_server.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "platform/event_loop.h"

namespace {

// A connection with no socket. Text writes collect in Texts, binary writes are dropped, and Close
// goes straight to Disconnect, which records the close code and marks the connection disconnected.
class TLoggedConnection : public TqvrWSConnection {
public:
  std::vector<std::string> Texts;

  void WriteData(std::string_view aText, int = 0, TwsStreaming = TwsStreaming::stmNone) override {
    Texts.emplace_back(aText);
  }
  void WriteData(TqvrWSBinary, int = 0, TwsStreaming = TwsStreaming::stmNone) override {}
  void Close(int aCloseCode = 1000) override { Disconnect(aCloseCode); }
  void Disconnect(int aCloseCode = 1000) override {
    SetCloseCode(aCloseCode);
    SetDisconnected();
  }
  void DisconnectPeer() override { SetDisconnected(); }
};

class FrmServerTest : public ::testing::Test {
protected:
  FrmServerTest() { platform::SetMainLoop(&Loop); }
  // Form is reset while the loop is still the main loop. Left to member destruction, it would be
  // destroyed only after SetMainLoop(nullptr) had run.
  ~FrmServerTest() override {
    Form.reset();
    platform::SetMainLoop(nullptr);
  }

  platform::TEventLoop Loop;
  std::unique_ptr<TfrmServer> Form = std::make_unique<TfrmServer>();
};

// Checks the values the form gives its parts before FormCreate runs.
TEST_F(FrmServerTest, PartsCarryThisSystemsSettings) {
  const TqvrWebSocketServer& Server = Form->WSServer;
  EXPECT_FALSE(Server.Active());
  EXPECT_EQ(Server.Port, 5413);
  EXPECT_EQ(Form->Port, 5413);
  EXPECT_TRUE(Server.Bindings.empty());
  EXPECT_EQ(Server.MaxConnections, 0);
  EXPECT_EQ(Server.NotifyEvents(), TwsNotifyEvent::neAsynchronous);
  EXPECT_TRUE(Server.Specifications.RFC6455);
  EXPECT_TRUE(Server.Specifications.Drafts.Hixie76);
  EXPECT_EQ(Server.SecurityOptions.OriginsAllowed, "");
  EXPECT_FALSE(Server.HeartBeat.Enabled);
  EXPECT_FALSE(Server.QueueOptions.AnyQueued());
  EXPECT_EQ(Server.Options.ReadTimeOut(), 10);
  EXPECT_EQ(Server.Options.WriteTimeOut, 0);
  EXPECT_TRUE(Server.Options.HTMLFiles);
  EXPECT_TRUE(Server.Options.JavascriptFiles);
  EXPECT_EQ(Server.Options.FragmentedMessages, TwsFragmentedMessages::frgOnlyBuffer);
  EXPECT_FALSE(Server.Options.CleanDisconnect);
  EXPECT_TRUE(Server.Options.RaiseDisconnectExceptions);
  EXPECT_FALSE(Server.Options.ValidateUTF8);

  TqvrWSPServer_Dataset& Dataset = Form->WSPServer_dataset;
  EXPECT_EQ(Dataset.Server(), &Form->WSServer);
  const auto Registered = Form->WSServer.Protocols();
  EXPECT_NE(std::find(Registered.begin(), Registered.end(), &Dataset), Registered.end());
  EXPECT_EQ(Dataset.Protocol(), "dataset.qvr.jsonrpc");
  EXPECT_EQ(Dataset.NotifyEvents(), TwsNotifyEvent::neAsynchronous);
  EXPECT_TRUE(Dataset.AutoSynchronize());
  EXPECT_TRUE(Dataset.NotifyUpdates());
  EXPECT_TRUE(Dataset.ApplyUpdates());
  EXPECT_EQ(Dataset.UpdateMode(), TwsDatasetUpdateMode::upWhereAll);
  EXPECT_FALSE(Dataset.AutoEscapeText());
  EXPECT_FALSE(Dataset.EncodeBase64());
  EXPECT_EQ(Dataset.FormatSettings(), TqvrWSDatasetFormatSettings{});
  EXPECT_FALSE(Dataset.RPCAuthentication.Enabled);
  EXPECT_EQ(Dataset.DataSet(), nullptr);  // attached by the create handler

  EXPECT_FALSE(Form->Timer1.Enabled());
  EXPECT_EQ(Form->Timer1.Interval(), 250);
}

TEST_F(FrmServerTest, CreateAttachesTheTableAndStartsStopStops) {
  // Port 0 binds any free port, so the test does not depend on 5413 being free.
  Form->Port = 0;
  Form->FormCreate();
  platform::TMemoryTable& Quotes = Form->DMQuotes().cdsQuotes;
  EXPECT_EQ(Form->dsQuotes.DataSet, &Quotes);
  EXPECT_EQ(Form->WSPServer_dataset.DataSet(), &Quotes);
  EXPECT_EQ(Form->WSPServer_dataset.WSMessageDataset().DataSet(), &Quotes);
  EXPECT_TRUE(Form->WSServer.Active());
  EXPECT_FALSE(Form->WSServer.BoundPorts().empty());
  // FormCreate both fills the 20 quotes and starts Timer1, beyond activating the server.
  EXPECT_EQ(Quotes.RecordCount(), 20);
  EXPECT_TRUE(Form->Timer1.Enabled());

  Form->btnStopClick();
  EXPECT_FALSE(Form->Timer1.Enabled());
  EXPECT_FALSE(Form->WSServer.Active());
  // Stopping leaves the quotes in the table.
  EXPECT_EQ(Quotes.RecordCount(), 20);

  Form->btnStartClick();
  EXPECT_TRUE(Form->WSServer.Active());
  EXPECT_TRUE(Form->Timer1.Enabled());
  Form->btnStopClick();
}

// First holds a port and Form then asks for the same one. The bind fails, FormCreate throws, and
// the test expects no quotes and no timer after that failure.
TEST_F(FrmServerTest, AStartThatCannotListenLeavesTheTableEmptyAndTheTimerOff) {
  TfrmServer First;
  First.Port = 0;
  First.btnStartClick();
  ASSERT_FALSE(First.WSServer.BoundPorts().empty());

  Form->Port = First.WSServer.BoundPorts().front();
  // The bind failure comes out of FormCreate as an exception, whose type the test leaves open.
  EXPECT_ANY_THROW(Form->FormCreate());
  EXPECT_FALSE(Form->WSServer.Active());
  EXPECT_EQ(Form->DMQuotes().cdsQuotes.RecordCount(), 0);
  EXPECT_FALSE(Form->Timer1.Enabled());
  First.btnStopClick();
}

TEST_F(FrmServerTest, TheProtocolsEventsBecomeTheSixLogLines) {
  Form->Port = 0;
  Form->FormCreate();
  // The connection is handed to the protocol's notify methods directly, with no socket behind it.
  auto Connection = std::make_shared<TLoggedConnection>();
  Connection->Protocol = "dataset.qvr.jsonrpc";
  Connection->SetEnabled(true);
  const std::string Guid = Connection->Guid();
  TqvrWSPServer_Dataset& Dataset = Form->WSPServer_dataset;
  // Each event is posted to the main loop (neAsynchronous) and raised there.
  auto Message = [&](const std::string& Text) {
    // Each message is processed at once, so its log line lands in the order of these calls.
    Dataset.DoNotifyMessage(Connection, Text);
    Loop.ProcessPending();
  };
  Dataset.DoNotifyConnect(Connection);
  Loop.ProcessPending();
  EXPECT_EQ(Connection->Texts.size(), 24u);  // session, metadata and the 22 texts of the synchronisation
  Message(R"({"jsonrpc":"2.0","method":"qvr@subscribe","params":{"channel":"qvr@dataset@update"}})");
  Loop.ProcessPending();
  Message(R"({"jsonrpc":"2.0","method":"qvr@message","params":{"message":"hi"}})");
  // A version other than 2.0 gives the fourth log line, "Error decoding message."
  Message(R"({"jsonrpc":"1.0"})");
  Message(R"({"jsonrpc":"2.0","method":"qvr@unsubscribe","params":{"channel":"qvr@dataset@update"}})");
  Loop.ProcessPending();
  // Close(1000) records the code before the disconnect event, and that event's log line shows it
  // as "Disconnected (1000)".
  Connection->Close(1000);
  Dataset.DoNotifyDisconnect(Connection);
  Loop.ProcessPending();
  // Exactly six lines, in event order: the texts written during synchronisation add none.
  EXPECT_EQ(Form->memoLog.Items(), (std::vector<std::string>{
                                       "Connected: " + Guid,
                                       "Subscribed: " + Guid + ":qvr@dataset@update",
                                       "Message Received (" + Guid + "): hi",
                                       "Error: " + Guid + ":Error decoding message.",
                                       "Unsubscribed: " + Guid + ":qvr@dataset@update",
                                       "Disconnected (1000): " + Guid,
                                   }));
  // Stops the server and timer before the fixture destroys the form.
  Form->btnStopClick();
}

TEST_F(FrmServerTest, TheTableGoesFirstWhenTheFormIsDestroyed) {
  Form->Port = 0;
  Form->FormCreate();
  // The protocol component outlives the table that it hooked: destroying the
  // form must not reach it through those hooks (the sanitizers watch).
  Form.reset();
  // Reaching this line is the whole check: a use of freed memory during destruction would be
  // caught by the sanitizers instead.
  SUCCEED();
}

}  // namespace
