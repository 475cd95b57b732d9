// brevane-grid: publishes a live table of stock quotes to browsers over WebSocket.
#include <csignal>
#include <cstdio>

#include "platform/event_loop.h"

namespace {
platform::TEventLoop* GLoop = nullptr;
void OnSignal(int) {
  if (GLoop) GLoop->Quit();
}
}  // namespace

int main() {
  platform::TEventLoop Loop;
  platform::SetMainLoop(&Loop);
  GLoop = &Loop;
  std::signal(SIGINT, OnSignal);
  std::signal(SIGTERM, OnSignal);
  Loop.Run();
  platform::SetMainLoop(nullptr);
  return 0;
}
