#pragma once
// Items handed to a connection by any thread and written later by the
// connection's own thread: texts, binary messages and pings.
#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "server/sync/thread_list.h"
#include "server/ws_types.h"

struct TqvrQueueObject {
  TOpcode OpCode = TOpcode::opText;
  std::string Text;    // a text message or a ping's payload
  std::string Stream;  // a copy of a binary message, taken when queued
  int Size = 0;        // fragment size given to WriteData; 0 for pings
  TwsStreaming Streaming = TwsStreaming::stmNone;
};

// One queue level; every item is owned by the list until it is taken out.
class TqvrQueueList : public TqvrThreadList<std::unique_ptr<TqvrQueueObject>> {
public:
  // Frees every item unsent.
  void FreeObjects() { Clear(); }
  // Moves every item, in order, out of the list in one locked step.
  std::vector<std::unique_ptr<TqvrQueueObject>> TakeAll() {
    auto Items = Locked();
    std::vector<std::unique_ptr<TqvrQueueObject>> Taken;
    Taken.swap(*Items);
    return Taken;
  }
};
