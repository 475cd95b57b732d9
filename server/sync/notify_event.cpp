/*
 * Gives each notify mode its enumerator name as text.
 */
#include "server/sync/notify_event.h"

std::string_view ToString(TwsNotifyEvent Value) {
  switch (Value) {
    case TwsNotifyEvent::neNoSync: return "neNoSync";
    case TwsNotifyEvent::neAsynchronous: return "neAsynchronous";
    case TwsNotifyEvent::neSynchronous: return "neSynchronous";
  }
  // Reached only for a value outside the enumerators.
  return "";
}
