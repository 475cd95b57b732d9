#pragma once
#include <string_view>

namespace platform {

// File-mask match ignoring letter case: "*" any run of characters, "?" one
// character, "[...]" one character of the list (ranges and a leading "!" allowed).
// The whole text must match.
bool MatchesMask(std::string_view Text, std::string_view Mask);

}  // namespace platform
