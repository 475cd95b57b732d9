#include "protocols/channel_names.h"

namespace {

// Blanks and control characters (but the end of the text).
bool IsBlank(char C) { return static_cast<unsigned char>(C) <= ' '; }

// A double-quoted item starting at I; "" inside stands for one quote. An item
// without its closing quote runs to the end of the text.
std::string QuotedItem(std::string_view Text, std::size_t& I) {
  std::string Item;
  ++I;
  while (I < Text.size()) {
    if (Text[I] == '"') {
      if (I + 1 < Text.size() && Text[I + 1] == '"') {
        Item += '"';
        I += 2;
        continue;
      }
      ++I;
      return Item;
    }
    Item += Text[I++];
  }
  return Item;
}

}  // namespace

std::vector<std::string> SplitDelimitedText(std::string_view Text) {
  std::vector<std::string> Names;
  std::size_t I = 0;
  auto SkipBlanks = [&] {
    while (I < Text.size() && IsBlank(Text[I])) ++I;
  };
  SkipBlanks();
  while (I < Text.size()) {
    if (Text[I] == '"') {
      Names.push_back(QuotedItem(Text, I));
    } else {
      std::size_t Start = I;
      while (I < Text.size() && !IsBlank(Text[I]) && Text[I] != ',') ++I;
      Names.emplace_back(Text.substr(Start, I - Start));
    }
    SkipBlanks();
    if (I < Text.size() && Text[I] == ',') {
      if (I + 1 == Text.size()) Names.emplace_back();
      ++I;
      SkipBlanks();
    }
  }
  return Names;
}
