#include "platform/mask.h"

#include <fnmatch.h>

#include <string>

namespace platform {

bool MatchesMask(std::string_view Text, std::string_view Mask) {
  // fnmatch needs terminated strings; a NUL inside either can never match anyway.
  if (Text.find('\0') != std::string_view::npos || Mask.find('\0') != std::string_view::npos) return false;
  std::string T(Text), M(Mask);
  return fnmatch(M.c_str(), T.c_str(), FNM_CASEFOLD | FNM_NOESCAPE) == 0;
}

}  // namespace platform
