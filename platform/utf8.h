#pragma once
// UTF-8 checks and UTF-16 code-unit counting for texts held as UTF-8.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace platform {

// Strict RFC 3629 check: no overlongs, no surrogates, nothing above U+10FFFF.
bool ValidUtf8(std::string_view Text);

// Incremental form of ValidUtf8 for text split across pieces.
class TUtf8Validator {
public:
  // False as soon as the bytes so far cannot begin valid UTF-8.
  bool Feed(std::string_view Piece);
  // True when everything fed is valid and no sequence is left open.
  bool Finish() const { return FValid && FNeed == 0; }
  void Reset() { *this = TUtf8Validator(); }

private:
  bool FValid = true;
  int FNeed = 0;           // continuation bytes still expected
  std::uint8_t FLow = 0x80;  // bounds of the next continuation byte
  std::uint8_t FHigh = 0xBF;
};

// Number of UTF-16 code units the text takes (pairs for code points above U+FFFF).
// Invalid bytes count one unit each.
std::size_t Utf16Length(std::string_view Text);

// Latin-1 (the single-byte code page) to UTF-8 and back; characters that have
// no Latin-1 form become "?".
std::string Latin1ToUtf8(std::string_view Text);
std::string Utf8ToLatin1(std::string_view Text);

}  // namespace platform
