// A WebSocket server for black-box tests: binds 127.0.0.1 on a free port, prints
// the port on its first line, echoes every text and binary message, and stops when
// its standard input closes. The subprotocol "chat" is registered.
// Options: --clean-disconnect (close frames before closing sockets).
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
    for (int I = 1; I < argc; ++I)
      if (std::string(argv[I]) == "--clean-disconnect") Server.Options.CleanDisconnect = true;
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
