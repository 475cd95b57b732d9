#pragma once
// Settings of the dataset message format: how changed records are described and
// how numbers and dates are written as text.
#include <optional>
#include <string>
#include <string_view>

// Which fields a record message carries and which fields a client's record
// changes. The value names travel on the wire in "updatemode".
enum class TwsDatasetUpdateMode { upWhereAll, upWhereChanged, upRefreshAll };

std::string_view ToString(TwsDatasetUpdateMode Value);
// Exact value names only.
std::optional<TwsDatasetUpdateMode> UpdateModeFromString(std::string_view Text);

// Separators and the date pattern of the texts of float and date fields.
struct TqvrWSDatasetFormatSettings {
  char DecimalSeparator = ',';
  char ThousandSeparator = '.';  // kept for completeness; no text uses it
  char DateSeparator = '/';
  char TimeSeparator = ':';
  // dd day, mm month, yyyy year, hh hour, nn minute, ss second, zzz milliseconds;
  // "/" stands for DateSeparator and ":" for TimeSeparator.
  std::string ShortDateFormat = "dd/mm/yyyy hh:nn:ss:zzz";

  void Assign(const TqvrWSDatasetFormatSettings& Source) { *this = Source; }
  bool operator==(const TqvrWSDatasetFormatSettings&) const = default;
};
