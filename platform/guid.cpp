/*
 * Builds a version 4 UUID from 16 random bytes: it sets the version and variant bits, then writes
 * each byte as two upper-case hex digits, high nibble first.
 */
#include "platform/guid.h"

#include "platform/crypto.h"

namespace platform {

std::string NewGuid() {
  std::string Bytes = RandomBytes(16);
  Bytes[6] = static_cast<char>((Bytes[6] & 0x0F) | 0x40);  // version 4
  Bytes[8] = static_cast<char>((Bytes[8] & 0x3F) | 0x80);  // RFC 4122 variant
  static constexpr char Digits[] = "0123456789ABCDEF";
  std::string Out;
  Out.reserve(32);
  for (unsigned char B : Bytes) {
    Out.push_back(Digits[B >> 4]);
    Out.push_back(Digits[B & 0x0F]);
  }
  return Out;
}

}  // namespace platform
