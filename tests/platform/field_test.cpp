/*
 * Drives every TField type through one record that is being appended to a TMemoryTable. The cases
 * cover storage sizes, rounding, null reads, conversions on write, refused writes and reads that
 * do not fit. The fixture opens the table and calls Append before each test because fields take
 * writes only in edit or insert state.
 */
#include "platform/field.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "platform/memory_table.h"

using namespace platform;

namespace {

// One field of each type, in one record being inserted.
class FieldTest : public ::testing::Test {
protected:
  void SetUp() override {
    Table.AddField("I", TFieldType::ftInteger);
    // Size 5 is deliberately small so the string cases can show text being cut to the field size.
    Table.AddField("S", TFieldType::ftString, 5);
    Table.AddField("F", TFieldType::ftFloat);
    Table.AddField("B", TFieldType::ftBoolean);
    Table.AddField("D", TFieldType::ftDate);
    Table.AddField("T", TFieldType::ftTime);
    Table.AddField("DT", TFieldType::ftDateTime);
    Table.AddField("SI", TFieldType::ftSmallint);
    Table.AddField("W", TFieldType::ftWord);
    Table.AddField("L", TFieldType::ftLargeint);
    Table.AddField("BLOB", TFieldType::ftBlob);
    Table.AddField("MEMO", TFieldType::ftMemo);
    Table.Open();
    Table.Append();
  }
  TField& F(const char* Name) { return Table.FieldByName(Name); }
  TMemoryTable Table{"T"};
};

TEST_F(FieldTest, DefinitionsDescribeTypeAndStorage) {
  struct Case {
    TFieldType Type;
    int Size;
    const char* Name;
    int DataSize;
  };
  // String fields report their size plus one, so 30 gives 31. Wide strings report two bytes per
  // character plus two, so 10 gives 22. Blob and memo fields report no fixed data size.
  const std::vector<Case> Cases = {
      {TFieldType::ftInteger, 0, "ftInteger", 4},   {TFieldType::ftString, 30, "ftString", 31},
      {TFieldType::ftFloat, 0, "ftFloat", 8},       {TFieldType::ftSmallint, 0, "ftSmallint", 2},
      {TFieldType::ftWord, 0, "ftWord", 2},         {TFieldType::ftLargeint, 0, "ftLargeint", 8},
      {TFieldType::ftAutoInc, 0, "ftAutoInc", 4},   {TFieldType::ftBoolean, 0, "ftBoolean", 2},
      {TFieldType::ftCurrency, 0, "ftCurrency", 8}, {TFieldType::ftDate, 0, "ftDate", 4},
      {TFieldType::ftTime, 0, "ftTime", 4},         {TFieldType::ftDateTime, 0, "ftDateTime", 8},
      {TFieldType::ftBlob, 0, "ftBlob", 0},         {TFieldType::ftMemo, 0, "ftMemo", 0},
      {TFieldType::ftWideString, 10, "ftWideString", 22},
      {TFieldType::ftGuid, 0, "ftGuid", 39},
  };
  TMemoryTable Defs("Defs");
  for (const Case& C : Cases) {
    SCOPED_TRACE(C.Name);
    // Each definition gets a name built from its type name, so the 16 fields in Defs never
    // collide.
    TField& Field = Defs.AddField(std::string("X") + C.Name, C.Type, C.Size);
    EXPECT_EQ(ToString(Field.DataType()), C.Name);
    EXPECT_EQ(Field.DataSize(), C.DataSize);
    // A new field starts with pfInWhere set and pfInKey clear.
    EXPECT_FALSE(Field.ProviderFlags.Contains(TProviderFlag::pfInKey));
    EXPECT_TRUE(Field.ProviderFlags.Contains(TProviderFlag::pfInWhere));
  }
  EXPECT_EQ(Defs.Fields()[1]->FieldName(), "XftString");
  EXPECT_EQ(Defs.Fields()[1]->Index(), 1);
  // An index past the end throws EDatabaseError instead of reading out of bounds.
  EXPECT_THROW(Defs.Fields()[99], EDatabaseError);
  TProviderFlags Flags;
  Flags += TProviderFlag::pfInKey;
  EXPECT_TRUE(Flags.Contains(TProviderFlag::pfInKey));
  Flags -= TProviderFlag::pfInKey;
  // Adding a flag and then removing it gives back the empty default set.
  EXPECT_EQ(Flags, TProviderFlags{});
}

TEST_F(FieldTest, IntegerReadsRoundHalfToEven) {
  struct Case {
    double Value;
    int Expected;
  };
  // Only exact halves go to the even neighbour: 8300.5 gives 8300 and 8301.5 gives 8302. Other
  // values round to the nearest integer, so 2.4999 gives 2 and -7.6 gives -8.
  const std::vector<Case> Cases = {{8300.5, 8300}, {8301.5, 8302}, {0.5, 0},   {1.5, 2},       {2.5, 2},
                                   {-0.5, 0},      {-1.5, -2},     {-2.5, -2}, {2.4999, 2},   {2.5001, 3},
                                   {-7.6, -8},     {8312, 8312}};
  for (const Case& C : Cases) {
    SCOPED_TRACE(C.Value);
    F("F").SetAsFloat(C.Value);
    EXPECT_EQ(F("F").AsInteger(), C.Expected);
    F("I").SetAsFloat(C.Value);  // a float written to an integer field rounds the same way
    EXPECT_EQ(F("I").AsInteger(), C.Expected);
  }
}

TEST_F(FieldTest, NullReadsAsZeroOrEmpty) {
  // The fixture's fresh appended record has every field null. Each typed reader then returns its
  // zero value, and AsVariant returns a null variant.
  for (const char* Name : {"I", "S", "F", "B", "DT", "BLOB"}) {
    SCOPED_TRACE(Name);
    EXPECT_TRUE(F(Name).IsNull());
    EXPECT_EQ(F(Name).AsInteger(), 0);
    EXPECT_EQ(F(Name).AsFloat(), 0);
    EXPECT_EQ(F(Name).AsString(), "");
    EXPECT_FALSE(F(Name).AsBoolean());
    EXPECT_TRUE(VarIsNull(F(Name).AsVariant()));
  }
  F("I").SetAsInteger(3);
  // Clear makes a field null again after it has held a value.
  F("I").Clear();
  EXPECT_TRUE(F("I").IsNull());
}

TEST_F(FieldTest, WritesConvertToTheFieldType) {
  struct Case {
    const char* Field;
    TValue Input;
    TValue Stored;
    std::string Text;
  };
  // Input is written with SetAsVariant. Stored is what AsVariant then returns, and Text is what
  // AsString returns. An input of another type must be converted to the field's own type.
  const std::vector<Case> Cases = {
      {"I", std::string(" 42 "), std::int64_t{42}, "42"},
      {"I", std::string("-7"), std::int64_t{-7}, "-7"},
      {"I", std::string(""), TValue{}, ""},  // an empty text clears a number
      {"I", true, std::int64_t{1}, "1"},
      {"F", std::string("1234.5"), 1234.5, "1234.5"},
      {"F", std::int64_t{3}, 3.0, "3"},
      {"F", 0.1, 0.1, "0.1"},
      {"S", std::int64_t{12}, std::string("12"), "12"},
      {"S", std::string("abcdefgh"), std::string("abcde"), "abcde"},  // cut to the size
      {"S", std::string("\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9"),  // six two-byte characters
       std::string("\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9"), "\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9"},
      {"B", std::string("True"), true, "True"},
      {"B", std::string("f"), false, "False"},
      {"B", std::int64_t{0}, false, "False"},
      {"D", std::string("2022-01-05 10:30:00"), TVarDate{44566}, "2022-01-05"},  // a date keeps no time
      {"T", std::string("10:30:15.123"), TVarDate{(10 * 3600 + 30 * 60 + 15.123) / 86400}, "10:30:15.123"},
      {"DT", std::string("2022-01-05"), TVarDate{44566}, "2022-01-05"},
      {"DT", 44566.5, TVarDate{44566.5}, "2022-01-05 12:00:00"},
      {"SI", std::int64_t{-32768}, std::int64_t{-32768}, "-32768"},
      {"W", 65535.0, std::int64_t{65535}, "65535"},
      {"L", std::string("9007199254740993"), std::int64_t{9007199254740993}, "9007199254740993"},
      {"MEMO", std::string(100, 'm'), std::string(100, 'm'), std::string(100, 'm')},
  };
  for (const Case& C : Cases) {
    SCOPED_TRACE(std::string(C.Field) + " <- " + VarToStr(C.Input));
    F(C.Field).SetAsVariant(C.Input);
    TValue Stored = F(C.Field).AsVariant();
    // Date values are fractional day counts, so they are compared with a tolerance. Every other
    // variant must match exactly.
    if (auto* Date = std::get_if<TVarDate>(&Stored)) {
      ASSERT_TRUE(std::holds_alternative<TVarDate>(C.Stored));
      EXPECT_NEAR(Date->Value, std::get<TVarDate>(C.Stored).Value, 1e-9);
    } else {
      EXPECT_EQ(Stored, C.Stored);
    }
    EXPECT_EQ(F(C.Field).AsString(), C.Text);
  }
}

TEST_F(FieldTest, BadValuesAreRefusedNamingTheFieldAndLeaveTheOldValue) {
  struct Case {
    const char* Field;
    TValue Input;
    const char* Message;
  };
  // 3000000000 does not fit a 32-bit integer. 40000 is above the smallint maximum, and -1 is below
  // the word minimum. A decimal comma is refused, as are an impossible day and a date in a non-ISO
  // order.
  const std::vector<Case> Cases = {
      {"I", std::string("abc"), "Field 'I': 'abc' is not a valid integer value"},
      {"I", std::int64_t{3000000000}, "Field 'I': 3000000000 is not a valid value"},
      {"I", std::nan(""), "Field 'I': Invalid floating point value"},
      {"SI", std::int64_t{40000}, "Field 'SI': 40000 is not a valid value; the allowed range is -32768 to 32767"},
      {"W", std::int64_t{-1}, "Field 'W': -1 is not a valid value"},
      {"F", std::string("12,5"), "Field 'F': '12,5' is not a valid floating point value"},
      {"B", std::string("maybe"), "Field 'B': 'maybe' is not a valid boolean value"},
      {"DT", std::string("2022-02-30"), "Field 'DT': '2022-02-30' is not a valid date and time"},
      {"DT", std::string("05/01/2022"), "Field 'DT': '05/01/2022' is not a valid date and time"},
  };
  for (const Case& C : Cases) {
    SCOPED_TRACE(C.Message);
    // The field is cleared first so that IsNull afterwards shows that the refused write left the
    // old value in place.
    F(C.Field).Clear();
    try {
      F(C.Field).SetAsVariant(C.Input);
      ADD_FAILURE() << "no error";
    } catch (const EConvertError& E) {
      // rfind with position 0 checks that the message starts with the expected text, which allows
      // more text after it.
      EXPECT_EQ(std::string(E.what()).rfind(C.Message, 0), 0u) << E.what();
    }
    EXPECT_TRUE(F(C.Field).IsNull());
  }
}

TEST_F(FieldTest, ReadsThatDoNotFitFail) {
  // 2^40 fits a large integer but not a 32-bit one. Only the narrowing read fails, and the stored
  // value stays intact.
  F("L").SetAsLargeInt(std::int64_t{1} << 40);
  EXPECT_THROW(F("L").AsInteger(), EConvertError);
  EXPECT_EQ(F("L").AsLargeInt(), std::int64_t{1} << 40);
  F("S").SetAsString("x1");
  EXPECT_THROW(F("S").AsFloat(), EConvertError);
  F("F").SetAsFloat(1e300);
  EXPECT_THROW(F("F").AsInteger(), EConvertError);
}

TEST_F(FieldTest, DateTimeRoundTrips) {
  TDateTime Value = EncodeDateTime({2022, 1, 5, 10, 30, 15, 123});
  F("DT").SetAsDateTime(Value);
  EXPECT_EQ(F("DT").AsDateTime(), Value);
  EXPECT_EQ(F("DT").AsString(), "2022-01-05 10:30:15.123");
  F("S").SetAsDateTime(EncodeDateTime({2022, 1, 5}));
  // Writing a date-time to a string field stores its text form, and the five-character size then
  // cuts that text.
  EXPECT_EQ(F("S").AsString(), "2022-");  // as text, cut to five characters
  F("DT").SetAsString(F("DT").AsString());
  // Text keeps only milliseconds, so the value parsed back from it is compared with a tolerance.
  EXPECT_NEAR(F("DT").AsDateTime(), Value, 1e-9);
}

TEST_F(FieldTest, BlobBytesRoundTripUnchanged) {
  // The bytes include a NUL, 0xff and a newline. The explicit length of 9 keeps the leading NUL,
  // which would otherwise end the literal.
  std::string Bytes("\x00\xff\x01{\"x\"}\n", 9);
  F("BLOB").LoadFromBytes(Bytes);
  EXPECT_EQ(F("BLOB").SaveToBytes(), Bytes);
  // After the post, the bytes are read back from the stored record and no longer from the pending
  // insert.
  Table.Post();
  EXPECT_EQ(F("BLOB").SaveToBytes(), Bytes);
  EXPECT_FALSE(F("BLOB").IsNull());
}

}  // namespace
