// A WebSocket server for black-box tests: binds 127.0.0.1 on a free port, prints
// the port on its first line, echoes every text and binary message, and stops when
// its standard input closes. The subprotocol "chat" is registered.
// Options: --clean-disconnect (close frames before closing sockets),
// --permessage-deflate, --deflate-frame (compression extensions may be negotiated),
// --heartbeat INTERVAL[,TIMEOUT] (seconds).
#include <cstdio>
#include <iostream>
#include <string>
#include <thread>

#include "platform/event_loop.h"
#include "server/ws_server.h"

int main(int argc, char** argv) {
  platform::TEventLoop Loop;
  platform::SetMainLoop(&Loop);
  int Status = 0;
  {
    TqvrWebSocketServer Server;
    Server.Bindings = {{"127.0.0.1", 0, 4}};
    Server.Options.HTMLFiles = true;
    for (int I = 1; I < argc; ++I) {
      const std::string Arg = argv[I];
      if (Arg == "--clean-disconnect") Server.Options.CleanDisconnect = true;
      if (Arg == "--permessage-deflate") Server.Extensions.PerMessage_Deflate.Enabled = true;
      if (Arg == "--deflate-frame") Server.Extensions.DeflateFrame.Enabled = true;
      if (Arg == "--heartbeat" && I + 1 < argc) {
        const std::string Value = argv[++I];
        Server.HeartBeat.Enabled = true;
        Server.HeartBeat.Interval = std::stoi(Value);
        const auto Comma = Value.find(',');
        if (Comma != std::string::npos) Server.HeartBeat.Timeout = std::stoi(Value.substr(Comma + 1));
      }
    }
    Server.OnException = [](TqvrWSConnection*, const std::exception& E) {
      std::fprintf(stderr, "exception: %s\n", E.what());
    };
    Server.OnError = [](TqvrWSConnection*, const std::string& Error) { std::fprintf(stderr, "error: %s\n", Error.c_str()); };
    auto Echo = [](TqvrWSConnection* Connection, const std::string& Text) { Connection->WriteData(Text); };
    auto EchoBinary = [](TqvrWSConnection* Connection, const std::string& Data) {
      Connection->WriteData(TqvrWSBinary{Data});
    };
    Server.OnMessage = Echo;
    Server.OnBinary = EchoBinary;
    // Registered by name: the component takes the server's handlers.
    Server.RegisterProtocol("chat");
    try {
      Server.SetActive(true);
    } catch (const std::exception& E) {
      std::fprintf(stderr, "test server: %s\n", E.what());
      return 1;
    }
    std::printf("%d\n", Server.BoundPorts().front());
    std::fflush(stdout);
    std::thread Watcher([&Loop] {
      std::string Line;
      while (std::getline(std::cin, Line)) {
      }
      Loop.Quit();
    });
    Loop.Run();
    Watcher.join();
    Server.SetActive(false);
    Loop.ProcessPending();
  }
  platform::SetMainLoop(nullptr);
  return Status;
}
