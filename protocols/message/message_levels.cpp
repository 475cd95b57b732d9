/*
 * Converts the two level enums to their value names and back. Each parse function tries every
 * enumerator in turn and compares the text with that enumerator's ToString, so the names in both
 * directions always match.
 */
#include "protocols/message/message_levels.h"

std::string_view ToString(TwsQoS Value) {
  switch (Value) {
    case TwsQoS::qosLevel0: return "qosLevel0";
    case TwsQoS::qosLevel1: return "qosLevel1";
    case TwsQoS::qosLevel2: return "qosLevel2";
  }
  // Reached only for a value outside the three enumerators, for example one cast from an integer.
  // It then yields an empty view.
  return "";
}

std::string_view ToString(TwsQueue Value) {
  switch (Value) {
    case TwsQueue::queueLevel0: return "queueLevel0";
    case TwsQueue::queueLevel1: return "queueLevel1";
    case TwsQueue::queueLevel2: return "queueLevel2";
  }
  return "";
}

std::optional<TwsQoS> QoSFromString(std::string_view Text) {
  for (TwsQoS Value : {TwsQoS::qosLevel0, TwsQoS::qosLevel1, TwsQoS::qosLevel2}) {
    if (Text == ToString(Value)) return Value;
  }
  return std::nullopt;
}

std::optional<TwsQueue> QueueFromString(std::string_view Text) {
  for (TwsQueue Value : {TwsQueue::queueLevel0, TwsQueue::queueLevel1, TwsQueue::queueLevel2}) {
    if (Text == ToString(Value)) return Value;
  }
  return std::nullopt;
}
