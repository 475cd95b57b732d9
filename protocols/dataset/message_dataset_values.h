#pragma once
// Text forms of field values in dataset messages: prices as "0.00" with the
// configured decimal mark, dates in the configured pattern, and the bracket
// escape of texts. Pure functions of their arguments.
#include <optional>
#include <string>
#include <string_view>

#include "platform/date_time.h"
#include "protocols/dataset/message_dataset_settings.h"

// Exactly two decimals, to the nearest hundredth (halves away from zero, taken
// on the value's 15 significant digits, so 1.005 gives 1,01), no thousands
// separator, DecimalSeparator as decimal mark: 8312 gives "8312,00", -0.5 gives
// "-0,50". Values that round to zero carry no sign.
std::string FormatDatasetFloat(double Value, const TqvrWSDatasetFormatSettings& Settings);

// The value in ShortDateFormat, followed by one space when the time of day (to
// the millisecond) is not midnight.
std::string FormatDatasetDateTime(platform::TDateTime Value, const TqvrWSDatasetFormatSettings& Settings);

// A number with DecimalMark as its decimal mark: optional blanks around, an
// optional sign, digits with an optional fraction, an optional exponent.
// Nothing when the text is not such a number.
std::optional<double> ParseDatasetFloat(std::string_view Text, char DecimalMark);

// A date (day, month and year in the order of ShortDateFormat, separated by
// DateSeparator; a year of one or two digits is taken within fifty years of
// now; without a year, the current one) optionally followed by a time
// (hours, minutes, optional seconds, optional milliseconds after
// TimeSeparator or "."); or a time alone. Blanks around are ignored. Nothing
// when the text is not such a date or names no real day.
std::optional<platform::TDateTime> ParseDatasetDateTime(std::string_view Text,
                                                        const TqvrWSDatasetFormatSettings& Settings);

// "{" "}" "[" "]" get a backslash before them, so that a text beginning with a
// bracket is not taken for raw JSON; unescaping removes exactly those.
std::string EscapeDatasetText(std::string_view Text);
std::string UnescapeDatasetText(std::string_view Text);
