/*
 * Makes the listener when the server is built, and runs Start, Stop and ReStart on detached
 * threads. Each thread is counted in a shared TServerThreads record. The destructor sets Closing,
 * waits for that count to reach zero, and only then calls ShutDown. ReStart queues a stop if
 * active, then polls Active every millisecond and queues a start once it reads false; it gives up
 * when Closing is set.
 */
#include "server/ws_server.h"

#include <chrono>
#include <thread>

TqvrWSServer::TqvrWSServer() {
  // Made here rather than on first use: Start, Stop and ReStart read it from their threads.
  Listener();
}

TqvrWSServer::~TqvrWSServer() {
  {
    std::unique_lock Guard(FThreads->Lock);
    FThreads->Closing = true;
    // Waiting here keeps spawned threads from changing Active during ShutDown. Setting Closing
    // blocks new spawns and ends a ReStart's poll.
    FThreads->Ended.wait(Guard, [&] { return FThreads->Running == 0; });
  }
  ShutDown();
  FListener.reset();
}

TqvrTCPServer& TqvrWSServer::Listener() {
  if (!FListener) {
    FListener = std::make_unique<TqvrWSCustomServer>();
    WireListener(*FListener);
  }
  return *FListener;
}

void TqvrWSServer::Start() { SpawnServerThread("start"); }

void TqvrWSServer::Stop() { SpawnServerThread("stop"); }

void TqvrWSServer::ReStart() { SpawnServerThread("restart"); }

void TqvrWSServer::SpawnServerThread(std::string Method) {
  // The thread holds its own copy of the record, so its final unlock and notify still reach live
  // memory after the destructor wakes and goes on.
  auto Threads = FThreads;
  {
    std::lock_guard Guard(Threads->Lock);
    if (Threads->Closing) return;
    ++Threads->Running;
  }
  std::thread([this, Threads, Method = std::move(Method)] {
    try {
      if (Method == "start" || Method == "stop") {
        // Start and Stop take the component's critical section, so concurrent changes of Active
        // run one at a time.
        TqvrLockGuard Guard(CS());
        SetActive(Method == "start");
      } else if (Method == "restart") {
        if (Active()) SpawnServerThread("stop");
        for (;;) {
          {
            std::lock_guard Guard(Threads->Lock);
            if (Threads->Closing) break;
          }
          if (!Active()) {
            SpawnServerThread("start");
            break;
          }
          // Polls because the stop runs on another thread, with no signal for its end.
          std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
      }
    } catch (...) {
      // Errors of these threads end them unreported.
    }
    std::lock_guard Guard(Threads->Lock);
    --Threads->Running;
    Threads->Ended.notify_all();
  }).detach();
}
