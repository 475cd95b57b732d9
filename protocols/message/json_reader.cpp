// The lenient reader: never raises, never reads past the text. A construct that
// fails makes every enclosing construct fail in turn, and the nodes appended
// before the failure stay in the document.
#include "protocols/message/json.h"

namespace {

// Nested objects and lists deeper than this fail like any malformed construct,
// so that hostile input cannot exhaust the stack of the reading thread (reading,
// writing and freeing a tree are all recursive). Protocol messages nest a few
// levels at most.
constexpr int MaxNesting = 256;

bool IsDigit(char C) { return C >= '0' && C <= '9'; }

}  // namespace

class TqvrJSONReader {
public:
  explicit TqvrJSONReader(std::string_view Text) : FText(Text.data()), FSize(Text.size()) {}

  bool ReadObject(TqvrJSON& Document, int Depth);
  bool ReadList(TqvrJSON& Document, int Depth);

private:
  void SkipWhitespace();
  bool ReadValue(TqvrJSON& Document, std::string_view Name, int Depth);
  bool ReadString(std::string_view& Value);
  bool ReadNumber(std::string_view& Value);
  bool ReadWord(std::string_view Word);
  bool ReadChild(TqvrJSON& Document, std::string_view Name, TqvrJSONtype Type, int Depth);

  static void Append(TqvrJSON& Document, std::string_view Name, TqvrJSONtype Type, std::string_view Value) {
    Document.FData.push_back(
        std::make_unique<TqvrObjectJSON>(std::string(Name), Type, std::string(Value)));
  }

  const char* FText;
  std::size_t FSize;
  std::size_t FPos = 0;
};

// Tab, line feed, form feed, carriage return and space; not vertical tab. A "#"
// outside a string starts a comment that runs to the next line feed.
void TqvrJSONReader::SkipWhitespace() {
  while (FPos < FSize) {
    const char C = FText[FPos];
    if (C == ' ' || C == '\t' || C == '\n' || C == '\f' || C == '\r') {
      ++FPos;
    } else if (C == '#') {
      while (FPos < FSize && FText[FPos] != '\n') ++FPos;
    } else {
      return;
    }
  }
}

bool TqvrJSONReader::ReadObject(TqvrJSON& Document, int Depth) {
  SkipWhitespace();
  if (FPos >= FSize || FText[FPos] != '{') return false;
  ++FPos;
  for (;;) {
    SkipWhitespace();
    if (FPos >= FSize) return false;
    if (FText[FPos] == '}') {
      ++FPos;
      return true;
    }
    std::string_view Name;
    if (FText[FPos] != '"' || !ReadString(Name)) return false;
    SkipWhitespace();
    if (FPos >= FSize || FText[FPos] != ':') return false;
    ++FPos;
    SkipWhitespace();
    if (!ReadValue(Document, Name, Depth)) return false;
    // Commas between pairs are optional.
    SkipWhitespace();
    if (FPos < FSize && FText[FPos] == ',') ++FPos;
  }
}

bool TqvrJSONReader::ReadList(TqvrJSON& Document, int Depth) {
  SkipWhitespace();
  if (FPos >= FSize || FText[FPos] != '[') return false;
  ++FPos;
  for (;;) {
    SkipWhitespace();
    if (FPos >= FSize) return false;
    if (FText[FPos] == ']') {
      ++FPos;
      return true;
    }
    if (!ReadValue(Document, std::string_view(), Depth)) return false;
    SkipWhitespace();
    if (FPos < FSize && FText[FPos] == ',') ++FPos;
  }
}

bool TqvrJSONReader::ReadValue(TqvrJSON& Document, std::string_view Name, int Depth) {
  if (FPos >= FSize) return false;
  std::string_view Value;
  switch (FText[FPos]) {
    case '"':
      if (!ReadString(Value)) return false;
      Append(Document, Name, TqvrJSONtype::qvrJSONString, Value);
      return true;
    case '+':
    case '-':
    case '0': case '1': case '2': case '3': case '4':
    case '5': case '6': case '7': case '8': case '9':
      if (!ReadNumber(Value)) return false;
      Append(Document, Name, TqvrJSONtype::qvrJSONNumber, Value);
      return true;
    // Literals in any letter case, stored as the lower-case word.
    case 'f':
    case 'F':
      if (!ReadWord("false")) return false;
      Append(Document, Name, TqvrJSONtype::qvrJSONBoolean, "false");
      return true;
    case 't':
    case 'T':
      if (!ReadWord("true")) return false;
      Append(Document, Name, TqvrJSONtype::qvrJSONBoolean, "true");
      return true;
    case 'n':
    case 'N':
      if (!ReadWord("null")) return false;
      Append(Document, Name, TqvrJSONtype::qvrJSONNull, "null");
      return true;
    case '[':
      return ReadChild(Document, Name, TqvrJSONtype::qvrJSONList, Depth);
    case '{':
      return ReadChild(Document, Name, TqvrJSONtype::qvrJSONObject, Depth);
    default:
      return false;
  }
}

// The node joins its parent whether or not its own content reads to the end.
bool TqvrJSONReader::ReadChild(TqvrJSON& Document, std::string_view Name, TqvrJSONtype Type, int Depth) {
  if (Depth + 1 > MaxNesting) return false;
  Append(Document, Name, Type, std::string_view());
  TqvrObjectJSON& Node = *Document.FData.back();
  Node.FJSONObject = std::make_unique<TqvrJSON>();
  TqvrJSON& Child = *Node.FJSONObject;
  if (Type == TqvrJSONtype::qvrJSONList) {
    Child.FIsArray = true;
    return ReadList(Child, Depth + 1);
  }
  return ReadObject(Child, Depth + 1);
}

// At the opening quote. The value is everything up to the closing quote, escape
// sequences left as they are.
bool TqvrJSONReader::ReadString(std::string_view& Value) {
  const std::size_t Start = FPos + 1;
  std::size_t I = Start;
  for (;;) {
    if (I >= FSize) return false;
    const char C = FText[I];
    if (C == '\\') {
      if (I + 1 >= FSize) return false;
      if (FText[I + 1] == 'u') {
        // "\u" and the next four characters, whatever they are.
        if (I + 6 > FSize) return false;
        I += 6;
      } else {
        I += 2;
      }
      continue;
    }
    if (C == '"') {
      // A quote right after an escaped backslash pair ends the string only
      // when a "}", "]" or "," follows; otherwise it belongs to the string.
      if (FText[I - 1] != '\\') break;
      if (I + 1 < FSize) {
        const char Next = FText[I + 1];
        if (Next == '}' || Next == ']' || Next == ',') break;
      }
    }
    ++I;
  }
  Value = std::string_view(FText + Start, I - Start);
  FPos = I + 1;
  return true;
}

// Optional sign, digits, optional fraction, optional exponent. Leading zeros
// and a leading "+" are accepted; the value is the exact text.
bool TqvrJSONReader::ReadNumber(std::string_view& Value) {
  std::size_t I = FPos;
  if (FText[I] == '+' || FText[I] == '-') ++I;
  const auto Digits = [&]() {
    const std::size_t From = I;
    while (I < FSize && IsDigit(FText[I])) ++I;
    return I > From;
  };
  if (!Digits()) return false;
  if (I < FSize && FText[I] == '.') {
    ++I;
    if (!Digits()) return false;
  }
  if (I < FSize && (FText[I] == 'e' || FText[I] == 'E')) {
    ++I;
    if (I < FSize && (FText[I] == '+' || FText[I] == '-')) ++I;
    if (!Digits()) return false;
  }
  Value = std::string_view(FText + FPos, I - FPos);
  FPos = I;
  return true;
}

// Word is lower case; the text must lower-case (ASCII) to it.
bool TqvrJSONReader::ReadWord(std::string_view Word) {
  if (FSize - FPos < Word.size()) return false;
  for (std::size_t I = 0; I < Word.size(); ++I) {
    // Only 'A'..'Z' and 'a'..'z' map onto a lower-case letter here.
    if ((FText[FPos + I] | 0x20) != Word[I]) return false;
  }
  FPos += Word.size();
  return true;
}

void TqvrJSON::Read(std::string_view Text) {
  Clear();
  FIsArray = false;
  if (Text.empty()) return;
  TqvrJSONReader Reader(Text);
  // Only a "[" as the very first character makes a list; nothing is skipped
  // for this test.
  if (Text.front() == '[') {
    FIsArray = true;
    Reader.ReadList(*this, 0);
  } else {
    Reader.ReadObject(*this, 0);
  }
}
