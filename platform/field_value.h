#pragma once
// TValue: a variant value, as read from and written to table fields (and as
// decoded from a JSON member). Null is the empty alternative.
#include <cstdint>
#include <string>
#include <variant>

#include "platform/date_time.h"

namespace platform {

// A date-time carried in a variant, so that it is not mistaken for a plain float.
struct TVarDate {
  TDateTime Value = 0;
  bool operator==(const TVarDate&) const = default;
};

// Null, boolean, integer, float, text (UTF-8, or raw bytes for blobs), date-time.
using TValue = std::variant<std::monostate, bool, std::int64_t, double, std::string, TVarDate>;

inline bool VarIsNull(const TValue& Value) { return std::holds_alternative<std::monostate>(Value); }

// Conversions with the table's rules. A null reads as 0, false or "".
// They throw EConvertError when the value cannot be converted.
std::int64_t VarToInt64(const TValue& Value);   // floats round to nearest, halves to even
double VarToFloat(const TValue& Value);
bool VarToBoolean(const TValue& Value);        // texts: true/false, t/f, yes/no, 1/0 (any case)
std::string VarToStr(const TValue& Value);
TDateTime VarToDateTime(const TValue& Value);  // texts: yyyy-mm-dd[ hh:nn[:ss[.zzz]]] or hh:nn[:ss[.zzz]]

// Text forms used by VarToStr and by the fields.
std::string FloatToStr(double Value);              // up to 15 significant digits, '.' as decimal mark
std::string DateTimeToStr(TDateTime Value);        // yyyy-mm-dd, plus " hh:nn:ss[.zzz]" unless midnight
std::string DateToStr(TDateTime Value);            // yyyy-mm-dd
std::string TimeToStr(TDateTime Value);            // hh:nn:ss[.zzz]

// Round to nearest, halves to even; EConvertError for NaN, infinities and values
// outside the 64-bit range.
std::int64_t RoundHalfEven(double Value);

}  // namespace platform
