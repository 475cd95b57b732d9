/*
 * Implements the document model declared in json.h. A TqvrJSON keeps its nodes in a vector of
 * owned TqvrObjectJSON, and a node holds either scalar text or a child TqvrJSON for an object or
 * list, so trees are built by nesting documents. Adding by name updates the first node with that
 * name in place and otherwise appends. Scalars are stored already formatted: integers through
 * to_chars, doubles through FormatJSONDouble, booleans as true or false. Only string values and
 * names go through EscapeJSONString, and only when EscapeStrings is set.
 */
#include "protocols/message/json.h"

#include <charconv>
#include <cmath>
#include <cstdio>

std::string_view ToString(TqvrJSONtype Value) {
  switch (Value) {
    case TqvrJSONtype::qvrJSONUndefined: return "qvrJSONUndefined";
    case TqvrJSONtype::qvrJSONObject: return "qvrJSONObject";
    case TqvrJSONtype::qvrJSONList: return "qvrJSONList";
    case TqvrJSONtype::qvrJSONString: return "qvrJSONString";
    case TqvrJSONtype::qvrJSONNumber: return "qvrJSONNumber";
    case TqvrJSONtype::qvrJSONBoolean: return "qvrJSONBoolean";
    case TqvrJSONtype::qvrJSONNull: return "qvrJSONNull";
  }
  // Reached only for a value outside the listed enumerators, such as one made by a cast.
  return "";
}

// ---------------------------------------------------------------- node

TqvrObjectJSON::TqvrObjectJSON() = default;

TqvrObjectJSON::TqvrObjectJSON(std::string Name, TqvrJSONtype Type, std::string Value)
    : FName(std::move(Name)), FJSONType(Type), FValue(std::move(Value)) {}

TqvrObjectJSON::~TqvrObjectJSON() = default;

TqvrJSON* TqvrObjectJSON::JSONObject() {
  if (!FJSONObject) {
    FJSONObject = std::make_unique<TqvrJSON>();
    // The scalar text in FValue stays, but Value() on the now-object node returns the child's
    // text, so that scalar text is only reachable through RawValue.
    if (FJSONType != TqvrJSONtype::qvrJSONList) FJSONType = TqvrJSONtype::qvrJSONObject;
  }
  return FJSONObject.get();
}

void TqvrObjectJSON::SetJSONObject(std::unique_ptr<TqvrJSON> Value) {
  // The node type is left alone; an object node given a null child gets a fresh empty one the next
  // time Value or JSONObject runs.
  FJSONObject = std::move(Value);
}

// Even a lookup goes through JSONObject(), so calling Node or Item on a scalar node turns it into
// an object node as a side effect.
TqvrObjectJSON* TqvrObjectJSON::Node(std::string_view Name) { return JSONObject()->Node(Name); }

void TqvrObjectJSON::SetNode(std::string_view Name, std::unique_ptr<TqvrObjectJSON> Value) {
  JSONObject()->SetNode(Name, std::move(Value));
}

TqvrObjectJSON* TqvrObjectJSON::Item(std::size_t Index) { return JSONObject()->Item(Index); }

void TqvrObjectJSON::SetItem(std::size_t Index, std::unique_ptr<TqvrObjectJSON> Value) {
  JSONObject()->SetItem(Index, std::move(Value));
}

std::string TqvrObjectJSON::Value() {
  switch (FJSONType) {
    case TqvrJSONtype::qvrJSONObject:
      return JSONObject()->Text();
    case TqvrJSONtype::qvrJSONList: {
      TqvrJSON* Child = JSONObject();
      // IsArray is forced on each call, so a list node's child is written as a list even if it was
      // read or built as an object.
      Child->SetIsArray(true);
      return Child->Text();
    }
    default:
      return FValue;
  }
}

// Unlike Node or Item, this never creates the child, so counting leaves a scalar node scalar.
std::size_t TqvrObjectJSON::Count() const { return FJSONObject ? FJSONObject->Count() : 0; }

// Only the child goes; the type and FValue stay.
void TqvrObjectJSON::Clear() { FJSONObject.reset(); }

// ---------------------------------------------------------------- document

TqvrJSON::TqvrJSON() = default;
TqvrJSON::~TqvrJSON() = default;

TqvrObjectJSON* TqvrJSON::Node(std::string_view Name) const {
  for (const auto& Item : FData) {
    // A linear scan that stops at the first match, so of two nodes with the same name only the
    // earlier is ever found.
    if (Item->FName == Name) return Item.get();
  }
  return nullptr;
}

void TqvrJSON::SetNode(std::string_view Name, std::unique_ptr<TqvrObjectJSON> Value) {
  // The incoming node keeps its own name: SetNode("a", a node named "b") replaces or appends a
  // node that later lookups find under "b", not "a".
  if (!Value) return;
  for (auto& Item : FData) {
    if (Item->FName == Name) {
      Item = std::move(Value);
      return;
    }
  }
  FData.push_back(std::move(Value));
}

TqvrObjectJSON* TqvrJSON::Item(std::size_t Index) const {
  return Index < FData.size() ? FData[Index].get() : nullptr;
}

void TqvrJSON::SetItem(std::size_t Index, std::unique_ptr<TqvrObjectJSON> Value) {
  // Out of range or null is ignored; this never appends.
  if (Value && Index < FData.size()) FData[Index] = std::move(Value);
}

void TqvrJSON::Clear() { FData.clear(); }

std::string TqvrJSON::StoredName(std::string_view Name) const {
  return FEscapeStrings ? EscapeJSONString(Name) : std::string(Name);
}

TqvrObjectJSON* TqvrJSON::AddScalar(std::string_view Name, TqvrJSONtype Type, std::string Value) {
  // Type is not updated: AddPair("n", true) on a node holding a number leaves it qvrJSONNumber
  // with the text "true".
  if (TqvrObjectJSON* Existing = Node(Name)) {
    Existing->FValue = std::move(Value);
    return Existing;
  }
  FData.push_back(std::make_unique<TqvrObjectJSON>(StoredName(Name), Type, std::move(Value)));
  return FData.back().get();
}

TqvrObjectJSON* TqvrJSON::AddPair(std::string_view Name, std::string_view Value) {
  // Checked before escaping: such a text is embedded as raw JSON.
  const bool Raw = !Value.empty() && (Value.front() == '{' || Value.front() == '[');
  std::string Stored = FEscapeStrings ? EscapeJSONString(Value) : std::string(Value);
  if (TqvrObjectJSON* Existing = Node(Name)) {
    // An existing node keeps its FQuoted, so replacing its value with a text starting with "{"
    // still writes it quoted.
    Existing->FValue = std::move(Stored);
    return Existing;
  }
  FData.push_back(
      std::make_unique<TqvrObjectJSON>(StoredName(Name), TqvrJSONtype::qvrJSONString, std::move(Stored)));
  FData.back()->FQuoted = !Raw;
  return FData.back().get();
}

TqvrObjectJSON* TqvrJSON::AddPair(std::string_view Name, const char* Value) {
  // A null pointer becomes an empty quoted string, not a JSON null.
  return AddPair(Name, std::string_view(Value ? Value : ""));
}

namespace {

template <typename TInt>
std::string IntegerText(TInt Value) {
  // 24 bytes covers the longest int64 text, "-9223372036854775808" with 20 characters, so to_chars
  // cannot run out of room here.
  char Buffer[24];
  auto Result = std::to_chars(Buffer, Buffer + sizeof Buffer, Value);
  return std::string(Buffer, Result.ptr);
}

}  // namespace

TqvrObjectJSON* TqvrJSON::AddPair(std::string_view Name, std::int32_t Value) {
  return AddScalar(Name, TqvrJSONtype::qvrJSONNumber, IntegerText(Value));
}

TqvrObjectJSON* TqvrJSON::AddPair(std::string_view Name, std::int64_t Value) {
  return AddScalar(Name, TqvrJSONtype::qvrJSONNumber, IntegerText(Value));
}

TqvrObjectJSON* TqvrJSON::AddPair(std::string_view Name, double Value) {
  return AddScalar(Name, TqvrJSONtype::qvrJSONNumber, FormatJSONDouble(Value));
}

TqvrObjectJSON* TqvrJSON::AddPair(std::string_view Name, bool Value) {
  return AddScalar(Name, TqvrJSONtype::qvrJSONBoolean, Value ? "true" : "false");
}

TqvrObjectJSON* TqvrJSON::AddPair(std::string_view Name) {
  return AddScalar(Name, TqvrJSONtype::qvrJSONNull, std::string());
}

TqvrObjectJSON* TqvrJSON::AddChild(std::string_view Name, TqvrJSONtype Type, std::string_view Text) {
  if (TqvrObjectJSON* Existing = Node(Name)) {
    // Only the value is replaced: an existing object or list keeps its child.
    Existing->FValue = std::string(Text);
    return Existing;
  }
  FData.push_back(std::make_unique<TqvrObjectJSON>(StoredName(Name), Type, std::string()));
  TqvrObjectJSON* Added = FData.back().get();
  Added->FJSONObject = std::make_unique<TqvrJSON>();
  // The child's IsArray is not set here, even for a list; Value() sets it when the node is
  // written.
  Added->FJSONObject->Read(Text);
  return Added;
}

TqvrObjectJSON* TqvrJSON::AddObject(std::string_view Name, std::string_view Text) {
  return AddChild(Name, TqvrJSONtype::qvrJSONObject, Text);
}

TqvrObjectJSON* TqvrJSON::AddArray(std::string_view Name, std::string_view Text) {
  return AddChild(Name, TqvrJSONtype::qvrJSONList, Text);
}

// ---------------------------------------------------------------- helpers

namespace {

constexpr char HexDigits[] = "0123456789ABCDEF";

void AppendUnicodeEscape(std::string& Out, unsigned Unit) {
  Out += "\\u";
  Out += HexDigits[(Unit >> 12) & 0xF];
  Out += HexDigits[(Unit >> 8) & 0xF];
  Out += HexDigits[(Unit >> 4) & 0xF];
  Out += HexDigits[Unit & 0xF];
}

// Decodes one UTF-8 sequence at Text[Pos]; returns its length, or 0 when the
// byte there does not start a valid sequence.
std::size_t DecodeUtf8(std::string_view Text, std::size_t Pos, unsigned& CodePoint) {
  const auto Byte = [&](std::size_t I) { return static_cast<unsigned char>(Text[I]); };
  const unsigned Lead = Byte(Pos);
  std::size_t Length;
  unsigned Min;
  // Leads C0 and C1, which could only start overlong forms, and leads above F4 fall through to the
  // rejecting branch.
  if (Lead >= 0xC2 && Lead <= 0xDF) {
    Length = 2, Min = 0x80, CodePoint = Lead & 0x1F;
  } else if (Lead >= 0xE0 && Lead <= 0xEF) {
    Length = 3, Min = 0x800, CodePoint = Lead & 0x0F;
  } else if (Lead >= 0xF0 && Lead <= 0xF4) {
    Length = 4, Min = 0x10000, CodePoint = Lead & 0x07;
  } else {
    return 0;
  }
  // A sequence cut off by the end of the text is rejected rather than read past the end.
  if (Pos + Length > Text.size()) return 0;
  for (std::size_t I = 1; I < Length; ++I) {
    const unsigned Next = Byte(Pos + I);
    if ((Next & 0xC0) != 0x80) return 0;
    CodePoint = (CodePoint << 6) | (Next & 0x3F);
  }
  // Min rejects overlong three- and four-byte forms, and the other checks reject values above
  // U+10FFFF and surrogates. For example, E2 82 AC gives 2, then 0x82, then 0x20AC, with length 3.
  if (CodePoint < Min || CodePoint > 0x10FFFF || (CodePoint >= 0xD800 && CodePoint <= 0xDFFF)) return 0;
  return Length;
}

}  // namespace

std::string EscapeJSONString(std::string_view Text) {
  std::string Out;
  Out.reserve(Text.size() + 8);
  std::size_t Pos = 0;
  while (Pos < Text.size()) {
    const unsigned char C = static_cast<unsigned char>(Text[Pos]);
    if (C < 0x80) {
      switch (C) {
        case 8: Out += "\\b"; break;
        case 9: Out += "\\t"; break;
        case 10: Out += "\\n"; break;
        case 12: Out += "\\f"; break;
        case 13: Out += "\\r"; break;
        case '"': Out += "\\\""; break;
        case '/': Out += "\\/"; break;
        case '\\': Out += "\\\\"; break;
        default:
          if (C < 32) {
            AppendUnicodeEscape(Out, C);
          } else {
            Out += static_cast<char>(C);
          }
      }
      ++Pos;
      continue;
    }
    unsigned CodePoint = 0;
    const std::size_t Length = DecodeUtf8(Text, Pos, CodePoint);
    if (Length == 0) {
      AppendUnicodeEscape(Out, 0xFFFD);
      ++Pos;
      continue;
    }
    if (CodePoint >= 0x10000) {
      const unsigned Offset = CodePoint - 0x10000;
      AppendUnicodeEscape(Out, 0xD800 + (Offset >> 10));
      AppendUnicodeEscape(Out, 0xDC00 + (Offset & 0x3FF));
    } else {
      AppendUnicodeEscape(Out, CodePoint);
    }
    Pos += Length;
  }
  return Out;
}

std::string FormatJSONDouble(double Value) {
  if (!std::isfinite(Value)) return "null";
  char Buffer[40];
  // %G switches to exponent form when the exponent is below -4 or at least 15, so 1e20 prints as
  // "1E+20"; the 40-byte buffer covers the longest such text.
  const int Length = std::snprintf(Buffer, sizeof Buffer, "%.15G", Value);
  // A negative length from snprintf yields an empty text rather than a bad size.
  std::string Text(Buffer, Length > 0 ? static_cast<std::size_t>(Length) : 0);
  // "1.5E+20" becomes "1.5E20" and "1E-05" becomes "1E-5".
  const std::size_t E = Text.find('E');
  if (E != std::string::npos) {
    std::string Exponent;
    std::size_t Pos = E + 1;
    if (Pos < Text.size() && (Text[Pos] == '+' || Text[Pos] == '-')) {
      if (Text[Pos] == '-') Exponent += '-';
      ++Pos;
    }
    while (Pos + 1 < Text.size() && Text[Pos] == '0') ++Pos;
    Exponent.append(Text, Pos, std::string::npos);
    Text.resize(E + 1);
    Text += Exponent;
  }
  return Text;
}

TqvrJSONDocument AcquireJSONDocument() { return std::make_shared<TqvrJSON>(); }

// Drops only this reference; the document is freed when the last shared reference goes, and
// releasing an empty reference does nothing.
void ReleaseJSONDocument(TqvrJSONDocument& Document) { Document.reset(); }
