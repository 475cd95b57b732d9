#pragma once
// A typed field of an in-memory table: its definition and the value access of
// the table's current record.
#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>

#include "platform/date_time.h"
#include "platform/field_value.h"

namespace platform {

class TMemoryTable;

// Only the table makes fields.
class TFieldKey {
  friend class TMemoryTable;
  TFieldKey() = default;
};

enum class TFieldType {
  ftUnknown,
  ftString,
  ftSmallint,
  ftInteger,
  ftWord,
  ftBoolean,
  ftFloat,
  ftCurrency,
  ftBCD,
  ftDate,
  ftTime,
  ftDateTime,
  ftBlob,
  ftMemo,
  ftFixedChar,
  ftWideString,
  ftLargeint,
  ftGuid,
  ftTimeStamp,
  ftWideMemo,
  ftAutoInc,
};

// The value name ("ftInteger"); these names travel on the wire.
std::string_view ToString(TFieldType Value);

// What the storage of a type is: the kind of value a field of it holds.
bool IsIntegerType(TFieldType Type);   // ftSmallint, ftInteger, ftWord, ftLargeint, ftAutoInc
bool IsFloatType(TFieldType Type);     // ftFloat, ftCurrency, ftBCD
bool IsDateTimeType(TFieldType Type);  // ftDate, ftTime, ftDateTime, ftTimeStamp
bool IsTextType(TFieldType Type);      // ftString, ftWideString, ftFixedChar, ftGuid, ftMemo, ftWideMemo
bool IsBlobType(TFieldType Type);      // ftBlob, ftMemo, ftWideMemo (no size limit)

enum class TProviderFlag { pfInUpdate, pfInWhere, pfInKey, pfHidden };

std::string_view ToString(TProviderFlag Value);

// A set of provider flags. A new field holds pfInUpdate and pfInWhere.
class TProviderFlags {
public:
  TProviderFlags() = default;
  TProviderFlags(std::initializer_list<TProviderFlag> Flags) {
    for (TProviderFlag Flag : Flags) Include(Flag);
  }
  bool Contains(TProviderFlag Flag) const { return (FBits & Bit(Flag)) != 0; }
  void Include(TProviderFlag Flag) { FBits |= Bit(Flag); }
  void Exclude(TProviderFlag Flag) { FBits &= ~Bit(Flag); }
  TProviderFlags& operator+=(TProviderFlag Flag) {
    Include(Flag);
    return *this;
  }
  TProviderFlags& operator-=(TProviderFlag Flag) {
    Exclude(Flag);
    return *this;
  }
  bool operator==(const TProviderFlags&) const = default;

private:
  static unsigned Bit(TProviderFlag Flag) { return 1u << static_cast<unsigned>(Flag); }
  unsigned FBits = 0;
};

// One field of a TMemoryTable, made by TMemoryTable::AddField and owned by it.
// Reads see the current record (or the record being edited or inserted; null
// when there is none). Writes need the table in edit or insert state, convert
// the value to the field's type first and change nothing when that fails.
// Main thread only, like the table.
class TField {
public:
  TField(const TField&) = delete;
  TField& operator=(const TField&) = delete;

  const std::string& FieldName() const { return FFieldName; }
  TFieldType DataType() const { return FDataType; }
  // Declared size: characters for texts (0 for memos), 0 for the others.
  int Size() const { return FSize; }
  // Bytes of storage: 4 for an integer, 8 for a float, Size + 1 for a string.
  int DataSize() const;
  // Zero-based position in the table's field list.
  int Index() const { return FIndex; }
  TMemoryTable* DataSet() const { return FDataSet; }
  bool Required = false;  // Post fails while the field is null
  TProviderFlags ProviderFlags{TProviderFlag::pfInUpdate, TProviderFlag::pfInWhere};

  bool IsNull() const;
  // A float converts to the nearest integer, halves to even; null reads 0.
  // Throws EConvertError when the value does not fit 32 bits or is not a number.
  std::int32_t AsInteger() const;
  std::int64_t AsLargeInt() const;
  double AsFloat() const;  // null reads 0
  std::string AsString() const;  // null reads ""; a blob's bytes as they are
  bool AsBoolean() const;
  TDateTime AsDateTime() const;
  // The stored value: null, bool (ftBoolean), int64 (integer types), double
  // (float types), TVarDate (date-time types) or string (the others).
  TValue AsVariant() const;
  const TValue& Value() const;
  // The text AsString gives for a value held by this field (of any record).
  std::string ValueText(const TValue& Value) const;

  void SetAsInteger(std::int32_t Value);
  void SetAsLargeInt(std::int64_t Value);
  void SetAsFloat(double Value);
  // An empty text sets a non-text field to null.
  void SetAsString(const std::string& Value);
  void SetAsBoolean(bool Value);
  void SetAsDateTime(TDateTime Value);
  // Converted by the field's type; a null variant clears the field.
  void SetAsVariant(const TValue& Value);
  void Clear();  // sets null

  // Blob byte stream: the stored bytes (of any field, as AsString) in and out.
  std::string SaveToBytes() const { return AsString(); }
  void LoadFromBytes(const std::string& Bytes);

  // The value converted to this field's stored form; EConvertError naming the
  // field when it cannot be. Does not touch the record.
  TValue Convert(const TValue& Value) const;

  TField(TFieldKey, TMemoryTable* DataSet, std::string FieldName, TFieldType DataType, int Size, int Index);

private:
  void Assign(TValue Converted);

  TMemoryTable* FDataSet;
  std::string FFieldName;
  TFieldType FDataType;
  int FSize;
  int FIndex;
};

}  // namespace platform
