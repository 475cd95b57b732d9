#pragma once
// Local date and time. A TDateTime counts days since 1899-12-30 00:00, the time of
// day being the fraction; it is how table fields hold dates.
#include <chrono>
#include <string>

namespace platform {

using TDateTime = double;

struct TDateTimeParts {
  int Year = 1899, Month = 12, Day = 30;
  int Hour = 0, Minute = 0, Second = 0, Millisecond = 0;
};

TDateTime EncodeDateTime(const TDateTimeParts& Parts);
// Rounded to the nearest millisecond.
TDateTimeParts DecodeDateTime(TDateTime Value);
// The current local date and time.
TDateTime Now();
// A system clock instant as local date and time.
TDateTime FromTimePoint(std::chrono::system_clock::time_point Instant);

// "yyyymmddhhnnsszzz": 17 digits, no separators.
std::string FormatTimeStamp(TDateTime Value);

}  // namespace platform
