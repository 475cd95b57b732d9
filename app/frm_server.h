#pragma once
// TfrmServer: the server console without its toolkit. It owns the WebSocket
// server, the dataset protocol component bound to the quotes table, and the
// quotes data module; it fills the table, runs the simulator on Timer1, answers
// Start and Stop, and logs what the dataset protocol reports. A window (or the
// headless program) draws it and forwards its buttons. Main thread only; a main
// loop must be installed before it is made.
#include <cstdint>
#include <memory>
#include <random>
#include <string>

#include "app/dm_quotes.h"
#include "app/memo_lines.h"
#include "platform/loop_timer.h"
#include "platform/memory_table.h"
#include "protocols/dataset/protocol_dataset_server.h"
#include "server/ws_server.h"

class TfrmServer {
public:
  TfrmServer();
  virtual ~TfrmServer();
  TfrmServer(const TfrmServer&) = delete;
  TfrmServer& operator=(const TfrmServer&) = delete;

  // ---- Parts of the window ----
  // The port the WebSocket server listens on (5413; 0 takes any free port);
  // Start hands it to WSServer.
  int Port = 5413;
  // Port 5413 on every address, built-in pages and scripts, events delivered to
  // the main thread (neAsynchronous); inactive until Start.
  TqvrWebSocketServer WSServer;
  platform::TDataSource dsQuotes;  // the grid's data source
  platform::TLoopTimer Timer1;     // 250 ms, disabled until Start
  TMemoLines memoLog;              // the log; a window mirrors it
  // Registered with WSServer; the quotes table is attached by FormCreate. Made
  // after memoLog, which its log handlers write to.
  TqvrWSPServer_Dataset WSPServer_dataset;

  // The data module; the first read creates it, which opens the empty table.
  TDMQuotes& DMQuotes();

  // ---- Handlers ----
  // Binds the grid and the dataset protocol to the quotes table, then presses Start.
  void FormCreate();
  // Activates the server, then fills the table and enables the simulator's
  // timer. An activation error (a port in use) passes on, the table not filled.
  void btnStartClick();
  // Disables the simulator's timer first, then deactivates the server, which
  // closes every connection.
  void btnStopClick();
  void Timer1Timer();
  // Open the demonstration page in the named browser.
  void btnChromeClick();
  void btnFirefoxClick();
  void btnSafariClick();
  void btnExplorerClick();

  // Starts the program that the desktop knows by ProgramName with index.html,
  // beside our executable, as its one argument. Whether it started is not
  // examined: a name that resolves to nothing changes nothing.
  virtual void OpenBrowser(const std::string& ProgramName);

  // The log handlers of WSPServer_dataset: one line each in memoLog.
  void WSPServer_datasetConnect(TqvrWSConnection* Connection);
  void WSPServer_datasetDisconnect(TqvrWSConnection* Connection, int Code);
  void WSPServer_datasetError(TqvrWSConnection* Connection, const std::string& Error);
  void WSPServer_datasetMessage(TqvrWSConnection* Connection, const std::string& Text);
  void WSPServer_datasetSubscription(TqvrWSConnection* Connection, const std::string& Subscription);
  void WSPServer_datasetUnSubscription(TqvrWSConnection* Connection, const std::string& Subscription);

  // ---- Simulator ----
  // Empties the table and appends quotes 1 to 20 with fresh random prices.
  void FillQuotes();
  // One step: a random quote's LAST moves by -20 .. +19 from its rounded value,
  // widening HIGH or LOW; a quote that is gone is skipped.
  void ChangeRandomQuote();

protected:
  // A uniform integer from [From, To).
  virtual std::int64_t Random(std::int64_t From, std::int64_t To);
  // Re-seeds the generator from the high-resolution clock mixed with one draw
  // from the current state.
  virtual void Randomize();

private:
  std::mt19937 FRandom;
  // Made last, destroyed first: the table goes before the parts that hook it.
  std::unique_ptr<TDMQuotes> FDMQuotes;
};
