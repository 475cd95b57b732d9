#pragma once
// The comma-separated Guid lists of the broadcast filters (Exclude, Include).
#include <string>
#include <string_view>
#include <vector>

// Splits at commas; an empty text gives an empty list (no filter).
std::vector<std::string> SplitGuidList(std::string_view Text);
// Membership ignores letter case.
bool GuidListHas(const std::vector<std::string>& List, std::string_view Guid);
