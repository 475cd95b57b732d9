/*
 * Checks UTF-8 with a small state machine that can take a text in pieces, counts UTF-16 units from
 * lead bytes alone, and converts between Latin-1 and UTF-8. The validator keeps how many
 * continuation bytes are still owed and the allowed range of the next one, so a sequence split
 * across Feed calls resumes where it stopped. ValidUtf8 is one Feed followed by Finish.
 */
#include "platform/utf8.h"

#include <string>

namespace platform {

bool TUtf8Validator::Feed(std::string_view Piece) {
  for (unsigned char B : Piece) {
    if (!FValid) return false;
    if (FNeed == 0) {
      if (B < 0x80) continue;
      FLow = 0x80;
      FHigh = 0xBF;
      if (B >= 0xC2 && B <= 0xDF) {
        FNeed = 1;
      } else if (B >= 0xE0 && B <= 0xEF) {
        FNeed = 2;
        if (B == 0xE0) FLow = 0xA0;   // overlong
        if (B == 0xED) FHigh = 0x9F;  // surrogates
      } else if (B >= 0xF0 && B <= 0xF4) {
        FNeed = 3;
        if (B == 0xF0) FLow = 0x90;   // overlong
        if (B == 0xF4) FHigh = 0x8F;  // above U+10FFFF
      } else {
        FValid = false;
      }
    } else {
      if (B < FLow || B > FHigh) {
        FValid = false;
      } else {
        --FNeed;
        // Only the first continuation byte gets the narrowed bounds; later ones take the full 80
        // to BF range.
        FLow = 0x80;
        FHigh = 0xBF;
      }
    }
  }
  return FValid;
}

bool ValidUtf8(std::string_view Text) {
  TUtf8Validator V;
  V.Feed(Text);
  return V.Finish();
}

std::size_t Utf16Length(std::string_view Text) {
  std::size_t Units = 0;
  for (unsigned char B : Text) {
    if ((B & 0xC0) == 0x80) continue;  // continuation byte
    // A lead byte F0 to F4 starts a four-byte sequence above U+FFFF, which takes a surrogate pair
    // and so counts 2.
    Units += (B >= 0xF0 && B <= 0xF4) ? 2 : 1;
  }
  return Units;
}

std::string Latin1ToUtf8(std::string_view Text) {
  std::string Out;
  Out.reserve(Text.size());
  for (unsigned char B : Text) {
    if (B < 0x80) {
      Out.push_back(static_cast<char>(B));
    } else {
      // For example, Latin-1 E9 gives C0|3 = C3 and 80|29 = A9.
      Out.push_back(static_cast<char>(0xC0 | (B >> 6)));
      Out.push_back(static_cast<char>(0x80 | (B & 0x3F)));
    }
  }
  return Out;
}

std::string Utf8ToLatin1(std::string_view Text) {
  std::string Out;
  Out.reserve(Text.size());
  for (std::size_t I = 0; I < Text.size();) {
    unsigned char B = static_cast<unsigned char>(Text[I]);
    if (B < 0x80) {
      Out.push_back(static_cast<char>(B));
      ++I;
    } else if ((B == 0xC2 || B == 0xC3) && I + 1 < Text.size()) {
      // C3 A9 goes back as (3<<6)|29 = E9.
      Out.push_back(static_cast<char>(((B & 0x03) << 6) | (static_cast<unsigned char>(Text[I + 1]) & 0x3F)));
      I += 2;
    } else {
      Out.push_back('?');
      ++I;
      while (I < Text.size() && (static_cast<unsigned char>(Text[I]) & 0xC0) == 0x80) ++I;
    }
  }
  return Out;
}

}  // namespace platform
