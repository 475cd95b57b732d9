// brevane-grid: publishes a live table of stock quotes to browsers over WebSocket.
#include <pthread.h>

#include <atomic>
#include <charconv>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "app/frm_server.h"
#include "platform/event_loop.h"

#ifdef QVR_WITH_QT
#include "app/qt/console.h"
#endif

#ifndef QVR_VERSION
#define QVR_VERSION "dev"
#endif

namespace {

struct TOptions {
  bool Headless = false;
  int Port = 5413;
  int Interval = 250;  // ms between quote changes
  // Server settings applied before the server starts; all off by default.
  bool PerMessageDeflate = false;
  bool DeflateFrame = false;
  int HeartBeatInterval = 0;  // seconds; 0: no heartbeat
  int HeartBeatTimeout = 0;   // seconds; 0: nobody is dropped
};

const char* const Usage =
    "Usage: brevane-grid [options]\n"
    "Publishes a live table of stock quotes to browsers over WebSocket.\n"
    "\n"
    "  --headless      run without a window (the default where no display exists)\n"
    "  --port N        TCP port for WebSocket and HTTP (default 5413; 0 picks a free one)\n"
    "  --interval MS   milliseconds between quote changes (default 250)\n"
    "  --permessage-deflate        accept the permessage-deflate compression extension\n"
    "  --deflate-frame             accept the x-webkit-deflate-frame compression extension\n"
    "  --heartbeat INTERVAL[,TIMEOUT]\n"
    "                  ping every connection every INTERVAL seconds; with TIMEOUT, drop\n"
    "                  connections that leave pings unanswered that many seconds\n"
    "  --help          show this text and exit\n"
    "  --version       show the version and exit\n";

std::optional<int> ParseInt(std::string_view Text, int Min, int Max) {
  int Value = 0;
  auto [End, Error] = std::from_chars(Text.data(), Text.data() + Text.size(), Value);
  if (Error != std::errc() || End != Text.data() + Text.size() || Value < Min || Value > Max) return std::nullopt;
  return Value;
}

// Returns an exit status when the program should stop at once.
std::optional<int> ParseOptions(int argc, char** argv, TOptions& Options) {
  for (int I = 1; I < argc; ++I) {
    std::string_view Arg = argv[I];
    auto Number = [&](const char* Name, int Min, int Max, int& Target) -> bool {
      if (I + 1 >= argc) {
        std::fprintf(stderr, "brevane-grid: %s needs a value\n", Name);
        return false;
      }
      auto Value = ParseInt(argv[++I], Min, Max);
      if (!Value) {
        std::fprintf(stderr, "brevane-grid: %s must be a number from %d to %d, not '%s'\n", Name, Min, Max, argv[I]);
        return false;
      }
      Target = *Value;
      return true;
    };
    if (Arg == "--help" || Arg == "-h") {
      std::fputs(Usage, stdout);
      return 0;
    } else if (Arg == "--version") {
      std::printf("brevane-grid %s\n", QVR_VERSION);
      return 0;
    } else if (Arg == "--headless") {
      Options.Headless = true;
    } else if (Arg == "--port") {
      if (!Number("--port", 0, 65535, Options.Port)) return 2;
    } else if (Arg == "--interval") {
      if (!Number("--interval", 1, 3600000, Options.Interval)) return 2;
    } else if (Arg == "--permessage-deflate") {
      Options.PerMessageDeflate = true;
    } else if (Arg == "--deflate-frame") {
      Options.DeflateFrame = true;
    } else if (Arg == "--heartbeat") {
      const std::string_view Value = I + 1 < argc ? std::string_view(argv[I + 1]) : std::string_view();
      const std::size_t Comma = Value.find(',');
      auto Interval = ParseInt(Value.substr(0, Comma), 1, 86400);
      auto Timeout = Comma == std::string_view::npos ? std::optional<int>(0) : ParseInt(Value.substr(Comma + 1), 0, 86400);
      if (!Interval || !Timeout) {
        std::fprintf(stderr, "brevane-grid: --heartbeat needs INTERVAL[,TIMEOUT] in seconds (1 to 86400), not '%s'\n",
                     std::string(Value).c_str());
        return 2;
      }
      ++I;
      Options.HeartBeatInterval = *Interval;
      Options.HeartBeatTimeout = *Timeout;
    } else {
      std::fprintf(stderr, "brevane-grid: unknown option '%s'\n%s", argv[I], Usage);
      return 2;
    }
  }
  return std::nullopt;
}

// SIGINT and SIGTERM are blocked in every thread and taken by one thread with
// sigwait, which hands the stop to the main loop: nothing runs in a signal handler.
class TSignalWatcher {
public:
  TSignalWatcher(platform::TMainLoop& Loop, std::function<void()> OnStop) : FLoop(Loop), FOnStop(std::move(OnStop)) {
    FThread = std::thread([this] { Watch(); });
  }
  ~TSignalWatcher() {
    FDone = true;
    // Wakes the sigwait; the signal is blocked, so it is only ever received there.
    pthread_kill(FThread.native_handle(), SIGTERM);
    FThread.join();
  }
  // Call first in main, before any thread starts, so every thread inherits the mask.
  static void BlockSignals() {
    sigset_t Set = Signals();
    pthread_sigmask(SIG_BLOCK, &Set, nullptr);
  }

private:
  static sigset_t Signals() {
    sigset_t Set;
    sigemptyset(&Set);
    sigaddset(&Set, SIGINT);
    sigaddset(&Set, SIGTERM);
    return Set;
  }
  void Watch() {
    sigset_t Set = Signals();
    bool Stopping = false;
    for (;;) {
      int Signal = 0;
      if (sigwait(&Set, &Signal) != 0) continue;
      if (FDone) return;
      if (!Stopping) {
        // A clean stop on the main thread: the timer first, then the loop.
        Stopping = true;
        FLoop.Post([this] {
          FOnStop();
          FLoop.Quit();
        });
      } else {
        FLoop.Quit();  // a second signal: do not wait for the stop
      }
    }
  }

  platform::TMainLoop& FLoop;
  std::function<void()> FOnStop;
  std::atomic<bool> FDone{false};
  std::thread FThread;
};

// The port the server really bound, for whoever started us with --port 0.
void ReportListening(TfrmServer& Form) {
  const std::vector<int> Ports = Form.WSServer.BoundPorts();
  if (Ports.empty()) return;
  std::fprintf(stderr, "listening on port %d\n", Ports.front());
  std::fflush(stderr);
}

// Headless, the log lines are the program's output: one per line, as they come.
void LogToStandardOutput(TfrmServer& Form) {
  Form.memoLog.OnChange = [&Form] {
    std::fputs(Form.memoLog.Items().back().c_str(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
  };
}

}  // namespace

int main(int argc, char** argv) {
  TSignalWatcher::BlockSignals();
  TOptions Options;
  if (auto Status = ParseOptions(argc, argv, Options)) return *Status;
#ifdef QVR_WITH_QT
  std::unique_ptr<TConsoleApplication> Gui;
  if (!Options.Headless) {
    if (TConsoleApplication::DisplayAvailable())
      Gui = std::make_unique<TConsoleApplication>(argc, argv);
    else
      std::fprintf(stderr, "brevane-grid: no display; running headless\n");
  }
#else
  if (!Options.Headless)
    std::fprintf(stderr, "brevane-grid: this build has no window; running headless\n");
#endif

  platform::TEventLoop HeadlessLoop;
#ifdef QVR_WITH_QT
  platform::TMainLoop& Loop = Gui ? Gui->Loop() : HeadlessLoop;
#else
  platform::TMainLoop& Loop = HeadlessLoop;
#endif
  platform::SetMainLoop(&Loop);
  int Status = 0;
  {
    TfrmServer Form;
    Form.Port = Options.Port;
    Form.Timer1.SetInterval(Options.Interval);
    Form.WSServer.Extensions.PerMessage_Deflate.Enabled = Options.PerMessageDeflate;
    Form.WSServer.Extensions.DeflateFrame.Enabled = Options.DeflateFrame;
    if (Options.HeartBeatInterval > 0) {
      Form.WSServer.HeartBeat.Enabled = true;
      Form.WSServer.HeartBeat.Interval = Options.HeartBeatInterval;
      Form.WSServer.HeartBeat.Timeout = Options.HeartBeatTimeout;
    }
    // Stop closes every connection; their disconnections are raised before the
    // loop ends, so each is logged.
    TSignalWatcher Watcher(Loop, [&Form, &Loop] {
      Form.btnStopClick();
      Loop.ProcessPending();
    });
    try {
#ifdef QVR_WITH_QT
      if (Gui) {
        // The window runs the create handler and reports its errors itself.
        TConsoleWindow Window(Form);
        if (Form.WSServer.Active()) ReportListening(Form);
        Status = Gui->Run();
      } else
#endif
      {
        LogToStandardOutput(Form);
        try {
          Form.FormCreate();
        } catch (const std::exception& E) {
          throw std::runtime_error("cannot start the server on port " + std::to_string(Options.Port) + ": " +
                                   E.what());
        }
        ReportListening(Form);
        Loop.Run();
      }
    } catch (const std::exception& E) {
      std::fprintf(stderr, "brevane-grid: %s\n", E.what());
      Status = 1;
    }
  }
  platform::SetMainLoop(nullptr);
  return Status;
}
