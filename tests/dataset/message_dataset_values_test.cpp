// Text forms of prices and dates in dataset messages, and the bracket escape.
#include "protocols/dataset/message_dataset_values.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace {

using platform::TDateTime;
using platform::TDateTimeParts;

// This builds a TDateTime from its parts, with the time parts defaulting to zero.
TDateTime Date(int Year, int Month, int Day, int Hour = 0, int Minute = 0, int Second = 0, int Millisecond = 0) {
  return platform::EncodeDateTime({Year, Month, Day, Hour, Minute, Second, Millisecond});
}

TEST(DatasetFloatText, FormatsTwoDecimalsWithTheDecimalSeparator) {
  // Default settings write a comma as the decimal separator, as every expected text shows.
  const TqvrWSDatasetFormatSettings Settings;
  // The expected texts round halves away from zero to two places, e.g. 0.125 to "0,13" and -0.125
  // to "-0,13". 99.995 carries over to "100,00", and -0.001 rounds to zero with no minus sign.
  const std::pair<double, const char*> Cases[] = {
      {8312, "8312,00"},     {9030.556, "9030,56"},   {-0.5, "-0,50"},        {0, "0,00"},
      {18, "18,00"},         {1.005, "1,01"},         {0.125, "0,13"},        {-0.125, "-0,13"},
      {0.005, "0,01"},       {0.0049, "0,00"},        {-0.001, "0,00"},       {99.995, "100,00"},
      {1e-10, "0,00"},       {123456789.125, "123456789,13"},
      {1e20, "100000000000000000000,00"},
  };
  for (const auto& [Value, Text] : Cases) EXPECT_EQ(FormatDatasetFloat(Value, Settings), Text) << Value;
  // NaN and infinity are written as fixed words instead of digits.
  EXPECT_EQ(FormatDatasetFloat(std::numeric_limits<double>::quiet_NaN(), Settings), "NAN");
  EXPECT_EQ(FormatDatasetFloat(-std::numeric_limits<double>::infinity(), Settings), "-INF");

  // Changing only the separator changes only that character in the output.
  TqvrWSDatasetFormatSettings Point;
  Point.DecimalSeparator = '.';
  EXPECT_EQ(FormatDatasetFloat(8312, Point), "8312.00");
}

TEST(DatasetFloatText, ParsesWithTheGivenDecimalMark) {
  struct TCase {
    const char* Text;
    char Mark;
    std::optional<double> Expected;
  };
  // Only the given mark is accepted as the decimal point, so "1.234,5" fails. Blanks around the
  // number and an exponent are allowed; inner blanks, a lone mark and an overflowing "1e999" are
  // rejected.
  const TCase Cases[] = {
      {"1234,5", ',', 1234.5},   {"1234.5", '.', 1234.5},   {" -1,5e2 ", ',', -150.0}, {"+01.50e-3", '.', 0.0015},
      {"1234", '.', 1234.0},     {",5", ',', 0.5},          {"5,", ',', 5.0},          {"1.234,5", ',', std::nullopt},
      {"1234,5", '.', std::nullopt}, {"abc", '.', std::nullopt}, {"", '.', std::nullopt}, {"1e", '.', std::nullopt},
      {"--1", '.', std::nullopt},  {"1 2", '.', std::nullopt}, {",", ',', std::nullopt}, {"1e999", '.', std::nullopt},
  };
  for (const TCase& Case : Cases) {
    SCOPED_TRACE(Case.Text);
    EXPECT_EQ(ParseDatasetFloat(Case.Text, Case.Mark), Case.Expected);
  }
}

TEST(DatasetFloatText, RoundTripsAtTheHundredth) {
  const TqvrWSDatasetFormatSettings Settings;
  for (double Value : {0.0, 1.5, -2.25, 9030.56, 123456.78, -0.01}) {
    // Formatting keeps two decimals, so values with at most two decimals come back equal after
    // parsing.
    const std::optional<double> Back = ParseDatasetFloat(FormatDatasetFloat(Value, Settings), ',');
    ASSERT_TRUE(Back.has_value());
    EXPECT_DOUBLE_EQ(*Back, Value);
  }
}

TEST(DatasetDateText, FormatsThePatternAndTheTrailingBlank) {
  const TqvrWSDatasetFormatSettings Settings;
  // An exact midnight ends at ":000" with no blank, while any time part, even 1 ms, adds a
  // trailing blank.
  EXPECT_EQ(FormatDatasetDateTime(Date(2022, 1, 5), Settings), "05/01/2022 00:00:00:000");
  EXPECT_EQ(FormatDatasetDateTime(Date(2022, 1, 5, 10, 30, 15, 123), Settings), "05/01/2022 10:30:15:123 ");
  EXPECT_EQ(FormatDatasetDateTime(Date(2022, 1, 5, 0, 0, 0, 1), Settings), "05/01/2022 00:00:00:001 ");

  TqvrWSDatasetFormatSettings Other;
  Other.DateSeparator = '-';
  Other.TimeSeparator = '.';
  // The settings' separators replace "/" and ":", and the quoted "at" is copied as literal text.
  Other.ShortDateFormat = "yyyy/m/d h:mm 'at' ss";
  // "m" right after an hour is minutes; quoted text is kept.
  EXPECT_EQ(FormatDatasetDateTime(Date(2022, 1, 5, 9, 7, 3), Other), "2022-1-5 9.07 at 03 ");
}

TEST(DatasetDateText, Parses) {
  const TqvrWSDatasetFormatSettings Settings;
  // A date without a year takes the current year, so that expectation is computed at run time.
  const int ThisYear = platform::DecodeDateTime(platform::Now()).Year;
  struct TCase {
    const char* Text;
    std::optional<TDateTime> Expected;
  };
  // Milliseconds may follow ":" or ".", and a bare time lands on 30/12/1899. Impossible days, hour
  // 24, minute 60, four-digit milliseconds, "-" separators, trailing text and a lone hour are
  // rejected.
  const TCase Cases[] = {
      {"05/01/2022", Date(2022, 1, 5)},
      {"05/01/2022 00:00:00:000", Date(2022, 1, 5)},
      {"05/01/2022 10:30:15:123 ", Date(2022, 1, 5, 10, 30, 15, 123)},
      {"05/01/2022 10:30:15.123", Date(2022, 1, 5, 10, 30, 15, 123)},
      {" 5/1/2022 10:30 ", Date(2022, 1, 5, 10, 30)},
      {"5/1/22", Date(2022, 1, 5)},
      {"29/02/2024", Date(2024, 2, 29)},
      {"05/01", Date(ThisYear, 1, 5)},
      {"10:30:15", Date(1899, 12, 30, 10, 30, 15)},
      {"29/02/2023", std::nullopt},
      {"32/01/2022", std::nullopt},
      {"05/13/2022", std::nullopt},
      {"05/01/2022 24:00", std::nullopt},
      {"05/01/2022 10:60", std::nullopt},
      {"05/01/2022 10:30:15:1234", std::nullopt},
      {"05-01-2022", std::nullopt},
      {"05/01/2022x", std::nullopt},
      {"05/01/2022 10", std::nullopt},
      {"", std::nullopt},
      {"abc", std::nullopt},
      {"99999999999/1/2022", std::nullopt},
  };
  for (const TCase& Case : Cases) {
    SCOPED_TRACE(Case.Text);
    const std::optional<TDateTime> Parsed = ParseDatasetDateTime(Case.Text, Settings);
    ASSERT_EQ(Parsed.has_value(), Case.Expected.has_value());
    if (Parsed) {
      // Parsed values are compared within 1e-9 of a day rather than exactly.
      EXPECT_NEAR(*Parsed, *Case.Expected, 1e-9);
    }
  }
}

TEST(DatasetDateText, RoundTripsWithOtherSettings) {
  TqvrWSDatasetFormatSettings Settings;
  Settings.DateSeparator = '-';
  Settings.TimeSeparator = '.';
  Settings.ShortDateFormat = "yyyy/mm/dd hh:nn:ss:zzz";
  const TDateTime Value = Date(2021, 12, 31, 23, 59, 58, 999);
  const std::string Text = FormatDatasetDateTime(Value, Settings);
  EXPECT_EQ(Text, "2021-12-31 23.59.58.999 ");
  const std::optional<TDateTime> Back = ParseDatasetDateTime(Text, Settings);
  ASSERT_TRUE(Back.has_value());
  EXPECT_NEAR(*Back, Value, 1e-9);

  // The field order comes from ShortDateFormat, so "01-05-2022" reads as 5 January both ways.
  Settings.ShortDateFormat = "mm/dd/yyyy";
  EXPECT_EQ(FormatDatasetDateTime(Date(2022, 1, 5), Settings), "01-05-2022");
  EXPECT_NEAR(*ParseDatasetDateTime("01-05-2022", Settings), Date(2022, 1, 5), 1e-9);
}

TEST(DatasetTextEscape, BracketsRoundTrip) {
  EXPECT_EQ(EscapeDatasetText("[A]"), "\\[A\\]");
  EXPECT_EQ(EscapeDatasetText("{a}[b] c"), "\\{a\\}\\[b\\] c");
  EXPECT_EQ(UnescapeDatasetText("\\{a\\}\\[b\\] c"), "{a}[b] c");
  // Only a backslash before a bracket or brace is removed; any other escape is left as it is.
  EXPECT_EQ(UnescapeDatasetText("a\\nb\\\\"), "a\\nb\\\\") << "other escapes are left alone";
  // "\\" and "\\{" check that existing backslashes survive escaping followed by unescaping.
  for (const std::string Text : {"", "plain", "{[}]", "\\", "\\{"}) EXPECT_EQ(UnescapeDatasetText(EscapeDatasetText(Text)), Text);
}

TEST(DatasetUpdateMode, Names) {
  for (TwsDatasetUpdateMode Mode : {TwsDatasetUpdateMode::upWhereAll, TwsDatasetUpdateMode::upWhereChanged,
                                    TwsDatasetUpdateMode::upRefreshAll}) {
    // Every name converts back to its mode, and the all-lowercase spelling is rejected, so lookup
    // is case-sensitive.
    EXPECT_EQ(UpdateModeFromString(ToString(Mode)), Mode);
  }
  EXPECT_EQ(ToString(TwsDatasetUpdateMode::upWhereChanged), "upWhereChanged");
  EXPECT_FALSE(UpdateModeFromString("upwhereall").has_value());
}

}  // namespace
