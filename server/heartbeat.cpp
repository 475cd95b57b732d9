// The server's heartbeat: a ping sweep every HeartBeat.Interval seconds and,
// with a HeartBeat.Timeout, a check that drops connections which stopped answering.
#include <cmath>
#include <cstdlib>
#include <stdexcept>

#include "platform/date_time.h"
#include "server/server_base.h"

namespace {

// Whole seconds between two date-times, fractions dropped, sign ignored. Counted
// through milliseconds so that 5 s stored as 4.99999... days' fraction stays 5.
long long SecondsBetween(platform::TDateTime A, platform::TDateTime B) {
  return std::llround(std::fabs(A - B) * 86400000.0) / 1000;
}

bool IsWebSocketTransport(TwsTransport Transport) {
  switch (Transport) {
    case TwsTransport::trpRFC6455:
    case TwsTransport::trpHixie76:
    case TwsTransport::trpFlash:
    case TwsTransport::trpRFC8441: return true;
    default: return false;
  }
}

}  // namespace

void TqvrWSServer_Base::StartHeartBeatTimer(std::unique_ptr<TqvrTimer>& Timer, const char* Name, int Seconds,
                                            void (TqvrWSServer_Base::*Tick)()) {
  if (!Timer) {
    Timer = std::make_unique<TqvrTimer>();
    Timer->DebugName = Name;
    Timer->OnTimer = [this, Tick](TqvrTimer*) { (this->*Tick)(); };
    Timer->OnException = [this](TqvrTimer*, const std::exception& E) {
      ExceptionPath(nullptr, E.what(), std::make_exception_ptr(std::runtime_error(E.what())));
    };
  }
  Timer->NotifyEvents = NotifyEvents();
  Timer->SetInterval(Seconds * 1000);
  if (Seconds > 0 && !Timer->Enabled()) Timer->SetEnabled(true);
}

void TqvrWSServer_Base::DoStartTimers() {
  if (HeartBeat.Enabled)
    StartHeartBeatTimer(FHeartBeatTimer, "HeartBeat", HeartBeat.Interval, &TqvrWSServer_Base::HeartBeatTick);
}

void TqvrWSServer_Base::DoStopTimers() {
  if (FHeartBeatTimer) FHeartBeatTimer->SetEnabled(false);
  if (FHeartBeatTimeoutTimer) FHeartBeatTimeoutTimer->SetEnabled(false);
}

void TqvrWSServer_Base::HeartBeatTick() {
  if (!Active()) return;
  Ping(platform::FormatTimeStamp(platform::Now()));
  if (HeartBeat.Timeout >= 1)
    StartHeartBeatTimer(FHeartBeatTimeoutTimer, "HeartBeatTimeout", HeartBeat.Timeout,
                        &TqvrWSServer_Base::HeartBeatTimeoutTick);
}

void TqvrWSServer_Base::HeartBeatTimeoutTick() {
  if (!Active()) return;
  const long long T = HeartBeat.Timeout;
  const long long I = HeartBeat.Interval;
  std::vector<std::shared_ptr<TqvrWSConnectionServer>> TimedOut;
  {
    auto List = Listener().Connections().Locked();
    const platform::TDateTime Now = platform::Now();
    for (const auto& TCP : *List) {
      auto Connection = ConnectionOf(*TCP);
      if (!Connection || !IsWebSocketTransport(Connection->Transport) || Connection->CustomHeartBeat) continue;
      // Dropped already (by an earlier check, say): reported once only.
      if (Connection->Disconnected()) continue;
      const platform::TDateTime FirstPing = Connection->FirstPing, LastPing = Connection->LastPing,
                                LastPong = Connection->LastPong;
      if (SecondsBetween(LastPing, LastPong) < T) {
        Connection->FirstPing = 0;  // answered
        continue;
      }
      if ((I >= T && SecondsBetween(Now, LastPing) >= T) || (T >= I && SecondsBetween(Now, FirstPing) >= T))
        TimedOut.push_back(std::move(Connection));
    }
  }
  // Reported and dropped outside the list's lock: the report may post to the main
  // loop and the drop wakes the connection's thread, which takes that lock.
  for (const auto& Connection : TimedOut) ExceptionPath(Connection, "HeartBeat Timeout exceeded.", nullptr);
}
