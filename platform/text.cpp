/*
 * Compares two texts byte by byte, ignoring letter case, once their sizes match.
 */
#include "platform/text.h"

#include <algorithm>
#include <cctype>

namespace platform {

bool SameText(std::string_view A, std::string_view B) {
  return A.size() == B.size() && std::equal(A.begin(), A.end(), B.begin(), [](char X, char Y) {
           // The cast comes first so that bytes above 0x7F are valid input for std::tolower.
           return std::tolower(static_cast<unsigned char>(X)) == std::tolower(static_cast<unsigned char>(Y));
         });
}

}  // namespace platform
