// The dataset message object over a small quotes-like table: the exact texts
// it writes, how it decodes a client's record, and delta tracking.
#include "protocols/dataset/message_dataset.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "platform/db_error.h"
#include "protocols/dataset/message_dataset_values.h"

namespace {

using platform::TFieldType;
using platform::TMemoryTable;
using platform::TValue;

// Twenty quotes like the application's table, keyed and ordered by ID.
class TQuotesTable : public ::testing::Test {
protected:
  // SetUp appends twenty quotes in descending ID order under an ID index and then edits ID 7, so
  // ID 7 is current afterwards. Quote7Update and Quote7Delete describe exactly that record.
  void SetUp() override {
    Table.AddField("ID", TFieldType::ftInteger);
    Table.AddField("NAME", TFieldType::ftString, 30);
    Table.AddField("EXCHANGE", TFieldType::ftString, 30);
    // The five float fields are added in this order, and the metadata test expects them as field3
    // to field7.
    for (const char* Name : {"OPEN", "HIGH", "LOW", "LAST", "CHANGE"}) Table.AddField(Name, TFieldType::ftFloat);
    Table.AddIndex("cdsQuotesIndex1", "ID");
    // With this index selected, record order follows ID, so a record number equals its ID in the
    // expected texts: ID 7 gives dataset_recno 7, and the later ID 21 gives 21.
    Table.SetIndexName("cdsQuotesIndex1");
    Table.Open();
    // The pfInKey flag on ID is what the LocatesByKey test finds as the single key field, and what
    // metadata reports as "keyfield":true.
    Table.FieldByName("ID").ProviderFlags += platform::TProviderFlag::pfInKey;
    for (int Id = 20; Id >= 1; --Id) {  // added out of order: the index sorts them
      Table.Append();
      Table.FieldByName("ID").SetAsInteger(Id);
      Table.FieldByName("NAME").SetAsString("Symbol " + std::to_string(Id));
      Table.FieldByName("EXCHANGE").SetAsString("Exchange");
      // Each price is derived from Id. For example, Id 5 gets OPEN 9005, HIGH 9105, LOW 8905 and
      // LAST 9005, with CHANGE 0.
      Table.FieldByName("OPEN").SetAsFloat(9000 + Id);
      Table.FieldByName("HIGH").SetAsFloat(9100 + Id);
      Table.FieldByName("LOW").SetAsFloat(8900 + Id);
      Table.FieldByName("LAST").SetAsFloat(9000 + Id);
      Table.FieldByName("CHANGE").SetAsFloat(0);
      Table.Post();
    }
    // Moving to ID 7 and giving it its own prices makes the written record distinct from the
    // Id-based pattern that every other record follows.
    GoTo(7);
    Table.Edit();
    Table.FieldByName("OPEN").SetAsFloat(9012);
    Table.FieldByName("HIGH").SetAsFloat(9095);
    Table.FieldByName("LOW").SetAsFloat(8950);
    Table.FieldByName("LAST").SetAsFloat(9030);
    Table.FieldByName("CHANGE").SetAsFloat(18);
    Table.Post();
  }

  // An ASSERT inside a void helper ends only GoTo, not the calling test. On success, Locate makes
  // the matching ID the current record.
  void GoTo(int Id) { ASSERT_TRUE(Table.Locate("ID", {TValue(std::int64_t{Id})})); }

  // As the dataset server sends: prepared, method and channel set, written.
  static std::string WriteAs(TqvrWSMessageDataset& Message, std::string_view Method, std::string_view Channel = {}) {
    // DoEnterWrite comes first so that the method and channel set next belong to this write.
    // RecordMessages shows that Write leaves the message empty again, so each send repeats all
    // three steps.
    Message.DoEnterWrite(true);
    Message.SetMethod(std::string(Method));
    Message.SetChannel(std::string(Channel));
    return Message.Write();
  }

  // The table name is what every written text carries as dataset_name.
  TMemoryTable Table{"cdsQuotes"};
};

// Integers go out as JSON numbers, while floats go out as strings with two decimals and a comma,
// e.g. 9012 as "9012,00". The update text carries an updatemode member.
const std::string Quote7Update =
    R"({"jsonrpc":"2.0","result":{"method":"qvr@dataset","channel":"qvr@dataset@update","updatemode":"upWhereAll",)"
    R"("dataset_name":"cdsQuotes","dataset_recno":7,"dataset_encode_base64":false,"dataset":{"ID":7,)"
    R"("NAME":"Symbol 7","EXCHANGE":"Exchange","OPEN":"9012,00","HIGH":"9095,00","LOW":"8950,00",)"
    R"("LAST":"9030,00","CHANGE":"18,00"}}})";

// This is the same record as Quote7Update but on the delete channel, and unlike the update text it
// carries no updatemode member.
const std::string Quote7Delete =
    R"({"jsonrpc":"2.0","result":{"method":"qvr@dataset","channel":"qvr@dataset@delete",)"
    R"("dataset_name":"cdsQuotes","dataset_recno":7,"dataset_encode_base64":false,"dataset":{"ID":7,)"
    R"("NAME":"Symbol 7","EXCHANGE":"Exchange","OPEN":"9012,00","HIGH":"9095,00","LOW":"8950,00",)"
    R"("LAST":"9030,00","CHANGE":"18,00"}}})";

// ---------------------------------------------------------------- writing

TEST_F(TQuotesTable, RecordMessages) {
  // Both writes below describe whatever record is current, which is ID 7 after SetUp.
  TqvrWSMessageDataset Message;
  Message.SetDataSet(&Table);
  EXPECT_EQ(WriteAs(Message, "qvr@dataset", "qvr@dataset@update"), Quote7Update);
  EXPECT_EQ(WriteAs(Message, "qvr@dataset", "qvr@dataset@delete"), Quote7Delete);
  // No id goes out with a record, and the write leaves the message empty.
  Message.DoEnterWrite(true);
  Message.SetMethod("qvr@dataset");
  Message.SetChannel("qvr@dataset@update");
  // The id set here is expected not to appear: the output must equal Quote7Update character for
  // character.
  Message.SetId("42");
  EXPECT_EQ(Message.Write(), Quote7Update);
  // After Write, the method is empty and the JSON result has zero members, so nothing carries over
  // to the next message.
  EXPECT_EQ(Message.method(), "");
  EXPECT_EQ(Message.JSONResult().Count(), 0u);
}

TEST_F(TQuotesTable, SynchronisationAndMetadata) {
  TqvrWSMessageDataset Message;
  Message.SetDataSet(&Table);
  // The start marker carries the row count (20 here), while the end marker carries only the
  // dataset name.
  EXPECT_EQ(WriteAs(Message, "qvr@dataset@req@records@start"),
            R"({"jsonrpc":"2.0","result":{"method":"qvr@dataset@req@records@start","dataset_name":"cdsQuotes","dataset_recordcount":20}})");
  EXPECT_EQ(WriteAs(Message, "qvr@dataset@req@records@end"),
            R"({"jsonrpc":"2.0","result":{"method":"qvr@dataset@req@records@end","dataset_name":"cdsQuotes"}})");
  // This builds the metadata of the five float fields, numbered after ID, NAME and EXCHANGE. For
  // example, I = 0 gives "field3" for OPEN, and each entry has datasize 8 and keyfield false.
  std::string Fields;
  const char* Prices[] = {"OPEN", "HIGH", "LOW", "LAST", "CHANGE"};
  for (int I = 0; I < 5; ++I) {
    Fields += R"(,"field)" + std::to_string(I + 3) + R"(":{"fieldname":")" + Prices[I] +
              R"(","datatype":"ftFloat","datasize":8,"keyfield":false})";
  }
  // A metadata request is answered under method qvr@metadata with an empty channel. String fields
  // declared with size 30 report datasize 31, and the integer reports 4.
  EXPECT_EQ(WriteAs(Message, "qvr@dataset@req@metadata"),
            R"({"jsonrpc":"2.0","result":{"method":"qvr@metadata","channel":"","dataset_name":"cdsQuotes","metadata":{)"
            R"("field0":{"fieldname":"ID","datatype":"ftInteger","datasize":4,"keyfield":true},)"
            R"("field1":{"fieldname":"NAME","datatype":"ftString","datasize":31,"keyfield":false},)"
            R"("field2":{"fieldname":"EXCHANGE","datatype":"ftString","datasize":31,"keyfield":false})" +
                Fields + "}}}");
}

TEST_F(TQuotesTable, OtherMethodsArePlainMessages) {
  TqvrWSMessageDataset Message;
  Message.SetDataSet(&Table);
  // A method that is none of the dataset ones goes out as a plain JSON-RPC call, with no result or
  // dataset members.
  EXPECT_EQ(WriteAs(Message, "qvr@message"), R"({"jsonrpc":"2.0","method":"qvr@message"})");
  // With no dataset bound, even qvr@dataset is written as a call that carries the channel under
  // params.
  TqvrWSMessageDataset Unbound;
  EXPECT_EQ(WriteAs(Unbound, "qvr@dataset", "qvr@dataset@update"), R"({"jsonrpc":"2.0","method":"qvr@dataset","params":{"channel":"qvr@dataset@update"}})");
}

TEST_F(TQuotesTable, Base64AndEscapedTexts) {
  TqvrWSMessageDataset Message;
  Message.SetDataSet(&Table);
  // The current record is still ID 7. Its name is replaced by a text with non-ASCII bytes and
  // brackets.
  Table.Edit();
  Table.FieldByName("NAME").SetAsString("Caf\xc3\xa9 [A]");
  Table.Post();

  // With Base64 on, the text fields NAME and EXCHANGE change form, while the integer ID and the
  // float OPEN are written as before.
  Message.SetEncodeBase64(true);
  const std::string Encoded = WriteAs(Message, "qvr@dataset", "qvr@dataset@delete");
  // The text's Latin-1 bytes "Café [A]" in Base64; numbers are unaffected.
  EXPECT_NE(Encoded.find(R"("dataset_encode_base64":true,"dataset":{"ID":7,"NAME":"Q2Fm6SBbQV0=","EXCHANGE":"RXhjaGFuZ2U=","OPEN":"9012,00")"),
            std::string::npos)
      << Encoded;

  Message.SetEncodeBase64(false);
  // With the escape on, each bracket in a text is preceded by a backslash.
  Message.SetAutoEscapeText(true);
  Table.Edit();
  Table.FieldByName("NAME").SetAsString("[A]");
  Table.Post();
  EXPECT_NE(WriteAs(Message, "qvr@dataset", "qvr@dataset@delete").find(R"("NAME":"\[A\]")"), std::string::npos);

  // Without the escape a bracketed text still goes out as a JSON string.
  Message.SetAutoEscapeText(false);
  // Turning the escape off again brings the raw bracket form back on the same message.
  const std::string Plain = WriteAs(Message, "qvr@dataset", "qvr@dataset@delete");
  EXPECT_NE(Plain.find(R"("NAME":"[A]")"), std::string::npos) << Plain;
}

// The table has no key and a single record, so dataset_recno is 1 in both expected texts.
TEST(DatasetFieldValues, EachTypeAsARecordCarriesIt) {
  TMemoryTable Table("t");
  Table.AddField("I", TFieldType::ftInteger);
  Table.AddField("L", TFieldType::ftLargeint);
  Table.AddField("W", TFieldType::ftSmallint);
  Table.AddField("B", TFieldType::ftBoolean);
  Table.AddField("F", TFieldType::ftFloat);
  Table.AddField("C", TFieldType::ftCurrency);
  Table.AddField("D", TFieldType::ftDateTime);
  Table.AddField("DT", TFieldType::ftDate);
  Table.AddField("BL", TFieldType::ftBlob);
  Table.AddField("S", TFieldType::ftString, 20);
  Table.AddField("M", TFieldType::ftMemo);
  Table.Open();
  TqvrWSMessageDataset Message;
  Message.SetDataSet(&Table);

  // A record of nulls: numbers as the field reads them, dates "0", blobs and texts "".
  Table.Append();
  // Posting an appended record without assigning anything leaves every field null.
  Table.Post();
  Message.DoEnterWrite(true);
  Message.SetMethod("qvr@dataset");
  Message.SetChannel("qvr@dataset@delete");
  // Null integers are written as 0 and null booleans as false; null floats and currency become
  // "0,00", null dates "0", and null blob, string and memo "".
  EXPECT_EQ(Message.Write(),
            R"({"jsonrpc":"2.0","result":{"method":"qvr@dataset","channel":"qvr@dataset@delete","dataset_name":"t",)"
            R"("dataset_recno":1,"dataset_encode_base64":false,"dataset":{"I":0,"L":0,"W":0,"B":false,"F":"0,00",)"
            R"("C":"0,00","D":"0","DT":"0","BL":"","S":"","M":""}}})");

  Table.Edit();
  Table.FieldByName("I").SetAsInteger(-5);
  // 1 << 40 is 1099511627776, which is beyond 32 bits, so this checks that the large integer is
  // written exactly.
  Table.FieldByName("L").SetAsLargeInt(std::int64_t{1} << 40);
  Table.FieldByName("W").SetAsInteger(12);
  Table.FieldByName("B").SetAsBoolean(true);
  Table.FieldByName("F").SetAsFloat(8312);
  Table.FieldByName("C").SetAsFloat(-0.5);
  // A time with any part set is written with its milliseconds and a trailing blank. The pure date
  // below ends at ":000" with no blank.
  Table.FieldByName("D").SetAsDateTime(platform::EncodeDateTime({2022, 1, 5, 10, 30, 15, 123}));
  Table.FieldByName("DT").SetAsDateTime(platform::EncodeDateTime({2022, 1, 5}));
  // The blob bytes include zero and 0xff and are written as Base64 text.
  Table.FieldByName("BL").LoadFromBytes(std::string("\x00\x01\xff", 3));
  // A text that opens like JSON still goes out as a quoted string and is not treated as JSON.
  Table.FieldByName("S").SetAsString("{not json");
  Table.FieldByName("M").SetAsString("line");
  Table.Post();
  Message.DoEnterWrite(true);
  Message.SetMethod("qvr@dataset");
  Message.SetChannel("qvr@dataset@delete");
  EXPECT_EQ(Message.Write(),
            R"({"jsonrpc":"2.0","result":{"method":"qvr@dataset","channel":"qvr@dataset@delete","dataset_name":"t",)"
            R"("dataset_recno":1,"dataset_encode_base64":false,"dataset":{"I":-5,"L":1099511627776,"W":12,"B":true,)"
            R"("F":"8312,00","C":"-0,50","D":"05/01/2022 10:30:15:123 ","DT":"05/01/2022 00:00:00:000",)"
            R"("BL":"AAH/","S":"{not json","M":"line"}}})");
}

// ---------------------------------------------------------------- decoding

// Applies a received update the way the record-level step does: find the
// record, edit it, assign, post.
class TApplyingMessage : public TqvrWSMessageDataset {
public:
  // Found is set by each DoApplyMessage call. The tests read it after Read to learn whether the
  // record was located.
  bool Found = false;

protected:
  // When the locate fails, the method returns before Edit, so the table is left untouched.
  // Assignments need the edit state, and Post commits them and runs the table's own AfterPost
  // handler.
  void DoApplyMessage() override {
    Found = DoLocateRecord();
    if (!Found) return;
    DataSet()->Edit();
    DoAssignFieldValues();
    DataSet()->Post();
  }
};

// This builds a client's record text. Extra is placed before "dataset" and must end in a comma,
// e.g. the Base64 flag member.
std::string ClientRecord(const std::string& Members, const std::string& Extra = "") {
  return R"({"jsonrpc":"2.0","result":{"method":"qvr@dataset","channel":"qvr@dataset@update",)" + Extra +
         R"("dataset":{)" + Members + "}}}";
}

TEST_F(TQuotesTable, DecodesTheThreeFloatForms) {
  TApplyingMessage Message;
  Message.SetDataSet(&Table);
  // GoTo(5) only sets the starting point; each Read relocates the record by its ID member.
  GoTo(5);
  // Four forms are expected to decode to 1234.5: a comma string, a point string, a bare JSON
  // number, and a padded comma string with a second decimal.
  for (const std::string Last : {R"("1234,5")", R"("1234.5")", "1234.5", R"(" 1234,50 ")"}) {
    SCOPED_TRACE(Last);
    // Resetting LAST to 0 before each read proves that the 1234.5 seen afterwards came from this
    // message.
    Table.Edit();
    Table.FieldByName("LAST").SetAsFloat(0);
    Table.Post();
    Message.Read(nullptr, ClientRecord(R"("ID":5,"LAST":)" + Last));
    EXPECT_TRUE(Message.Found);
    EXPECT_EQ(Table.FieldByName("ID").AsInteger(), 5);
    EXPECT_DOUBLE_EQ(Table.FieldByName("LAST").AsFloat(), 1234.5);
    EXPECT_EQ(Table.FieldByName("NAME").AsString(), "Symbol 5") << "absent members leave fields alone";
  }
}

TEST_F(TQuotesTable, DecodesTextsByTheMessagesOwnBase64FlagAndUnescapes) {
  TApplyingMessage Message;
  Message.SetDataSet(&Table);
  // NAME is decoded from Base64 because this text's own flag says so. The lowercase "name" and the
  // unknown "NOFIELD" are expected to change nothing, so members match field names exactly.
  Message.Read(nullptr, ClientRecord(R"("ID":3,"NAME":"Q2Fm6Q==","name":"ignored","NOFIELD":1)",
                                     R"("dataset_encode_base64":true,)"));
  EXPECT_EQ(Table.FieldByName("NAME").AsString(), "Caf\xc3\xa9");

  Message.SetAutoEscapeText(true);
  // With the escape on, the backslash before each bracket is removed when reading.
  Message.Read(nullptr, ClientRecord(R"("ID":3,"NAME":"\[A\]")"));
  EXPECT_EQ(Table.FieldByName("NAME").AsString(), "[A]");

  // Escape sequences of JSON are kept as they arrived; a JSON null clears.
  Message.SetAutoEscapeText(false);
  Message.Read(nullptr, ClientRecord(R"("ID":3,"NAME":"a\"b","EXCHANGE":null)"));
  // The C++ literal holds a, backslash, quote, b: the backslash of the JSON escape is kept in the
  // stored text.
  EXPECT_EQ(Table.FieldByName("NAME").AsString(), "a\\\"b");
  EXPECT_TRUE(Table.FieldByName("EXCHANGE").IsNull());
}

TEST_F(TQuotesTable, LocatesByKey) {
  TApplyingMessage Message;
  Message.SetDataSet(&Table);
  ASSERT_EQ(Message.KeyFields().size(), 1u);
  EXPECT_EQ(Message.KeyFields()[0]->FieldName(), "ID");

  struct TCase {
    const char* Name;
    std::string Text;
    bool Found;
    int CurrentId;
  };
  // The cases run in order on one table and one message. A miss leaves the record where the
  // previous hit put it, so every case after the "text key" case (ID 4) expects ID 4.
  const TCase Cases[] = {
      {"number key", ClientRecord(R"("ID":12)"), true, 12},
      {"text key", ClientRecord(R"("ID":"4")"), true, 4},
      {"unknown key", ClientRecord(R"("ID":99)"), false, 4},
      {"no key member", ClientRecord(R"("LAST":1)"), false, 4},
      {"no dataset", R"({"jsonrpc":"2.0","result":{"method":"qvr@dataset","channel":"qvr@dataset@update"}})", false, 4},
  };
  for (const TCase& Case : Cases) {
    SCOPED_TRACE(Case.Name);
    Message.Read(nullptr, Case.Text);
    EXPECT_EQ(Message.Found, Case.Found);
    EXPECT_EQ(Table.FieldByName("ID").AsInteger(), Case.CurrentId);
  }
}

TEST_F(TQuotesTable, ConversionErrorNamesFieldAndTextAndLeavesNoReadingState) {
  TApplyingMessage Message;
  Message.SetDataSet(&Table);
  try {
    // Members are assigned in order, so NAME is set before LAST fails. "12,3,4" holds two decimal
    // commas.
    Message.Read(nullptr, ClientRecord(R"("ID":5,"NAME":"changed","LAST":"12,3,4")"));
    ADD_FAILURE() << "no exception";
  } catch (const platform::EConvertError& E) {
    // The exception text must name both the field and the text that could not be converted.
    const std::string What = E.what();
    EXPECT_NE(What.find("LAST"), std::string::npos) << What;
    EXPECT_NE(What.find("12,3,4"), std::string::npos) << What;
  }
  // Even after the throw, the message has left its reading state, so a later Read starts fresh.
  EXPECT_FALSE(Message.IsReading());
  // The fields before the bad one were assigned; the change is the caller's to finish.
  EXPECT_EQ(Table.State(), platform::TDataSetState::dsEdit);
  EXPECT_EQ(Table.FieldByName("NAME").AsString(), "changed");
  // Cancel discards the half-applied edit, which returns NAME to "Symbol 5" before the next read.
  Table.Cancel();
  // The next text is read afresh.
  Message.Read(nullptr, ClientRecord(R"("ID":5,"LAST":"1,25")"));
  // "1,25" decodes to 1.25, and NAME shows that nothing from the failed text survived the Cancel.
  EXPECT_DOUBLE_EQ(Table.FieldByName("LAST").AsFloat(), 1.25);
  EXPECT_EQ(Table.FieldByName("NAME").AsString(), "Symbol 5");
}

TEST(DatasetDecoding, DatesNullsAndBlobs) {
  TMemoryTable Table("t");
  // AddField returns the field, so the key flag is set here before Open.
  Table.AddField("ID", TFieldType::ftInteger).ProviderFlags += platform::TProviderFlag::pfInKey;
  Table.AddField("D", TFieldType::ftDateTime);
  Table.AddField("BL", TFieldType::ftBlob);
  Table.Open();
  Table.Append();
  Table.FieldByName("ID").SetAsInteger(1);
  Table.Post();
  TApplyingMessage Message;
  Message.SetDataSet(&Table);
  // Every send carries ID 1, so the single record is always found and only the named members are
  // assigned.
  const auto Send = [&](const std::string& Members) { Message.Read(nullptr, ClientRecord(R"("ID":1,)" + Members)); };

  Send(R"("D":"05/01/2022 10:30:15:123 ","BL":"AAH/")");
  EXPECT_NEAR(Table.FieldByName("D").AsDateTime(), platform::EncodeDateTime({2022, 1, 5, 10, 30, 15, 123}), 1e-9);
  EXPECT_EQ(Table.FieldByName("BL").SaveToBytes(), std::string("\x00\x01\xff", 3));
  // An empty date text is expected to leave the stored date as it was, not to clear it.
  Send(R"("D":"")");
  EXPECT_FALSE(Table.FieldByName("D").IsNull()) << "an empty date text changes nothing";
  // "0" is the form a null date is written in, and "" the form of a null blob; both clear to null,
  // which lets a written null round-trip.
  Send(R"("D":"0","BL":"")");
  EXPECT_TRUE(Table.FieldByName("D").IsNull());
  EXPECT_TRUE(Table.FieldByName("BL").IsNull());
  // A day of 32, a word, and a text that is not Base64 each throw. The Cancel ends the edit that
  // DoApplyMessage opened before the failure.
  for (const std::string Bad : {R"("D":"32/01/2022")", R"("D":"tomorrow")", R"("BL":"***")"}) {
    SCOPED_TRACE(Bad);
    EXPECT_THROW(Send(Bad), platform::EConvertError);
    EXPECT_FALSE(Message.IsReading());
    Table.Cancel();
  }
}

TEST_F(TQuotesTable, UpdateModeDecidesWhatIsAssigned) {
  TqvrWSMessageDataset Message;
  Message.SetDataSet(&Table);
  GoTo(7);
  // Same matches ID 7's stored NAME and its LAST of 9030, while Changed differs only in LAST.
  const std::string Same = ClientRecord(R"("ID":7,"NAME":"Symbol 7","LAST":"9030,00")");
  const std::string Changed = ClientRecord(R"("ID":7,"NAME":"Symbol 7","LAST":"9031,00")");
  // Assigns inside the reading state, as the record-level step does.
  const auto Assign = [&](const std::string& Text) {
    Message.DoEnterRead(Text);
    Table.Edit();
    Message.DoAssignFieldValues();
    const bool Modified = Table.Modified();
    const double Last = Table.FieldByName("LAST").AsFloat();
    Table.Cancel();
    Message.DoLeaveRead();
    return std::make_pair(Modified, Last);
  };
  Message.SetUpdateMode(TwsDatasetUpdateMode::upWhereAll);
  // upWhereAll assigns even equal values, so the record counts as modified while LAST stays 9030.
  EXPECT_EQ(Assign(Same), std::make_pair(true, 9030.0));
  Message.SetUpdateMode(TwsDatasetUpdateMode::upWhereChanged);
  // upWhereChanged skips members equal to the field, so the same text leaves the record
  // unmodified, while a differing LAST is assigned.
  EXPECT_EQ(Assign(Same), std::make_pair(false, 9030.0));
  EXPECT_EQ(Assign(Changed), std::make_pair(true, 9031.0));
  Message.SetUpdateMode(TwsDatasetUpdateMode::upRefreshAll);
  // upRefreshAll assigns nothing from the client, even when LAST differs.
  EXPECT_EQ(Assign(Changed), std::make_pair(false, 9030.0));
}

TEST(DatasetDecoding, UnchangedDateComparesAfterParsing) {
  TMemoryTable Table("t");
  Table.AddField("D", TFieldType::ftDateTime);
  Table.Open();
  Table.Append();
  // Below the millisecond the text cannot tell the values apart.
  Table.FieldByName("D").SetAsDateTime(platform::EncodeDateTime({2022, 1, 5, 10, 30, 15, 123}) + 1e-10);
  Table.Post();
  TqvrWSMessageDataset Message;
  Message.SetUpdateMode(TwsDatasetUpdateMode::upWhereChanged);
  Message.SetDataSet(&Table);
  // The text has no ID member and the table has no key; these steps assign to the current record
  // without locating.
  Message.DoEnterRead(ClientRecord(R"("D":"05/01/2022 10:30:15:123 ")"));
  Table.Edit();
  Message.DoAssignFieldValues();
  EXPECT_FALSE(Table.Modified());
  Table.Cancel();
  Message.DoLeaveRead();
}

// ---------------------------------------------------------------- delta tracking

TEST_F(TQuotesTable, DeltaTrackingListsTheKeyAndTheChangedFields) {
  // Log records the order in which the table's own handlers run; Sent collects each text written
  // from AfterPost.
  std::vector<std::string> Log;
  std::vector<std::string> Sent;
  // The message is held through a pointer so that it can be destroyed mid-test while the table's
  // handlers stay installed.
  auto Message = std::make_unique<TqvrWSMessageDataset>();
  // Handlers already on the table, as the dataset server leaves them: its
  // after-post announcement writes the record.
  Table.BeforeEdit = [&](TMemoryTable*) { Log.push_back("table before edit"); };
  Table.BeforeInsert = [&](TMemoryTable*) { Log.push_back("table before insert"); };
  Table.AfterPost = [&](TMemoryTable*) {
    Log.push_back("announce");
    // The null check lets the handler keep running after the message is reset.
    if (Message) Sent.push_back(WriteAs(*Message, "qvr@dataset", "qvr@dataset@update"));
  };
  // The mode is set before binding: the DeltaTrackingOnly test shows that binding under upWhereAll
  // hooks nothing.
  Message->SetUpdateMode(TwsDatasetUpdateMode::upWhereChanged);
  Message->SetDataSet(&Table);

  GoTo(7);
  Table.Edit();
  Table.FieldByName("LAST").SetAsFloat(9040);
  Table.FieldByName("CHANGE").SetAsFloat(28);
  // NAME is assigned its current value, and the expected text leaves it out, so only values that
  // really differ are listed.
  Table.FieldByName("NAME").SetAsString("Symbol 7");  // written, but the same
  Table.Post();
  ASSERT_EQ(Sent.size(), 1u);
  // The delta text carries the key ID plus LAST and CHANGE, and its updatemode names
  // upWhereChanged.
  EXPECT_EQ(Sent[0],
            R"({"jsonrpc":"2.0","result":{"method":"qvr@dataset","channel":"qvr@dataset@update","updatemode":"upWhereChanged",)"
            R"("dataset_name":"cdsQuotes","dataset_recno":7,"dataset_encode_base64":false,)"
            R"("dataset":{"ID":7,"LAST":"9040,00","CHANGE":"28,00"}}})");
  // The message's tracking still lets the table's before-edit handler and the announcement run
  // once each, in order.
  EXPECT_EQ(Log, (std::vector<std::string>{"table before edit", "announce"}));

  // The list served that announcement only: a later record carries everything.
  EXPECT_TRUE(Message->DeltaFields().empty());
  const std::string Later = WriteAs(*Message, "qvr@dataset", "qvr@dataset@update");
  EXPECT_NE(Later.find(R"("dataset":{"ID":7,"NAME":"Symbol 7","EXCHANGE":"Exchange","OPEN")"), std::string::npos);

  // A deletion always carries the whole record.
  Table.Edit();
  Table.FieldByName("LAST").SetAsFloat(9041);
  Table.Post();
  EXPECT_NE(WriteAs(*Message, "qvr@dataset", "qvr@dataset@delete").find(R"("NAME":"Symbol 7")"), std::string::npos);

  // A new record is described by every value it was posted with.
  Table.Append();
  Table.FieldByName("ID").SetAsInteger(21);
  Table.FieldByName("NAME").SetAsString("Symbol 7");
  Table.FieldByName("LAST").SetAsFloat(1);
  Table.Post();
  ASSERT_EQ(Sent.size(), 3u);
  EXPECT_NE(Sent[2].find(R"("dataset_recno":21,"dataset_encode_base64":false,"dataset":{"ID":21,"NAME":"Symbol 7","LAST":"1,00"}})"),
            std::string::npos)
      << Sent[2];
  EXPECT_EQ(Log.back(), "announce");
  // Appending runs the table's BeforeInsert handler, and the announcement comes after it.
  EXPECT_EQ(Log[Log.size() - 2], "table before insert");

  // Once the message is gone, the table's hooks only chain on.
  Message.reset();
  Log.clear();
  GoTo(3);
  Table.Edit();
  Table.FieldByName("LAST").SetAsFloat(1);
  Table.Post();
  EXPECT_EQ(Log, (std::vector<std::string>{"table before edit", "announce"}));
  EXPECT_EQ(Sent.size(), 3u);
}

TEST_F(TQuotesTable, DeltaTrackingOnlyUnderWhereChangedAndOnlyOnTheCurrentTable) {
  int Announced = 0;
  // The counter shows that the table's own AfterPost keeps running through every binding change.
  Table.AfterPost = [&](TMemoryTable*) { ++Announced; };
  TqvrWSMessageDataset Message;
  Message.SetDataSet(&Table);  // upWhereAll: nothing is hooked
  Table.Edit();
  Table.Post();
  EXPECT_EQ(Announced, 1);
  EXPECT_TRUE(Message.DeltaFields().empty());

  Message.SetUpdateMode(TwsDatasetUpdateMode::upWhereChanged);
  // Rebinding the same table does not hook it, even under the new mode. Hooks appear only after
  // switching away to Other and back.
  Message.SetDataSet(&Table);  // the same table: nothing happens
  TMemoryTable Other("other");
  Other.AddField("ID", TFieldType::ftInteger);
  Other.Open();
  Message.SetDataSet(&Other);
  Message.SetDataSet(&Table);  // hooked now, chaining to the counter
  // Once the message is bound to Other, the post on Table counts once and no delta is collected.
  Message.SetDataSet(&Other);  // detached again: the hooks on Table only chain
  Table.Edit();
  Table.FieldByName("LAST").SetAsFloat(5);
  Table.Post();
  EXPECT_EQ(Announced, 2);
  EXPECT_TRUE(Message.DeltaFields().empty());
}

}  // namespace

namespace {

// What the server writes, a client that sends it back unchanged restores.
TEST(DatasetRoundTrip, WrittenRecordReadBackRestoresEveryField) {
  TMemoryTable Table("t");
  Table.AddField("ID", TFieldType::ftInteger).ProviderFlags += platform::TProviderFlag::pfInKey;
  Table.AddField("NAME", TFieldType::ftString, 30);
  Table.AddField("PRICE", TFieldType::ftFloat);
  Table.AddField("WHEN", TFieldType::ftDateTime);
  Table.AddField("NONE", TFieldType::ftDateTime);
  Table.AddField("DATA", TFieldType::ftBlob);
  Table.AddField("OK", TFieldType::ftBoolean);
  Table.Open();
  const platform::TDateTime When = platform::EncodeDateTime({2023, 7, 14, 8, 5, 9, 42});
  // These bytes include zero, braces, a quote, a bracket and 0xff, to stress both the plain and
  // the Base64 text forms.
  const std::string Data("\x00{\"[\xff", 5);
  Table.Append();
  Table.FieldByName("ID").SetAsInteger(1);
  Table.FieldByName("NAME").SetAsString("Caf\xc3\xa9 {x} [y]");
  Table.FieldByName("PRICE").SetAsFloat(-1234.56);
  Table.FieldByName("WHEN").SetAsDateTime(When);
  Table.FieldByName("DATA").LoadFromBytes(Data);
  Table.FieldByName("OK").SetAsBoolean(true);
  Table.Post();

  // Each of the four combinations of Base64 and escape uses a fresh message that writes and then
  // reads its own text.
  for (const bool Base64 : {false, true}) {
    for (const bool Escape : {false, true}) {
      SCOPED_TRACE(std::string(Base64 ? "Base64 " : "") + (Escape ? "escaped" : ""));
      TApplyingMessage Message;
      Message.SetDataSet(&Table);
      Message.SetEncodeBase64(Base64);
      Message.SetAutoEscapeText(Escape);
      Message.DoEnterWrite(true);
      Message.SetMethod("qvr@dataset");
      Message.SetChannel("qvr@dataset@update");
      // The text is written from the original record; NONE is null, so it goes out as "0".
      const std::string Text = Message.Write();

      // Every field is changed, including setting NONE and clearing WHEN and DATA, so the read
      // must restore each one.
      Table.Edit();
      Table.FieldByName("NAME").SetAsString("other");
      Table.FieldByName("PRICE").SetAsFloat(0);
      Table.FieldByName("WHEN").Clear();
      Table.FieldByName("NONE").SetAsDateTime(When);
      Table.FieldByName("DATA").Clear();
      Table.FieldByName("OK").SetAsBoolean(false);
      Table.Post();

      // The read locates ID 1 and assigns every member; the "0" sent for NONE clears it back to
      // null.
      Message.Read(nullptr, Text);
      ASSERT_TRUE(Message.Found) << Text;
      EXPECT_EQ(Table.FieldByName("NAME").AsString(), "Caf\xc3\xa9 {x} [y]");
      EXPECT_DOUBLE_EQ(Table.FieldByName("PRICE").AsFloat(), -1234.56);
      EXPECT_NEAR(Table.FieldByName("WHEN").AsDateTime(), When, 1e-9);
      EXPECT_TRUE(Table.FieldByName("NONE").IsNull());
      EXPECT_EQ(Table.FieldByName("DATA").SaveToBytes(), Data);
      EXPECT_TRUE(Table.FieldByName("OK").AsBoolean());
    }
  }
}

}  // namespace
