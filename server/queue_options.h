#pragma once
// Queue levels for texts, binary messages and pings. qmNone writes at once on the
// calling thread; a level hands the item to the connection's own thread instead.
#include <string_view>

enum class TwsQueueMsgLevels { qmNone, qmLevel0, qmLevel1, qmLevel2 };

constexpr std::string_view ToString(TwsQueueMsgLevels Value) {
  switch (Value) {
    case TwsQueueMsgLevels::qmNone: return "qmNone";
    case TwsQueueMsgLevels::qmLevel0: return "qmLevel0";
    case TwsQueueMsgLevels::qmLevel1: return "qmLevel1";
    case TwsQueueMsgLevels::qmLevel2: return "qmLevel2";
  }
  return "";
}

struct TqvrWSQueue {
  TwsQueueMsgLevels Level = TwsQueueMsgLevels::qmNone;
};

struct TqvrWSQueueOptions {
  TqvrWSQueue Text;
  TqvrWSQueue Binary;
  TqvrWSQueue Ping;

  bool AnyQueued() const {
    return Text.Level != TwsQueueMsgLevels::qmNone || Binary.Level != TwsQueueMsgLevels::qmNone ||
           Ping.Level != TwsQueueMsgLevels::qmNone;
  }
};

using TqvrWSQueueServer_Options = TqvrWSQueueOptions;
