#pragma once
// Small text helpers shared across layers.
#include <string_view>

namespace platform {

// Equal ignoring ASCII letter case.
bool SameText(std::string_view A, std::string_view B);

}  // namespace platform
