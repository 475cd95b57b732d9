/*
 * Implements the typed field of an in-memory table: the type-name and type-class helpers, the
 * storage size of each type, and value access. Reads fetch the table's value at the field's index
 * and convert it with the VarTo* functions, rewrapping any EConvertError with the field name.
 * Every setter funnels into SetAsVariant, which checks that the table is editing, converts with
 * Convert and only then hands the result to the table through Assign, so a failed conversion
 * leaves the record unchanged.
 */
#include "platform/field.h"

#include <cmath>
#include <limits>

#include "platform/db_error.h"
#include "platform/memory_table.h"

namespace platform {

std::string_view ToString(TFieldType Value) {
  switch (Value) {
    case TFieldType::ftUnknown: return "ftUnknown";
    case TFieldType::ftString: return "ftString";
    case TFieldType::ftSmallint: return "ftSmallint";
    case TFieldType::ftInteger: return "ftInteger";
    case TFieldType::ftWord: return "ftWord";
    case TFieldType::ftBoolean: return "ftBoolean";
    case TFieldType::ftFloat: return "ftFloat";
    case TFieldType::ftCurrency: return "ftCurrency";
    case TFieldType::ftBCD: return "ftBCD";
    case TFieldType::ftDate: return "ftDate";
    case TFieldType::ftTime: return "ftTime";
    case TFieldType::ftDateTime: return "ftDateTime";
    case TFieldType::ftBlob: return "ftBlob";
    case TFieldType::ftMemo: return "ftMemo";
    case TFieldType::ftFixedChar: return "ftFixedChar";
    case TFieldType::ftWideString: return "ftWideString";
    case TFieldType::ftLargeint: return "ftLargeint";
    case TFieldType::ftGuid: return "ftGuid";
    case TFieldType::ftTimeStamp: return "ftTimeStamp";
    case TFieldType::ftWideMemo: return "ftWideMemo";
    case TFieldType::ftAutoInc: return "ftAutoInc";
  }
  // Reached only by a value outside the enumeration, which then reads as ftUnknown.
  return "ftUnknown";
}

std::string_view ToString(TProviderFlag Value) {
  switch (Value) {
    case TProviderFlag::pfInUpdate: return "pfInUpdate";
    case TProviderFlag::pfInWhere: return "pfInWhere";
    case TProviderFlag::pfInKey: return "pfInKey";
    case TProviderFlag::pfHidden: return "pfHidden";
  }
  // A value outside the enumeration gives an empty name.
  return "";
}

bool IsIntegerType(TFieldType Type) {
  return Type == TFieldType::ftSmallint || Type == TFieldType::ftInteger || Type == TFieldType::ftWord ||
         Type == TFieldType::ftLargeint || Type == TFieldType::ftAutoInc;
}

bool IsFloatType(TFieldType Type) {
  return Type == TFieldType::ftFloat || Type == TFieldType::ftCurrency || Type == TFieldType::ftBCD;
}

bool IsDateTimeType(TFieldType Type) {
  return Type == TFieldType::ftDate || Type == TFieldType::ftTime || Type == TFieldType::ftDateTime ||
         Type == TFieldType::ftTimeStamp;
}

bool IsTextType(TFieldType Type) {
  return Type == TFieldType::ftString || Type == TFieldType::ftWideString || Type == TFieldType::ftFixedChar ||
         Type == TFieldType::ftGuid || Type == TFieldType::ftMemo || Type == TFieldType::ftWideMemo;
}

// ftMemo and ftWideMemo are both text and blob types, so Convert stores them as strings but never
// cuts them to Size.
bool IsBlobType(TFieldType Type) {
  return Type == TFieldType::ftBlob || Type == TFieldType::ftMemo || Type == TFieldType::ftWideMemo;
}

namespace {

// Cuts Text to at most Count characters without splitting a UTF-8 sequence.
std::string TruncateChars(std::string Text, int Count) {
  // Pos moves one character per pass: past the lead byte, then past every continuation byte
  // (10xxxxxx). For "héllo" and Count 2, Pos goes 0, 1, 3 and the text is cut to "hé" (3 bytes). A
  // text of Count characters or fewer ends the loop uncut.
  std::size_t Pos = 0;
  for (int Chars = 0; Pos < Text.size(); ++Chars) {
    if (Chars == Count) {
      Text.resize(Pos);
      break;
    }
    ++Pos;
    while (Pos < Text.size() && (static_cast<unsigned char>(Text[Pos]) & 0xC0) == 0x80) ++Pos;
  }
  return Text;
}

void CheckRange(std::int64_t Value, std::int64_t Min, std::int64_t Max) {
  // Bounds are inclusive. The message names the value and the range but not the field, which
  // callers prepend.
  if (Value < Min || Value > Max)
    throw EConvertError(std::to_string(Value) + " is not a valid value; the allowed range is " + std::to_string(Min) +
                        " to " + std::to_string(Max));
}

}  // namespace

TField::TField(TFieldKey, TMemoryTable* DataSet, std::string FieldName, TFieldType DataType, int Size, int Index)
    : FDataSet(DataSet), FFieldName(std::move(FieldName)), FDataType(DataType), FSize(Size), FIndex(Index) {}

int TField::DataSize() const {
  switch (FDataType) {
    case TFieldType::ftUnknown: return 0;
    // Declared characters plus one; ftWideString doubles that, so a Size of 10 takes 22 bytes.
    case TFieldType::ftString: return FSize + 1;
    case TFieldType::ftFixedChar: return FSize + 1;
    case TFieldType::ftGuid: return FSize + 1;
    case TFieldType::ftWideString: return (FSize + 1) * 2;
    case TFieldType::ftSmallint: return 2;
    case TFieldType::ftWord: return 2;
    case TFieldType::ftBoolean: return 2;
    case TFieldType::ftInteger: return 4;
    case TFieldType::ftAutoInc: return 4;
    case TFieldType::ftLargeint: return 8;
    case TFieldType::ftFloat: return 8;
    case TFieldType::ftCurrency: return 8;
    case TFieldType::ftBCD: return 34;  // a packed decimal record
    case TFieldType::ftDate: return 4;  // days
    case TFieldType::ftTime: return 4;  // milliseconds of the day
    case TFieldType::ftDateTime: return 8;
    case TFieldType::ftTimeStamp: return 16;
    case TFieldType::ftBlob: return 0;  // held outside the record
    case TFieldType::ftMemo: return 0;
    case TFieldType::ftWideMemo: return 0;
  }
  return 0;
}

// Reads go to the table by this field's index, so the same field shows another value once the
// table's current record changes.
const TValue& TField::Value() const { return FDataSet->CurrentValue(FIndex); }

bool TField::IsNull() const { return VarIsNull(Value()); }

std::int32_t TField::AsInteger() const {
  // Reading through AsLargeInt gives the same null and rounding rules, and the field name is added
  // only once. Then the value is narrowed: 3000000000 passes AsLargeInt but fails the 32-bit
  // check.
  std::int64_t Result = AsLargeInt();
  try {
    CheckRange(Result, std::numeric_limits<std::int32_t>::min(), std::numeric_limits<std::int32_t>::max());
  } catch (const EConvertError& E) {
    throw EConvertError("Field '" + FFieldName + "': " + E.what());
  }
  return static_cast<std::int32_t>(Result);
}

std::int64_t TField::AsLargeInt() const {
  try {
    return VarToInt64(Value());
  } catch (const EConvertError& E) {
    throw EConvertError("Field '" + FFieldName + "': " + E.what());
  }
}

double TField::AsFloat() const {
  try {
    return VarToFloat(Value());
  } catch (const EConvertError& E) {
    throw EConvertError("Field '" + FFieldName + "': " + E.what());
  }
}

std::string TField::AsString() const { return ValueText(Value()); }

std::string TField::ValueText(const TValue& V) const {
  // A date-time in an ftDate field prints only yyyy-mm-dd and in an ftTime field only the time;
  // everything else, ftDateTime included, goes through VarToStr.
  if (const auto* Date = std::get_if<TVarDate>(&V)) {
    if (FDataType == TFieldType::ftDate) return DateToStr(Date->Value);
    if (FDataType == TFieldType::ftTime) return TimeToStr(Date->Value);
  }
  return VarToStr(V);
}

bool TField::AsBoolean() const {
  try {
    return VarToBoolean(Value());
  } catch (const EConvertError& E) {
    throw EConvertError("Field '" + FFieldName + "': " + E.what());
  }
}

TDateTime TField::AsDateTime() const {
  try {
    return VarToDateTime(Value());
  } catch (const EConvertError& E) {
    throw EConvertError("Field '" + FFieldName + "': " + E.what());
  }
}

TValue TField::AsVariant() const { return Value(); }

TValue TField::Convert(const TValue& Value) const {
  if (VarIsNull(Value)) return Value;
  const auto* Text = std::get_if<std::string>(&Value);
  try {
    if (IsIntegerType(FDataType)) {
      // For non-text types an empty or all-blank text means null, so "" or "  " clears an integer
      // field instead of failing.
      if (Text && Text->find_first_not_of(" \t\r\n") == std::string::npos) return std::monostate{};
      // Text is read as an integer or, failing that, as a float rounded half to even, so "12.5"
      // stores 12 and "13.5" stores 14.
      std::int64_t Result = VarToInt64(Value);
      // Every integer type stores an int64; only the range differs. 40000 fails for ftSmallint but
      // fits ftWord, and ftLargeint gets no check beyond 64 bits.
      switch (FDataType) {
        case TFieldType::ftSmallint: CheckRange(Result, -32768, 32767); break;
        case TFieldType::ftWord: CheckRange(Result, 0, 65535); break;
        case TFieldType::ftInteger:
        case TFieldType::ftAutoInc:
          CheckRange(Result, std::numeric_limits<std::int32_t>::min(), std::numeric_limits<std::int32_t>::max());
          break;
        default: break;
      }
      return Result;
    }
    if (IsFloatType(FDataType)) {
      if (Text && Text->find_first_not_of(" \t\r\n") == std::string::npos) return std::monostate{};
      return VarToFloat(Value);
    }
    if (IsDateTimeType(FDataType)) {
      if (Text && Text->find_first_not_of(" \t\r\n") == std::string::npos) return std::monostate{};
      TDateTime Result = VarToDateTime(Value);
      // A date keeps no time and a time no date.
      if (FDataType == TFieldType::ftDate) Result = std::trunc(Result);
      if (FDataType == TFieldType::ftTime) Result = std::fabs(Result - std::trunc(Result));
      return TVarDate{Result};
    }
    if (FDataType == TFieldType::ftBoolean) {
      if (Text && Text->find_first_not_of(" \t\r\n") == std::string::npos) return std::monostate{};
      return VarToBoolean(Value);
    }
    // Text types, blobs and ftUnknown all end here as strings: a bool becomes "True" and a float
    // its FloatToStr text.
    std::string Result = VarToStr(Value);
    // Only sized non-blob fields are cut, counting UTF-8 characters rather than bytes; a Size of 0
    // keeps the whole text.
    if (!IsBlobType(FDataType) && FSize > 0) Result = TruncateChars(std::move(Result), FSize);
    return Result;
  } catch (const EConvertError& E) {
    throw EConvertError("Field '" + FFieldName + "': " + E.what());
  }
}

void TField::Assign(TValue Converted) { FDataSet->SetBufferValue(FIndex, std::move(Converted)); }

// TValue holds integers only as int64, so the value is widened first.
void TField::SetAsInteger(std::int32_t Value) { SetAsVariant(static_cast<std::int64_t>(Value)); }

void TField::SetAsLargeInt(std::int64_t Value) { SetAsVariant(Value); }

void TField::SetAsFloat(double Value) { SetAsVariant(Value); }

void TField::SetAsString(const std::string& Value) { SetAsVariant(Value); }

void TField::SetAsBoolean(bool Value) { SetAsVariant(Value); }

// Wrapping as TVarDate keeps it a date-time, so an integer field rounds it to a whole number and a
// text field prints it with DateTimeToStr.
void TField::SetAsDateTime(TDateTime Value) { SetAsVariant(TVarDate{Value}); }

void TField::SetAsVariant(const TValue& Value) {
  // The editing check comes first and Assign runs only after Convert returns, so a wrong state or
  // a failed conversion throws before the buffer is touched.
  FDataSet->CheckEditing();
  Assign(Convert(Value));
}

void TField::Clear() {
  // Null needs no conversion, so it is stored directly, but the editing state is still required.
  FDataSet->CheckEditing();
  Assign(std::monostate{});
}

// The bytes take the same conversion as any value: a blob keeps them whole, a sized text field
// cuts them to Size characters, and a numeric field parses them as text.
void TField::LoadFromBytes(const std::string& Bytes) { SetAsVariant(Bytes); }

}  // namespace platform
