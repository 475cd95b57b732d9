/*
 * Splits a comma-separated Guid text into its parts and tests whether a Guid is in a list,
 * ignoring letter case.
 */
#include "server/guid_list.h"

#include <algorithm>

#include "platform/text.h"

std::vector<std::string> SplitGuidList(std::string_view Text) {
  std::vector<std::string> Guids;
  if (Text.empty()) return Guids;
  std::size_t Start = 0;
  for (;;) {
    std::size_t Comma = Text.find(',', Start);
    // Empty parts are kept, so "a,,b" gives three entries and a trailing comma gives a final empty
    // entry.
    Guids.emplace_back(Text.substr(Start, Comma == std::string_view::npos ? Comma : Comma - Start));
    if (Comma == std::string_view::npos) break;
    Start = Comma + 1;
  }
  return Guids;
}

bool GuidListHas(const std::vector<std::string>& List, std::string_view Guid) {
  return std::any_of(List.begin(), List.end(),
                     [&](const std::string& Item) { return platform::SameText(Item, Guid); });
}
