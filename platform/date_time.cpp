/*
 * Converts between TDateTime (days since 1899-12-30 as a double, time of day in the fraction) and
 * calendar parts, using the std::chrono calendar types. FromTimePoint reads the local wall clock
 * with localtime_r and passes the parts to EncodeDateTime, and Now uses it. FormatTimeStamp
 * decodes a value back to parts and prints them as fixed-width digits.
 */
#include "platform/date_time.h"

#include <cmath>
#include <cstdio>
#include <ctime>

namespace platform {

namespace {
using namespace std::chrono;
constexpr sys_days Epoch = sys_days{year{1899} / December / 30};
}  // namespace

TDateTime EncodeDateTime(const TDateTimeParts& P) {
  sys_days Day = sys_days{year{P.Year} / month{static_cast<unsigned>(P.Month)} / day{static_cast<unsigned>(P.Day)}};
  double Days = static_cast<double>((Day - Epoch).count());
  // Time of day as a fraction of 86400000 ms; for example, 06:00 gives 21600000 / 86400000 = 0.25.
  double Fraction = (P.Hour * 3600000.0 + P.Minute * 60000.0 + P.Second * 1000.0 + P.Millisecond) / 86400000.0;
  // Before the epoch the fraction still counts forward from midnight (as the table's dates do).
  return Days >= 0 ? Days + Fraction : Days - Fraction;
}

TDateTimeParts DecodeDateTime(TDateTime Value) {
  double WholeDays = std::trunc(Value);
  // Only the size of the fraction is used. Rounding to the millisecond can reach a whole day
  // (0.9999999999 gives 86400000 ms), which then rolls into the next day away from zero with 0 ms
  // left.
  long long Millis = std::llround(std::fabs(Value - WholeDays) * 86400000.0);
  long long DayNumber = static_cast<long long>(WholeDays);
  if (Millis >= 86400000LL) {
    Millis -= 86400000LL;
    DayNumber += Value >= 0 ? 1 : -1;
  }
  // A day number of -1 maps to 1899-12-29, so -1.25 decodes to that day at 06:00.
  year_month_day Date{Epoch + days{DayNumber}};
  TDateTimeParts P;
  P.Year = static_cast<int>(Date.year());
  P.Month = static_cast<int>(static_cast<unsigned>(Date.month()));
  P.Day = static_cast<int>(static_cast<unsigned>(Date.day()));
  P.Hour = static_cast<int>(Millis / 3600000);
  P.Minute = static_cast<int>(Millis / 60000 % 60);
  P.Second = static_cast<int>(Millis / 1000 % 60);
  P.Millisecond = static_cast<int>(Millis % 1000);
  return P;
}

TDateTime FromTimePoint(system_clock::time_point Instant) {
  auto Millis = duration_cast<milliseconds>(Instant.time_since_epoch()).count();
  std::time_t Seconds = static_cast<std::time_t>(Millis / 1000);
  std::tm Local{};
  // The process's time zone decides the local parts; the milliseconds come straight from the
  // instant.
  localtime_r(&Seconds, &Local);
  TDateTimeParts P;
  P.Year = Local.tm_year + 1900;
  P.Month = Local.tm_mon + 1;
  P.Day = Local.tm_mday;
  P.Hour = Local.tm_hour;
  P.Minute = Local.tm_min;
  P.Second = Local.tm_sec;
  P.Millisecond = static_cast<int>(Millis % 1000);
  return EncodeDateTime(P);
}

TDateTime Now() { return FromTimePoint(system_clock::now()); }

std::string FormatTimeStamp(TDateTime Value) {
  TDateTimeParts P = DecodeDateTime(Value);
  char Text[32];
  // Fixed widths give 17 digits for years 0 to 9999.
  std::snprintf(Text, sizeof Text, "%04d%02d%02d%02d%02d%02d%03d", P.Year, P.Month, P.Day, P.Hour, P.Minute, P.Second,
                P.Millisecond);
  return Text;
}

}  // namespace platform
