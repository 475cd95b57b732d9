#pragma once
// The WebSocket server component the application places on its window.
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>

#include "server/server_base.h"
#include "server/transport.h"

// The listener: the platform's TCP server with the start-up and shut-down hooks.
class TqvrWSCustomServer : public TqvrTCPServer {};

// Makes the listener on first use and wires its handlers.
class TqvrWSServer : public TqvrWSServer_Base {
public:
  TqvrWSServer();
  // Deactivates (closing every connection without events), then releases the
  // listener, the timers and the options. Waits for Start, Stop and ReStart
  // threads still running.
  ~TqvrWSServer() override;

  // Change Active on a short-lived thread of their own and return at once; they
  // serialise through the component's critical section. Errors end the thread
  // unreported.
  void Start();
  void Stop();
  void ReStart();

protected:
  TqvrTCPServer& Listener() override;
  const TqvrTCPServer* ListenerIfMade() const override { return FListener.get(); }

private:
  // Threads of Start, Stop and ReStart: counted so that destruction waits for them.
  struct TServerThreads {
    std::mutex Lock;
    std::condition_variable Ended;
    int Running = 0;
    bool Closing = false;
  };
  void SpawnServerThread(std::string Method);

  std::unique_ptr<TqvrWSCustomServer> FListener;
  std::shared_ptr<TServerThreads> FThreads = std::make_shared<TServerThreads>();
};

// The published component; adds nothing to TqvrWSServer.
class TqvrWebSocketServer : public TqvrWSServer {};
