/*
 * Turns field values into message texts and back. Prices are rounded on the digit string snprintf
 * prints, not on the double; numbers are read by rewriting the text for std::from_chars. Dates are
 * written by walking ShortDateFormat run by run. They are read by a scanner whose field order
 * comes from the first d, m or y in that pattern. Short and missing years read the clock.
 */
#include "protocols/dataset/message_dataset_values.h"

#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>

namespace {

bool IsDigit(char C) { return C >= '0' && C <= '9'; }
char Lower(char C) { return C >= 'A' && C <= 'Z' ? static_cast<char>(C - 'A' + 'a') : C; }

// Only spaces and tabs count; a newline stays and fails both parsers.
std::string_view TrimBlanks(std::string_view Text) {
  while (!Text.empty() && (Text.front() == ' ' || Text.front() == '\t')) Text.remove_prefix(1);
  while (!Text.empty() && (Text.back() == ' ' || Text.back() == '\t')) Text.remove_suffix(1);
  return Text;
}

void AppendPadded(std::string& Out, int Value, int Width) {
  char Buffer[16];
  std::snprintf(Buffer, sizeof Buffer, "%0*d", Width, Value);
  Out += Buffer;
}

// Adds one to a string of decimal digits.
void IncrementDigits(std::string& Digits) {
  for (std::size_t I = Digits.size(); I-- > 0;) {
    if (Digits[I] != '9') {
      ++Digits[I];
      return;
    }
    Digits[I] = '0';
  }
  // Every digit was a nine: rounding 9.995 turns "999" into "1000", printed "10,00".
  Digits.insert(Digits.begin(), '1');
}

}  // namespace

std::string FormatDatasetFloat(double Value, const TqvrWSDatasetFormatSettings& Settings) {
  // Caught first, as snprintf's nan and inf text lacks the layout read below.
  if (std::isnan(Value)) return "NAN";
  if (std::isinf(Value)) return Value > 0 ? "INF" : "-INF";
  // The value's 15 significant decimal digits and its decimal exponent.
  char Buffer[40];
  // Gives d.ddddddddddddddde±XX: the leading digit, 14 more from Buffer[2], and the signed
  // exponent from Buffer[17].
  std::snprintf(Buffer, sizeof Buffer, "%.14e", std::fabs(Value));
  std::string Significant;
  Significant += Buffer[0];
  Significant.append(Buffer + 2, 14);
  const int Exponent = std::atoi(Buffer + 17);
  // Digits of round(|Value| * 100): keep those down to the hundredths and round
  // on the next one.
  const int Keep = Exponent + 3;
  std::string Hundredths;
  if (Keep < 0) {
    Hundredths = "0";
  } else if (Keep == 0) {
    // Only the rounding digit remains: 0.005 gives "1", that is 0,01.
    Hundredths = Significant[0] >= '5' ? "1" : "0";
  } else if (Keep >= static_cast<int>(Significant.size())) {
    // From 1e12 up every digit is kept, none is left to round on, and zeros fill to the
    // hundredths.
    Hundredths = Significant + std::string(static_cast<std::size_t>(Keep) - Significant.size(), '0');
  } else {
    Hundredths = Significant.substr(0, static_cast<std::size_t>(Keep));
    if (Significant[static_cast<std::size_t>(Keep)] >= '5') IncrementDigits(Hundredths);
  }
  // Only a zero result has leading zeros; 0 itself gives "000".
  const std::size_t FirstNonZero = Hundredths.find_first_not_of('0');
  const bool Zero = FirstNonZero == std::string::npos;
  Hundredths.erase(0, Zero ? Hundredths.size() : FirstNonZero);
  // Leaves at least one whole digit: 0.5 gives "50", then "050", printed "0,50".
  if (Hundredths.size() < 3) Hundredths.insert(0, 3 - Hundredths.size(), '0');

  std::string Text;
  // -0.001 rounds to all zeros and prints "0,00" without a minus.
  if (Value < 0 && !Zero) Text += '-';
  Text.append(Hundredths, 0, Hundredths.size() - 2);
  Text += Settings.DecimalSeparator;
  Text.append(Hundredths, Hundredths.size() - 2, 2);
  return Text;
}

// The decoder's StoredForComparison formats with this and parses back, so a pattern without
// seconds makes stored dates compare at whole minutes.
std::string FormatDatasetDateTime(platform::TDateTime Value, const TqvrWSDatasetFormatSettings& Settings) {
  const platform::TDateTimeParts P = platform::DecodeDateTime(Value);
  const std::string& Pattern = Settings.ShortDateFormat;
  std::string Out;
  char LastLetter = 0;
  std::size_t I = 0;
  while (I < Pattern.size()) {
    const char C = Pattern[I];
    // Quoted text is copied without interpretation; an unclosed quote copies the rest of the
    // pattern.
    if (C == '"' || C == '\'') {  // quoted literal
      const std::size_t End = Pattern.find(C, I + 1);
      const std::size_t Stop = End == std::string::npos ? Pattern.size() : End;
      Out.append(Pattern, I + 1, Stop - I - 1);
      I = Stop == Pattern.size() ? Stop : Stop + 1;
      continue;
    }
    if (C == '/') {
      Out += Settings.DateSeparator;
      ++I;
      continue;
    }
    if (C == ':') {
      Out += Settings.TimeSeparator;
      ++I;
      continue;
    }
    char Token = Lower(C);
    std::size_t Count = 1;
    while (I + Count < Pattern.size() && Lower(Pattern[I + Count]) == Token) ++Count;
    if (Token < 'a' || Token > 'z') {
      Out.append(Pattern, I, Count);
      I += Count;
      continue;
    }
    // "m" right after an hour means minutes.
    if (Token == 'm' && LastLetter == 'h') Token = 'n';
    LastLetter = Token;
    switch (Token) {
      case 'd':  // day names and long forms are not configured: nothing
        if (Count <= 2) AppendPadded(Out, P.Day, static_cast<int>(Count));
        break;
      case 'm':  // month names are not configured: nothing
        if (Count <= 2) AppendPadded(Out, P.Month, static_cast<int>(Count));
        break;
      case 'y':
        // One or two y give the last two digits of the year; three or more give four.
        if (Count <= 2) {
          AppendPadded(Out, P.Year % 100, 2);
        } else {
          AppendPadded(Out, P.Year, 4);
        }
        break;
      // For h, n and s two or more letters pad to two; z needs three to pad to three, so "zz"
      // writes 5 ms as "5".
      case 'h':
        AppendPadded(Out, P.Hour, Count >= 2 ? 2 : 1);
        break;
      case 'n':
        AppendPadded(Out, P.Minute, Count >= 2 ? 2 : 1);
        break;
      case 's':
        AppendPadded(Out, P.Second, Count >= 2 ? 2 : 1);
        break;
      case 'z':
        AppendPadded(Out, P.Millisecond, Count >= 3 ? 3 : 1);
        break;
      default:
        Out.append(Pattern, I, Count);
        break;
    }
    I += Count;
  }
  // The long time pattern that would follow a time of day is empty: only its
  // separating blank remains.
  if (P.Hour != 0 || P.Minute != 0 || P.Second != 0 || P.Millisecond != 0) Out += ' ';
  return Out;
}

// Rewritten into Plain with a '.' mark and no '+', as std::from_chars takes neither a leading plus
// nor another mark.
std::optional<double> ParseDatasetFloat(std::string_view Text, char DecimalMark) {
  Text = TrimBlanks(Text);
  std::string Plain;
  std::size_t I = 0;
  if (I < Text.size() && (Text[I] == '+' || Text[I] == '-')) {
    if (Text[I] == '-') Plain += '-';
    ++I;
  }
  std::size_t Digits = 0;
  while (I < Text.size() && IsDigit(Text[I])) Plain += Text[I++], ++Digits;
  // Only DecimalMark ends the whole part, so with ',' the text "1.234,5" stops at the dot and
  // fails the end check.
  if (I < Text.size() && Text[I] == DecimalMark) {
    Plain += '.';
    ++I;
    while (I < Text.size() && IsDigit(Text[I])) Plain += Text[I++], ++Digits;
  }
  // Digits counts whole and fraction digits together, so "-", "," or "e5" alone fail.
  if (Digits == 0) return std::nullopt;
  if (I < Text.size() && (Text[I] == 'e' || Text[I] == 'E')) {
    Plain += 'e';
    ++I;
    if (I < Text.size() && (Text[I] == '+' || Text[I] == '-')) Plain += Text[I++];
    std::size_t ExponentDigits = 0;
    while (I < Text.size() && IsDigit(Text[I])) Plain += Text[I++], ++ExponentDigits;
    if (ExponentDigits == 0) return std::nullopt;
  }
  if (I != Text.size()) return std::nullopt;
  double Value = 0;
  const auto Result = std::from_chars(Plain.data(), Plain.data() + Plain.size(), Value);
  // Out-of-range text such as "1e999" fails here too.
  if (Result.ec != std::errc() || Result.ptr != Plain.data() + Plain.size()) return std::nullopt;
  return Value;
}

namespace {

class TDateScanner {
public:
  explicit TDateScanner(std::string_view Text) : FText(Text) {}

  // Up to nine digits; Digits tells how many there were (0: none).
  bool Number(int& Value, int* Digits = nullptr) {
    const std::size_t Start = FPos;
    long Result = 0;
    while (FPos < FText.size() && IsDigit(FText[FPos]) && FPos - Start < 9) Result = Result * 10 + (FText[FPos++] - '0');
    // A tenth digit fails the number, keeping Result below 10^9 and within int.
    if (FPos < FText.size() && IsDigit(FText[FPos])) return false;
    if (Digits) *Digits = static_cast<int>(FPos - Start);
    Value = static_cast<int>(Result);
    return FPos > Start;
  }
  bool Take(char C) {
    if (FPos < FText.size() && FText[FPos] == C) {
      ++FPos;
      return true;
    }
    return false;
  }
  bool Blanks() {
    const std::size_t Start = FPos;
    while (FPos < FText.size() && (FText[FPos] == ' ' || FText[FPos] == '\t')) ++FPos;
    return FPos > Start;
  }
  bool AtEnd() const { return FPos == FText.size(); }
  char Peek() const { return FPos < FText.size() ? FText[FPos] : '\0'; }
  void Restart() { FPos = 0; }

private:
  std::string_view FText;
  std::size_t FPos = 0;
};

enum class TDateOrder { doDMY, doMDY, doYMD };

// The first d, m or y decides, quoted letters included: "yyyy/dd/mm" also reads year, month, day,
// and a pattern with none reads day first.
TDateOrder DateOrder(const std::string& Pattern) {
  for (char C : Pattern) {
    switch (Lower(C)) {
      case 'd': return TDateOrder::doDMY;
      case 'm': return TDateOrder::doMDY;
      case 'y': return TDateOrder::doYMD;
      default: break;
    }
  }
  return TDateOrder::doDMY;
}

int CurrentYear() { return platform::DecodeDateTime(platform::Now()).Year; }

// A year of one or two digits is taken within fifty years of the current one.
int WindowedYear(int Year) {
  // Adds Base's century, then one more if still below Base: with Base 1980, 75 becomes 2075 and 85
  // stays 1985.
  const int Base = CurrentYear() - 50;
  int Result = Year + Base / 100 * 100;
  if (Result < Base) Result += 100;
  return Result;
}

}  // namespace

std::optional<platform::TDateTime> ParseDatasetDateTime(std::string_view Text,
                                                        const TqvrWSDatasetFormatSettings& Settings) {
  // Trimming also drops the blank FormatDatasetDateTime adds after a time.
  TDateScanner Scan(TrimBlanks(Text));
  platform::TDateTimeParts Parts;  // 1899-12-30 00:00 for a time alone
  int First = 0;
  if (!Scan.Number(First)) return std::nullopt;
  const bool TimeAlone = Scan.Peek() == Settings.TimeSeparator && Settings.TimeSeparator != Settings.DateSeparator;
  if (TimeAlone) {
    Scan.Restart();
  } else {
    int Second = 0, Third = 0, ThirdDigits = 0;
    if (!Scan.Take(Settings.DateSeparator) || !Scan.Number(Second)) return std::nullopt;
    const bool HasThird = Scan.Take(Settings.DateSeparator);
    if (HasThird && !Scan.Number(Third, &ThirdDigits)) return std::nullopt;
    int Day = 0, Month = 0, Year = 0;
    int YearDigits = 4;
    // Without a year, any pattern not day-first, year-first included, takes month first.
    if (!HasThird) {
      Year = CurrentYear();
      if (DateOrder(Settings.ShortDateFormat) == TDateOrder::doDMY) {
        Day = First, Month = Second;
      } else {
        Month = First, Day = Second;
      }
    } else {
      switch (DateOrder(Settings.ShortDateFormat)) {
        case TDateOrder::doDMY: Day = First, Month = Second, Year = Third, YearDigits = ThirdDigits; break;
        case TDateOrder::doMDY: Month = First, Day = Second, Year = Third, YearDigits = ThirdDigits; break;
        // A leading year is never windowed, since YearDigits stays 4: "24/3/5" means year 24.
        case TDateOrder::doYMD: Year = First, Month = Second, Day = Third; break;
      }
      if (YearDigits <= 2) Year = WindowedYear(Year);
    }
    using namespace std::chrono;
    // Month and Day are bounded before the unsigned casts; ok() then rejects days past the month's
    // end, such as day 31 of month 4.
    if (Year < 1 || Year > 9999 || Month < 1 || Month > 12 || Day < 1 ||
        !year_month_day(year{Year}, month{static_cast<unsigned>(Month)}, day{static_cast<unsigned>(Day)}).ok()) {
      return std::nullopt;
    }
    Parts.Year = Year, Parts.Month = Month, Parts.Day = Day;
    if (Scan.AtEnd()) return platform::EncodeDateTime(Parts);
    // Date and time need blanks between them; a 'T' fails.
    if (!Scan.Blanks()) return std::nullopt;
  }
  // hh:nn[:ss[:zzz]] (or ".zzz")
  int Hour = 0, Minute = 0, Second = 0, Millisecond = 0;
  if (!Scan.Number(Hour) || !Scan.Take(Settings.TimeSeparator) || !Scan.Number(Minute)) return std::nullopt;
  if (Scan.Take(Settings.TimeSeparator)) {
    if (!Scan.Number(Second)) return std::nullopt;
    if (Scan.Take(Settings.TimeSeparator) || Scan.Take('.')) {
      int Digits = 0;
      // Not scaled by digit count: ".5" is 5 ms, as "005" written by "zzz" is.
      if (!Scan.Number(Millisecond, &Digits) || Digits > 3) return std::nullopt;
    }
  }
  if (!Scan.AtEnd()) return std::nullopt;
  if (Hour > 23 || Minute > 59 || Second > 59 || Millisecond > 999) return std::nullopt;
  Parts.Hour = Hour, Parts.Minute = Minute, Parts.Second = Second, Parts.Millisecond = Millisecond;
  return platform::EncodeDateTime(Parts);
}

namespace {

std::string ReplaceAll(std::string Text, std::string_view From, std::string_view To) {
  std::string Out;
  Out.reserve(Text.size());
  std::size_t Pos = 0;
  // Left to right without overlap; replaced text is never searched again.
  for (std::size_t Found; (Found = Text.find(From, Pos)) != std::string::npos; Pos = Found + From.size()) {
    Out.append(Text, Pos, Found - Pos);
    Out += To;
  }
  Out.append(Text, Pos, std::string::npos);
  return Out;
}

}  // namespace

std::string EscapeDatasetText(std::string_view Text) {
  std::string Out(Text);
  // No pass searches for a backslash, so the passes are independent: "[a]" becomes "\[a\]".
  Out = ReplaceAll(std::move(Out), "{", "\\{");
  Out = ReplaceAll(std::move(Out), "}", "\\}");
  Out = ReplaceAll(std::move(Out), "[", "\\[");
  Out = ReplaceAll(std::move(Out), "]", "\\]");
  return Out;
}

std::string UnescapeDatasetText(std::string_view Text) {
  std::string Out(Text);
  // Only a backslash before one of the four brackets goes: Escape of "\{" gives "\\{", which this
  // restores.
  Out = ReplaceAll(std::move(Out), "\\{", "{");
  Out = ReplaceAll(std::move(Out), "\\}", "}");
  Out = ReplaceAll(std::move(Out), "\\[", "[");
  Out = ReplaceAll(std::move(Out), "\\]", "]");
  return Out;
}
