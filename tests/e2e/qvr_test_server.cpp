// A message protocol server for black-box and browser tests.
//
//   qvr_test_server [--port N]
//
// Listens on 127.0.0.1, port N (default 0: any free port), with a
// TqvrWSProtocol_qvr_Server on the subprotocol "qvr.jsonrpc" and the built-in
// scripts and pages served (Options.HTMLFiles). Prints "listening on port N" on
// standard error once it accepts connections; stops on SIGINT or SIGTERM.
//
// Channel masks are on (UseMatchesMask). Calls are limited to the methods
// below; any other is refused by the protocol with -32601:
//   "sum"    params "1,2" or [1,2]: the sum as a number text ("3")
//   "echo"   the params as they came
//   "fail"   answered with the error -32000 "Failure", data = the params
//   "events" what the protocol raised for the calling connection so far, as a JSON
//            list of texts: "connect", "subscription:<channel>",
//            "unsubscription:<channel>", "message:<text>",
//            "notification:<method>:<params>", "acknowledgment:<id>"
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/event_loop.h"
#include "protocols/message/json.h"
#include "protocols/message/protocol_qvr_server.h"
#include "server/ws_server.h"

namespace {

// "1,2", "[1,2]" or "[1, 2.5]": the sum of the numbers in it.
std::string Sum(const std::string& Params) {
  double Total = 0;
  std::string Number;
  auto Flush = [&] {
    if (!Number.empty()) Total += std::strtod(Number.c_str(), nullptr);
    Number.clear();
  };
  for (char C : Params) {
    if ((C >= '0' && C <= '9') || C == '.' || C == '-' || C == 'e' || C == 'E' || C == '+')
      Number += C;
    else
      Flush();
  }
  Flush();
  return FormatJSONDouble(Total);
}

int PortArgument(int Count, char** Arguments) {
  for (int I = 1; I < Count; ++I) {
    const std::string Argument = Arguments[I];
    if (Argument == "--port" && I + 1 < Count) return std::atoi(Arguments[++I]);
    std::fprintf(stderr, "usage: qvr_test_server [--port N]\n");
    std::exit(2);
  }
  return 0;
}

}  // namespace

int main(int Count, char** Arguments) {
  const int Port = PortArgument(Count, Arguments);
  // Signals are taken by a thread of their own, which quits the loop.
  sigset_t Signals;
  sigemptyset(&Signals);
  sigaddset(&Signals, SIGINT);
  sigaddset(&Signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &Signals, nullptr);

  platform::TEventLoop Loop;
  platform::SetMainLoop(&Loop);
  {
    TqvrWebSocketServer Server;
    Server.Bindings = {{"127.0.0.1", Port, 4}};
    Server.Options.HTMLFiles = true;

    TqvrWSProtocol_qvr_Server Protocol;
    Protocol.SetUseMatchesMask(true);
    Protocol.RPCAuthentication.Enabled = true;
    Protocol.RPCAuthentication.Methods = {"sum", "echo", "fail", "events"};

    // Event log per connection Guid; main thread only.
    std::map<std::string, std::vector<std::string>> Events;
    auto Log = [&](TqvrWSConnection* Connection, std::string Event) {
      if (Connection) Events[Connection->Guid()].push_back(std::move(Event));
    };
    Protocol.OnConnect = [&](TqvrWSConnection* C) { Log(C, "connect"); };
    Protocol.OnDisconnect = [&](TqvrWSConnection* C, int) { Events.erase(C->Guid()); };
    Protocol.OnSubscription = [&](TqvrWSConnection* C, const std::string& Channel) {
      Log(C, "subscription:" + Channel);
    };
    Protocol.OnUnSubscription = [&](TqvrWSConnection* C, const std::string& Channel) {
      Log(C, "unsubscription:" + Channel);
    };
    Protocol.OnMessage = [&](TqvrWSConnection* C, const std::string& Text) { Log(C, "message:" + Text); };
    Protocol.OnNotification = [&](TqvrWSConnection* C, const std::string& Method, const std::string& Params) {
      Log(C, "notification:" + Method + ":" + Params);
    };
    Protocol.OnAcknowledgment = [&](TqvrWSConnection* C, const std::string& Id) { Log(C, "acknowledgment:" + Id); };
    Protocol.OnError = [](TqvrWSConnection* C, const std::string& Error) {
      std::fprintf(stderr, "Error: %s:%s\n", C ? C->Guid().c_str() : "", Error.c_str());
    };
    Protocol.OnRPC = [&](TqvrWSConnection* C, const std::string& Id, const std::string& Method,
                         const std::string& Params) {
      if (Method == "sum") {
        Protocol.RPCResult(Id, Sum(Params));
      } else if (Method == "echo") {
        Protocol.RPCResult(Id, Params);
      } else if (Method == "fail") {
        Protocol.RPCError(Id, -32000, "Failure", Params);
      } else {
        std::string List = "[";
        for (const std::string& Event : Events[C->Guid()]) {
          if (List.size() > 1) List += ",";
          List += "\"" + EscapeJSONString(Event) + "\"";
        }
        Protocol.RPCResult(Id, List + "]");
      }
    };

    Protocol.SetServer(&Server);
    Protocol.Loaded();
    try {
      Server.SetActive(true);
    } catch (const std::exception& E) {
      std::fprintf(stderr, "qvr_test_server: %s\n", E.what());
      platform::SetMainLoop(nullptr);
      return 1;
    }
    std::fprintf(stderr, "listening on port %d\n", Server.BoundPorts().front());
    std::fflush(stderr);

    std::thread Waiter([&Loop, Signals] {
      int Signal = 0;
      sigwait(&Signals, &Signal);
      Loop.Quit();
    });
    Loop.Run();
    Server.SetActive(false);
    Loop.ProcessPending();
    Protocol.SetServer(nullptr);
    Waiter.join();
  }
  platform::SetMainLoop(nullptr);
  return 0;
}
