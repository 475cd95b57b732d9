#include "server/close_codes.h"

bool CloseCodeAccepted(int Code) {
  if (Code >= 1000 && Code <= 1003) return true;  // normal, going away, protocol error, unsupported data
  if (Code >= 1004 && Code <= 1006) return false;  // reserved, no status, abnormal: never sent
  if (Code >= 1007 && Code <= 1011) return true;  // invalid data, policy, too big, extension, internal error
  if (Code >= 3000 && Code <= 4999) return true;  // registered and private use
  return false;                                   // below 1000, unassigned 1012-2999, 5000 and above
}
