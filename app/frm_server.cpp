/*
 * Sets up the WebSocket server, its dataset protocol component and Timer1 in the constructor.
 * FormCreate attaches the lazily made quotes table to the grid source and the protocol, then
 * starts. Start activates the server, refills the table and enables Timer1, whose ticks each try
 * to move one quote. Every post goes through the table's before-post handler, which recomputes
 * CHANGE. The protocol's handlers only append lines to memoLog, and Random and Randomize share one
 * Mersenne Twister that is reseeded before each fill and each step.
 */
#include "app/frm_server.h"

#include <chrono>
#include <cmath>
#include <string>

#include "platform/shell.h"

namespace {

// Handlers are given a connection; a missing one is logged without a Guid.
std::string GuidOf(const TqvrWSConnection* Connection) { return Connection ? Connection->Guid() : std::string(); }

}  // namespace

TfrmServer::TfrmServer() {
  // The window's stored settings; each component applies them when loading ends.
  WSServer.BeginLoading();
  WSServer.Port = Port;
  WSServer.SetNotifyEvents(TwsNotifyEvent::neAsynchronous);
  WSServer.Options.HTMLFiles = true;
  WSServer.Options.JavascriptFiles = true;
  WSServer.SetActive(false);

  Timer1.SetInterval(250);
  Timer1.OnTimer = [this] { Timer1Timer(); };

  WSPServer_dataset.BeginLoading();
  WSPServer_dataset.SetServer(&WSServer);
  WSPServer_dataset.SetAutoSynchronize(true);
  WSPServer_dataset.SetNotifyUpdates(true);
  WSPServer_dataset.SetApplyUpdates(true);
  WSPServer_dataset.SetUpdateMode(TwsDatasetUpdateMode::upWhereAll);
  WSPServer_dataset.SetAutoEscapeText(false);
  WSPServer_dataset.SetEncodeBase64(false);
  WSPServer_dataset.RPCAuthentication.Enabled = false;
  WSPServer_dataset.OnConnect = [this](TqvrWSConnection* Connection) { WSPServer_datasetConnect(Connection); };
  WSPServer_dataset.OnDisconnect = [this](TqvrWSConnection* Connection, int Code) {
    WSPServer_datasetDisconnect(Connection, Code);
  };
  WSPServer_dataset.OnError = [this](TqvrWSConnection* Connection, const std::string& Error) {
    WSPServer_datasetError(Connection, Error);
  };
  WSPServer_dataset.OnMessage = [this](TqvrWSConnection* Connection, const std::string& Text) {
    WSPServer_datasetMessage(Connection, Text);
  };
  WSPServer_dataset.OnSubscription = [this](TqvrWSConnection* Connection, const std::string& Subscription) {
    WSPServer_datasetSubscription(Connection, Subscription);
  };
  WSPServer_dataset.OnUnSubscription = [this](TqvrWSConnection* Connection, const std::string& Subscription) {
    WSPServer_datasetUnSubscription(Connection, Subscription);
  };

  WSServer.Loaded();
  WSPServer_dataset.Loaded();  // registers with WSServer
}

TfrmServer::~TfrmServer() {
  // No tick may reach a data module that is going.
  Timer1.OnTimer = nullptr;
  Timer1.SetEnabled(false);
}

TDMQuotes& TfrmServer::DMQuotes() {
  // FormCreate and the simulator both reach the table through here, so whichever comes first
  // creates the module and opens its empty table.
  if (!FDMQuotes) FDMQuotes = std::make_unique<TDMQuotes>();
  return *FDMQuotes;
}

void TfrmServer::FormCreate() {
  dsQuotes.DataSet = &DMQuotes().cdsQuotes;
  WSPServer_dataset.SetDataSet(&DMQuotes().cdsQuotes);
  btnStartClick();
}

void TfrmServer::btnStartClick() {
  // Port is read again at every Start, so a value set after construction, as main does, takes
  // effect here.
  WSServer.Port = Port;
  WSServer.SetActive(true);
  // Each Start empties and refills the table, so rows changed or added by browsers do not survive
  // a Stop and Start.
  FillQuotes();
  Timer1.SetEnabled(true);
}

void TfrmServer::btnStopClick() {
  Timer1.SetEnabled(false);
  WSServer.SetActive(false);
}

void TfrmServer::Timer1Timer() { ChangeRandomQuote(); }

void TfrmServer::btnChromeClick() { OpenBrowser("chrome"); }

void TfrmServer::btnFirefoxClick() { OpenBrowser("firefox"); }

void TfrmServer::btnSafariClick() { OpenBrowser("safari"); }

void TfrmServer::btnExplorerClick() { OpenBrowser("explorer"); }

void TfrmServer::OpenBrowser(const std::string& ProgramName) {
  platform::ShellExecute(ProgramName, platform::ExecutableFolder() + "index.html");
}

void TfrmServer::WSPServer_datasetConnect(TqvrWSConnection* Connection) {
  memoLog.Add("Connected: " + GuidOf(Connection));
}

void TfrmServer::WSPServer_datasetDisconnect(TqvrWSConnection* Connection, int Code) {
  memoLog.Add("Disconnected (" + std::to_string(Code) + "): " + GuidOf(Connection));
}

void TfrmServer::WSPServer_datasetError(TqvrWSConnection* Connection, const std::string& Error) {
  memoLog.Add("Error: " + GuidOf(Connection) + ":" + Error);
}

void TfrmServer::WSPServer_datasetMessage(TqvrWSConnection* Connection, const std::string& Text) {
  memoLog.Add("Message Received (" + GuidOf(Connection) + "): " + Text);
}

void TfrmServer::WSPServer_datasetSubscription(TqvrWSConnection* Connection, const std::string& Subscription) {
  memoLog.Add("Subscribed: " + GuidOf(Connection) + ":" + Subscription);
}

void TfrmServer::WSPServer_datasetUnSubscription(TqvrWSConnection* Connection, const std::string& Subscription) {
  memoLog.Add("Unsubscribed: " + GuidOf(Connection) + ":" + Subscription);
}

std::int64_t TfrmServer::Random(std::int64_t From, std::int64_t To) {
  // The upper bound passed is To - 1, so To is exclusive and must be greater than From. For
  // example, Random(1, 21) yields 1 to 20, the IDs FillQuotes appends.
  return std::uniform_int_distribution<std::int64_t>(From, To - 1)(FRandom);
}

void TfrmServer::Randomize() {
  // The clock count is split into its low and high 32 bits so that both halves feed the seed
  // sequence.
  auto Counter = static_cast<std::uint64_t>(std::chrono::high_resolution_clock::now().time_since_epoch().count());
  std::uint32_t Previous = FRandom();
  std::seed_seq Seed{static_cast<std::uint32_t>(Counter), static_cast<std::uint32_t>(Counter >> 32), Previous};
  FRandom.seed(Seed);
}

void TfrmServer::FillQuotes() {
  Randomize();
  platform::TMemoryTable& Table = DMQuotes().cdsQuotes;
  Table.EmptyDataSet();
  for (int I = 1; I <= 20; ++I) {
    // Base moves every price of one quote by the same amount, from -5000 to 4999. Example: Base
    // -120 with an OPEN draw of 8310 gives OPEN 8190.
    double Base = static_cast<double>(Random(-5000, 5000));
    Table.Append();
    Table.FieldByName("ID").SetAsInteger(I);
    Table.FieldByName("NAME").SetAsString("Symbol " + std::to_string(I));
    Table.FieldByName("EXCHANGE").SetAsString("Exchange");
    // Before Base, OPEN is 8300 to 8319, HIGH 8320 to 8399 and LOW 8200 to 8299, so LOW < OPEN <
    // HIGH. LAST, at 8200 to 8399, may fall outside LOW and HIGH.
    Table.FieldByName("OPEN").SetAsFloat(Base + static_cast<double>(Random(8300, 8320)));
    Table.FieldByName("HIGH").SetAsFloat(Base + static_cast<double>(Random(8320, 8400)));
    Table.FieldByName("LOW").SetAsFloat(Base + static_cast<double>(Random(8200, 8300)));
    Table.FieldByName("LAST").SetAsFloat(Base + static_cast<double>(Random(8200, 8400)));
    // Post runs the module's before-post handler, which sets CHANGE from this row's LAST and OPEN.
    Table.Post();
  }
}

void TfrmServer::ChangeRandomQuote() {
  Randomize();
  platform::TMemoryTable& Table = DMQuotes().cdsQuotes;
  // The same 1 to 20 range of IDs that FillQuotes appends.
  std::int64_t Id = Random(1, 21);
  if (!Table.FindKey({Id})) return;  // deleted by a browser
  // These field references are read and written on the record that FindKey located.
  platform::TField& Last = Table.FieldByName("LAST");
  platform::TField& High = Table.FieldByName("HIGH");
  platform::TField& Low = Table.FieldByName("LOW");
  // Read before editing: a LAST that a browser made too large for an integer
  // fails here and leaves the quote as it was.
  std::int64_t L = Last.AsInteger();
  Table.Edit();
  try {
    // Example: with L 8310, the new LAST is drawn from 8290 to 8329.
    Last.SetAsFloat(static_cast<double>(Random(L - 20, L + 20)));
    // A null or NaN HIGH or LOW (stored by a browser) compares undefined: widen.
    if (High.IsNull() || !(Last.AsFloat() <= High.AsFloat())) High.SetAsFloat(Last.AsFloat());
    if (Low.IsNull() || !(Last.AsFloat() >= Low.AsFloat())) Low.SetAsFloat(Last.AsFloat());
    // This post runs the before-post handler again, so CHANGE follows the new LAST.
    Table.Post();
  } catch (...) {
    // A refused post must not stay pending for the next step to post again.
    if (Table.State() != platform::TDataSetState::dsBrowse) Table.Cancel();
    // After the cancel, the error still reaches the caller of the step, which is Timer1Timer on a
    // tick.
    throw;
  }
}
