/*
 * Implements the conversions behind TValue: text parsing for integers, floats, booleans and
 * ISO-like date-times, the text forms of floats and dates, and half-to-even rounding. Each VarTo*
 * function visits the variant with one handler per alternative. A null maps to 0, false, "" or
 * zero. Text is trimmed and parsed, and a failure throws EConvertError. The helpers in the
 * anonymous namespace are reached only through these functions.
 */
#include "platform/field_value.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <limits>

#include "platform/db_error.h"

namespace platform {

namespace {

std::string_view Trim(std::string_view Text) {
  const char* Space = " \t\r\n";
  auto First = Text.find_first_not_of(Space);
  // Blank or empty text yields an empty view, which the parsers then reject.
  if (First == std::string_view::npos) return {};
  auto Last = Text.find_last_not_of(Space);
  return Text.substr(First, Last - First + 1);
}

// Case folding covers ASCII A-Z only; other bytes are compared as they are.
bool EqualsNoCase(std::string_view A, std::string_view B) {
  if (A.size() != B.size()) return false;
  for (std::size_t I = 0; I < A.size(); ++I) {
    char X = A[I], Y = B[I];
    if (X >= 'A' && X <= 'Z') X = static_cast<char>(X - 'A' + 'a');
    if (Y >= 'A' && Y <= 'Z') Y = static_cast<char>(Y - 'A' + 'a');
    if (X != Y) return false;
  }
  return true;
}

std::string Quoted(std::string_view Text) { return "'" + std::string(Text) + "'"; }

bool ParseInt64(std::string_view Text, std::int64_t& Value) {
  Text = Trim(Text);
  // std::from_chars accepts a leading '-' but not '+', so one leading plus is dropped first.
  if (!Text.empty() && Text.front() == '+') Text.remove_prefix(1);
  if (Text.empty()) return false;
  auto [End, Error] = std::from_chars(Text.data(), Text.data() + Text.size(), Value);
  // The whole text must be consumed, so "12abc" fails. An out-of-range number also fails here,
  // which lets VarToInt64 retry it as a float.
  return Error == std::errc() && End == Text.data() + Text.size();
}

bool ParseFloat(std::string_view Text, double& Value) {
  Text = Trim(Text);
  if (!Text.empty() && Text.front() == '+') Text.remove_prefix(1);
  if (Text.empty()) return false;
  auto [End, Error] = std::from_chars(Text.data(), Text.data() + Text.size(), Value);
  return Error == std::errc() && End == Text.data() + Text.size();
}

// Reads exactly Count digits at Pos.
bool Digits(std::string_view Text, std::size_t& Pos, std::size_t Count, int& Value) {
  // On failure Pos stays where it was, though Value may hold part of the digits.
  if (Pos + Count > Text.size()) return false;
  Value = 0;
  for (std::size_t I = 0; I < Count; ++I) {
    char C = Text[Pos + I];
    if (C < '0' || C > '9') return false;
    Value = Value * 10 + (C - '0');
  }
  Pos += Count;
  return true;
}

bool ParseTime(std::string_view Text, std::size_t& Pos, TDateTimeParts& P) {
  // Hours and minutes need two digits each, so "9:30" fails. Seconds and a three-digit millisecond
  // part are optional.
  if (!Digits(Text, Pos, 2, P.Hour) || Pos >= Text.size() || Text[Pos++] != ':' || !Digits(Text, Pos, 2, P.Minute))
    return false;
  if (Pos < Text.size() && Text[Pos] == ':') {
    ++Pos;
    if (!Digits(Text, Pos, 2, P.Second)) return false;
    if (Pos < Text.size() && Text[Pos] == '.') {
      ++Pos;
      if (!Digits(Text, Pos, 3, P.Millisecond)) return false;
    }
  }
  // Milliseconds need no check, since three digits never exceed 999.
  return P.Hour < 24 && P.Minute < 60 && P.Second < 60;
}

bool ValidDate(const TDateTimeParts& P) {
  using namespace std::chrono;
  if (P.Year < 1 || P.Year > 9999) return false;
  year_month_day Date{year{P.Year}, month{static_cast<unsigned>(P.Month)}, day{static_cast<unsigned>(P.Day)}};
  // year_month_day::ok rejects impossible days: 2023-02-29 fails while 2024-02-29 passes.
  return Date.ok();
}

bool ParseDateTime(std::string_view Text, TDateTime& Value) {
  Text = Trim(Text);
  TDateTimeParts P;
  std::size_t Pos = 0;
  // A date is assumed when there are at least ten characters with '-' at index 4; anything else
  // must parse as a bare time.
  bool HasDate = Text.size() >= 10 && Text[4] == '-';
  if (HasDate) {
    if (!Digits(Text, Pos, 4, P.Year) || Text[Pos++] != '-' || !Digits(Text, Pos, 2, P.Month) ||
        Pos >= Text.size() || Text[Pos++] != '-' || !Digits(Text, Pos, 2, P.Day) || !ValidDate(P))
      return false;
    if (Pos < Text.size()) {
      // Date and time may be separated by a space or a 'T', so "2024-01-05T10:20" parses.
      if (Text[Pos] != ' ' && Text[Pos] != 'T') return false;
      ++Pos;
      if (!ParseTime(Text, Pos, P)) return false;
    }
  } else if (!ParseTime(Text, Pos, P)) {
    return false;
  }
  // Any characters after the last accepted part make the whole text invalid.
  if (Pos != Text.size()) return false;
  Value = EncodeDateTime(P);
  return true;
}

}  // namespace

std::int64_t RoundHalfEven(double Value) {
  if (!std::isfinite(Value)) throw EConvertError("Invalid floating point value for an integer");
  double Floor = std::floor(Value);
  double Diff = Value - Floor;
  double Rounded = Floor;
  // Ties go to the even neighbour: 2.5 stays 2, 3.5 becomes 4, and -2.5 (floor -3, odd) becomes
  // -2.
  if (Diff > 0.5 || (Diff == 0.5 && std::fmod(Floor, 2.0) != 0.0)) Rounded = Floor + 1.0;
  // 2^63 is exact as a double; anything at or above it does not fit.
  if (Rounded < -9223372036854775808.0 || Rounded >= 9223372036854775808.0)
    throw EConvertError(FloatToStr(Value) + " is out of the integer range");
  return static_cast<std::int64_t>(Rounded);
}

std::string FloatToStr(double Value) {
  if (std::isnan(Value)) return "NAN";
  if (std::isinf(Value)) return Value > 0 ? "INF" : "-INF";
  if (Value == 0) return "0";  // no "-0"
  char Text[40];
  // %.15g keeps 15 significant digits, so 0.1 + 0.2 prints "0.3" and 1e20 prints "1e+20".
  std::snprintf(Text, sizeof Text, "%.15g", Value);
  return Text;
}

std::string DateToStr(TDateTime Value) {
  TDateTimeParts P = DecodeDateTime(Value);
  char Text[32];
  std::snprintf(Text, sizeof Text, "%04d-%02d-%02d", P.Year, P.Month, P.Day);
  return Text;
}

std::string TimeToStr(TDateTime Value) {
  TDateTimeParts P = DecodeDateTime(Value);
  char Text[32];
  // Milliseconds appear only when nonzero, so a time with .000 prints as hh:nn:ss.
  if (P.Millisecond)
    std::snprintf(Text, sizeof Text, "%02d:%02d:%02d.%03d", P.Hour, P.Minute, P.Second, P.Millisecond);
  else
    std::snprintf(Text, sizeof Text, "%02d:%02d:%02d", P.Hour, P.Minute, P.Second);
  return Text;
}

std::string DateTimeToStr(TDateTime Value) {
  TDateTimeParts P = DecodeDateTime(Value);
  std::string Text = DateToStr(Value);
  // At exactly midnight the time is left out, so a whole-number value prints as the date alone.
  if (P.Hour || P.Minute || P.Second || P.Millisecond) {
    // Two appends rather than " " + ...: g++ 12 at -O2 reports a false -Wrestrict on the temporary.
    Text += ' ';
    Text += TimeToStr(Value);
  }
  return Text;
}

std::int64_t VarToInt64(const TValue& Value) {
  struct TVisitor {
    std::int64_t operator()(std::monostate) const { return 0; }
    std::int64_t operator()(bool V) const { return V ? 1 : 0; }
    std::int64_t operator()(std::int64_t V) const { return V; }
    std::int64_t operator()(double V) const { return RoundHalfEven(V); }
    std::int64_t operator()(const TVarDate& V) const { return RoundHalfEven(V.Value); }
    std::int64_t operator()(const std::string& V) const {
      std::int64_t Result;
      // Integer syntax is tried first so large integers keep full precision. The float path then
      // gives "3.5" → 4 and "1e3" → 1000, while "9999999999999999999" parses as a float and
      // RoundHalfEven rejects it.
      if (ParseInt64(V, Result)) return Result;
      double Float;
      if (ParseFloat(V, Float)) return RoundHalfEven(Float);
      throw EConvertError(Quoted(V) + " is not a valid integer value");
    }
  };
  return std::visit(TVisitor{}, Value);
}

double VarToFloat(const TValue& Value) {
  struct TVisitor {
    double operator()(std::monostate) const { return 0; }
    double operator()(bool V) const { return V ? 1 : 0; }
    double operator()(std::int64_t V) const { return static_cast<double>(V); }
    double operator()(double V) const { return V; }
    double operator()(const TVarDate& V) const { return V.Value; }
    double operator()(const std::string& V) const {
      double Result;
      if (ParseFloat(V, Result)) return Result;
      throw EConvertError(Quoted(V) + " is not a valid floating point value");
    }
  };
  return std::visit(TVisitor{}, Value);
}

bool VarToBoolean(const TValue& Value) {
  struct TVisitor {
    bool operator()(std::monostate) const { return false; }
    bool operator()(bool V) const { return V; }
    bool operator()(std::int64_t V) const { return V != 0; }
    bool operator()(double V) const { return V != 0; }
    bool operator()(const TVarDate& V) const { return V.Value != 0; }
    bool operator()(const std::string& V) const {
      std::string_view Text = Trim(V);
      // The text is trimmed and matched ignoring case, so " YES " reads true; text matching
      // neither list throws.
      for (const char* Yes : {"true", "t", "yes", "y", "1"})
        if (EqualsNoCase(Text, Yes)) return true;
      for (const char* No : {"false", "f", "no", "n", "0"})
        if (EqualsNoCase(Text, No)) return false;
      throw EConvertError(Quoted(V) + " is not a valid boolean value");
    }
  };
  return std::visit(TVisitor{}, Value);
}

std::string VarToStr(const TValue& Value) {
  struct TVisitor {
    std::string operator()(std::monostate) const { return {}; }
    // The output is capitalised; parsing accepts it back in any case.
    std::string operator()(bool V) const { return V ? "True" : "False"; }
    std::string operator()(std::int64_t V) const { return std::to_string(V); }
    std::string operator()(double V) const { return FloatToStr(V); }
    std::string operator()(const TVarDate& V) const { return DateTimeToStr(V.Value); }
    std::string operator()(const std::string& V) const { return V; }
  };
  return std::visit(TVisitor{}, Value);
}

TDateTime VarToDateTime(const TValue& Value) {
  struct TVisitor {
    TDateTime operator()(std::monostate) const { return 0; }
    // A bool is the only alternative with no date-time reading; an integer becomes the same number
    // as a TDateTime.
    TDateTime operator()(bool) const { throw EConvertError("A boolean is not a valid date and time"); }
    TDateTime operator()(std::int64_t V) const { return static_cast<double>(V); }
    TDateTime operator()(double V) const { return V; }
    TDateTime operator()(const TVarDate& V) const { return V.Value; }
    TDateTime operator()(const std::string& V) const {
      TDateTime Result;
      if (ParseDateTime(V, Result)) return Result;
      throw EConvertError(Quoted(V) + " is not a valid date and time");
    }
  };
  return std::visit(TVisitor{}, Value);
}

}  // namespace platform
