/*
 * Maps each update mode to the exact name used in "updatemode" and back; parsing tries the three
 * values through ToString, so the two directions cannot disagree.
 */
#include "protocols/dataset/message_dataset_settings.h"

std::string_view ToString(TwsDatasetUpdateMode Value) {
  switch (Value) {
    case TwsDatasetUpdateMode::upWhereAll: return "upWhereAll";
    case TwsDatasetUpdateMode::upWhereChanged: return "upWhereChanged";
    case TwsDatasetUpdateMode::upRefreshAll: return "upRefreshAll";
  }
  // Only reached by a value outside the three enumerators.
  return "";
}

std::optional<TwsDatasetUpdateMode> UpdateModeFromString(std::string_view Text) {
  for (TwsDatasetUpdateMode Value : {TwsDatasetUpdateMode::upWhereAll, TwsDatasetUpdateMode::upWhereChanged,
                                     TwsDatasetUpdateMode::upRefreshAll}) {
    if (Text == ToString(Value)) return Value;
  }
  return std::nullopt;
}
