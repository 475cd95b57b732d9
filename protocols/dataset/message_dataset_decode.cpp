// Decoding of a record that a client sent: finding the record it names and
// assigning its values to the table's fields.
#include <optional>

#include "platform/crypto.h"
#include "platform/db_error.h"
#include "platform/utf8.h"
#include "protocols/dataset/message_dataset.h"
#include "protocols/dataset/message_dataset_values.h"

using platform::EConvertError;
using platform::TField;
using platform::TFieldType;
using platform::TValue;

namespace {

bool IsObject(const TqvrObjectJSON* Node) { return Node && Node->JSONType() == TqvrJSONtype::qvrJSONObject; }

[[noreturn]] void Refuse(const TField& Field, const std::string& Text, const char* What) {
  throw EConvertError("Field '" + Field.FieldName() + "': '" + Text + "' is not a valid " + What);
}

std::string DecodeBase64(const TField& Field, const std::string& Text) {
  std::optional<std::string> Bytes = platform::Base64Decode(Text);
  if (!Bytes) Refuse(Field, Text, "Base64 text");
  return *Bytes;
}

}  // namespace

TqvrObjectJSON* TqvrWSMessageDataset::ReceivedResult() {
  TqvrObjectJSON* Result = JSON().Node("result");
  return IsObject(Result) ? Result : nullptr;
}

TqvrObjectJSON* TqvrWSMessageDataset::ReceivedRecord() {
  TqvrObjectJSON* Result = ReceivedResult();
  TqvrObjectJSON* Record = Result ? Result->JSONObject()->Node("dataset") : nullptr;
  return IsObject(Record) ? Record : nullptr;
}

bool TqvrWSMessageDataset::ReceivedBase64() {
  TqvrObjectJSON* Result = ReceivedResult();
  TqvrObjectJSON* Flag = Result ? Result->JSONObject()->Node("dataset_encode_base64") : nullptr;
  return Flag && Flag->Value() == "true";
}

namespace {

// The value a member gives its field, in a form the field converts, into
// Value; false when the member leaves the field as it is (an empty date text).
bool DecodeMember(const TField& Field, TqvrObjectJSON& Member, bool Base64, bool Unescape,
                  const TqvrWSDatasetFormatSettings& Settings, TValue& Value) {
  Value = TValue();
  // A JSON null clears the field whatever its type.
  if (Member.JSONType() == TqvrJSONtype::qvrJSONNull) return true;
  const std::string Text = Member.Value();
  switch (Field.DataType()) {
    case TFieldType::ftString:
    case TFieldType::ftMemo:
    case TFieldType::ftWideString:
    case TFieldType::ftWideMemo: {
      std::string Decoded = Base64 ? platform::Latin1ToUtf8(DecodeBase64(Field, Text)) : Text;
      if (Unescape) Decoded = UnescapeDatasetText(Decoded);
      Value = std::move(Decoded);
      return true;
    }
    case TFieldType::ftFloat:
    case TFieldType::ftCurrency: {
      std::optional<double> Number;
      if (Member.JSONType() == TqvrJSONtype::qvrJSONNumber) {
        Number = ParseDatasetFloat(Text, '.');
      } else if (Text.find(',') != std::string::npos) {
        Number = ParseDatasetFloat(Text, Settings.DecimalSeparator);
      } else if (Text.find_first_not_of(" \t") == std::string::npos) {
        return true;  // a blank text, like any blank number, is null
      } else {
        Number = ParseDatasetFloat(Text, '.');
      }
      if (!Number) Refuse(Field, Text, "floating point value");
      Value = *Number;
      return true;
    }
    case TFieldType::ftDate:
    case TFieldType::ftDateTime:
    case TFieldType::ftTimeStamp: {
      if (Text.empty()) return false;
      if (Text == "0") return true;
      std::optional<platform::TDateTime> Date = ParseDatasetDateTime(Text, Settings);
      if (!Date) Refuse(Field, Text, "date and time");
      Value = platform::TVarDate{*Date};
      return true;
    }
    case TFieldType::ftBlob:
      // Blobs are sent in Base64 and come back the same way; "" is how a null
      // blob is sent.
      if (!Text.empty()) Value = DecodeBase64(Field, Text);
      return true;
    default:
      Value = Text;
      return true;
  }
}

// What the field holds, as the decoded value would compare with it: dates as
// their text in the format settings read back.
TValue StoredForComparison(const TField& Field, const TqvrWSDatasetFormatSettings& Settings) {
  if (Field.IsNull()) return TValue();
  switch (Field.DataType()) {
    case TFieldType::ftDate:
    case TFieldType::ftDateTime:
    case TFieldType::ftTimeStamp: {
      const platform::TDateTime Stored = Field.AsDateTime();
      return TValue(platform::TVarDate{
          ParseDatasetDateTime(FormatDatasetDateTime(Stored, Settings), Settings).value_or(Stored)});
    }
    default:
      return Field.Value();
  }
}

}  // namespace

bool TqvrWSMessageDataset::DoLocateRecord() {
  if (!FDataSet) return false;
  const std::vector<TField*>& Keys = KeyFields();
  if (Keys.empty()) return false;
  TqvrObjectJSON* Record = ReceivedRecord();
  const bool Base64 = ReceivedBase64();
  std::string Names;
  std::vector<TValue> Values;
  for (TField* Key : Keys) {
    if (!Names.empty()) Names += ';';
    Names += Key->FieldName();
    TqvrObjectJSON* Member = Record ? Record->JSONObject()->Node(Key->FieldName()) : nullptr;
    TValue Value;
    // An empty date text names no value either.
    if (Member && !DecodeMember(*Key, *Member, Base64, FAutoEscapeText, FFormatSettings, Value)) Value = TValue();
    Values.push_back(std::move(Value));
  }
  return FDataSet->Locate(Names, Values);
}

void TqvrWSMessageDataset::DoAssignFieldValues() {
  if (!FDataSet || FUpdateMode == TwsDatasetUpdateMode::upRefreshAll) return;
  TqvrObjectJSON* Record = ReceivedRecord();
  if (!Record) return;
  TqvrJSON& Members = *Record->JSONObject();
  const bool Base64 = ReceivedBase64();
  for (const auto& Field : FDataSet->Fields()) {
    TqvrObjectJSON* Member = Members.Node(Field->FieldName());
    if (!Member) continue;
    TValue Value;
    if (!DecodeMember(*Field, *Member, Base64, FAutoEscapeText, FFormatSettings, Value)) continue;
    if (FUpdateMode == TwsDatasetUpdateMode::upWhereChanged &&
        Field->Convert(Value) == StoredForComparison(*Field, FFormatSettings)) {
      continue;
    }
    Field->SetAsVariant(Value);
  }
}
