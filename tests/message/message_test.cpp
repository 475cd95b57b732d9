// The JSON-RPC envelope: texts read into fields, fields written into exact texts,
// and the reuse rules of one message object.
#include "protocols/message/message.h"

#include <gtest/gtest.h>

#include <mutex>
#include <string>

#include "platform/db_error.h"
#include "server/ws_exception.h"

namespace {

// The fields a test looks at or sets.
struct TFields {
  // One member per accessor of the message, all empty by default. The case tables use designated
  // initializers, which C++ accepts only in declaration order, so a new field must keep this order
  // in the tables and take the same place in FieldsOf.
  std::string method{}, params{}, result{}, Text{}, Channel{}, QoS{}, Queue{}, id{};
  // Zero is what a text without an error code leaves, so cases that expect no error simply omit
  // it.
  std::int32_t errorcode = 0;
  std::string errormessage{}, errordata{};
};

// Positional aggregate initialization: the accessors must be listed in exactly the member order of
// TFields, or values land in the wrong fields without a compile error wherever the types match.
TFields FieldsOf(const TqvrWSMessage& Message) {
  return {Message.method(), Message.params(), Message.result(),      Message.Text(),
          Message.Channel(), Message.QoS(),   Message.Queue(),       Message.id(),
          Message.errorcode(), Message.errormessage(), Message.errordata()};
}

// Each field gets its own non-fatal check, so one failing case reports every wrong field by name
// instead of stopping at the first.
void ExpectFields(const TFields& Actual, const TFields& Expected) {
  EXPECT_EQ(Actual.method, Expected.method);
  EXPECT_EQ(Actual.params, Expected.params);
  EXPECT_EQ(Actual.result, Expected.result);
  EXPECT_EQ(Actual.Text, Expected.Text);
  EXPECT_EQ(Actual.Channel, Expected.Channel);
  EXPECT_EQ(Actual.QoS, Expected.QoS);
  EXPECT_EQ(Actual.Queue, Expected.Queue);
  EXPECT_EQ(Actual.id, Expected.id);
  EXPECT_EQ(Actual.errorcode, Expected.errorcode);
  EXPECT_EQ(Actual.errormessage, Expected.errormessage);
  EXPECT_EQ(Actual.errordata, Expected.errordata);
}

// Every setter is called, empty values included, so a written text depends only on the given
// fields and not on whatever the message held before.
void Fill(TqvrWSMessage& Message, const TFields& Fields) {
  Message.SetMethod(Fields.method);
  Message.SetParams(Fields.params);
  Message.SetResult(Fields.result);
  Message.SetText(Fields.Text);
  Message.SetChannel(Fields.Channel);
  Message.SetQoS(Fields.QoS);
  Message.SetQueue(Fields.Queue);
  Message.SetId(Fields.id);
  Message.SetErrorcode(Fields.errorcode);
  Message.SetErrormessage(Fields.errormessage);
  Message.SetErrordata(Fields.errordata);
}

// A fresh message for sending: forced into the writing state, filled, written.
std::string WriteFresh(const TFields& Fields) {
  TqvrWSMessage Message;
  // Forced entry into the writing state empties the message first, as the Guid check in
  // ClearIsHeldOffWhileReadingOrWriting shows, so filling starts from nothing.
  Message.DoEnterWrite(true);
  Fill(Message, Fields);
  // Write also empties the fields, so the returned text is the only thing this object yields.
  return Message.Write();
}

// ---------------------------------------------------------------- reading

struct TReadCase {
  const char* Name;
  std::string Input;
  TFields Expected;
};

// Each case lists only the fields its text supplies; the rest must stay empty or zero. Params,
// results and object or number messages come back as compact JSON text, while a string message
// keeps its escapes. Which params keys fill Text, Channel, QoS and Queue depends on the method:
// publish takes all four, subscribe, unsubscribe and commit only the channel, an unlisted method
// such as sum only qos and queue. A result drops method and params, a quoted code "+12" reads as
// 12, and a numeric id 5 reads as "5".
const TReadCase ReadCases[] = {
    {"subscribe request",
     R"({"jsonrpc":"2.0","method":"qvr@subscribe","params":{"channel":"news"},"id":"7"})",
     {.method = "qvr@subscribe", .params = R"({"channel":"news"})", .Channel = "news", .id = "7"}},
    {"version as a number", R"({"jsonrpc":2.0,"method":"x"})", {.method = "x"}},
    {"plain params and a numeric id", R"({"jsonrpc":"2.0","method":"sum","params":"1,2","id":5})",
     {.method = "sum", .params = "1,2", .id = "5"}},
    {"object message becomes its compact text",
     R"({"jsonrpc":"2.0","method":"qvr@message","params":{ "message" : {"a": 1} }})",
     {.method = "qvr@message", .params = R"({"message":{"a":1}})", .Text = R"({"a":1})"}},
    {"number message becomes its text",
     R"({"jsonrpc":"2.0","method":"qvr@broadcast","params":{"message":12,"channel":"c"}})",
     {.method = "qvr@broadcast", .params = R"({"message":12,"channel":"c"})", .Text = "12", .Channel = "c"}},
    {"escaped message kept as it came",
     R"({"jsonrpc":"2.0","method":"qvr@message","params":{"message":"say \"hi\"\n"}})",
     {.method = "qvr@message", .params = R"({"message":"say \"hi\"\n"})", .Text = R"(say \"hi\"\n)"}},
    {"plain result", R"({"jsonrpc":"2.0","result":"ok","id":"1"})", {.result = "ok", .id = "1"}},
    {"object result",
     R"({"jsonrpc":"2.0","result":{"method":"qvr@event","channel":"c","message":{"p":1}}})",
     {.method = "qvr@event",
      .result = R"({"method":"qvr@event","channel":"c","message":{"p":1}})",
      .Text = R"({"p":1})",
      .Channel = "c"}},
    {"list result", R"({"jsonrpc":"2.0","result":[1,{"method":"m"}]})", {.result = R"([1,{"method":"m"}])"}},
    {"result wins over method", R"({"jsonrpc":"2.0","method":"m","params":"p","result":"r"})", {.result = "r"}},
    {"error", R"({"jsonrpc":"2.0","error":{"code":-32601,"message":"m"},"id":"1"})",
     {.id = "1", .errorcode = -32601, .errormessage = "m"}},
    {"error with data and a quoted code", R"({"jsonrpc":"2.0","error":{"code":"+12","message":"m","data":"d"}})",
     {.errorcode = 12, .errormessage = "m", .errordata = "d"}},
    {"error without code", R"({"jsonrpc":"2.0","error":{"message":"m"}})", {.errormessage = "m"}},
    {"null id is the text null", R"({"jsonrpc":"2.0","method":"m","id":null})", {.method = "m", .id = "null"}},
    {"top-level qos", R"({"jsonrpc":"2.0","method":"m","qos":"qosLevel2","id":"5"})",
     {.method = "m", .QoS = "qosLevel2", .id = "5"}},
    {"publish takes every params key",
     R"({"jsonrpc":"2.0","method":"qvr@publish","params":{"channel":"news","message":"m1","queue":"queueLevel1","qos":"qosLevel1"},"qos":"qosLevel2"})",
     {.method = "qvr@publish",
      .params = R"({"channel":"news","message":"m1","queue":"queueLevel1","qos":"qosLevel1"})",
      .Text = "m1",
      .Channel = "news",
      .QoS = "qosLevel1",
      .Queue = "queueLevel1"}},
    {"subscribe takes only the channel",
     R"({"jsonrpc":"2.0","method":"qvr@unsubscribe","params":{"channel":"a,b","message":"x","qos":"qosLevel1"}})",
     {.method = "qvr@unsubscribe", .params = R"({"channel":"a,b","message":"x","qos":"qosLevel1"})", .Channel = "a,b"}},
    {"transaction takes only the channel",
     R"({"jsonrpc":"2.0","method":"qvr@commit","params":{"channel":"t","queue":"queueLevel2"}})",
     {.method = "qvr@commit", .params = R"({"channel":"t","queue":"queueLevel2"})", .Channel = "t"}},
    {"other methods take qos and queue",
     R"({"jsonrpc":"2.0","method":"sum","params":{"message":"x","channel":"c","qos":"qosLevel1","queue":"queueLevel2"}})",
     {.method = "sum",
      .params = R"({"message":"x","channel":"c","qos":"qosLevel1","queue":"queueLevel2"})",
      .QoS = "qosLevel1",
      .Queue = "queueLevel2"}},
};

// Every case uses a new message, so no field can leak between cases; the loop checks both the
// fields and that the message has left the reading state.
TEST(MessageRead, TableOfTexts) {
  for (const TReadCase& Case : ReadCases) {
    SCOPED_TRACE(Case.Name);
    TqvrWSMessage Message;
    Message.Read(Case.Input);
    ExpectFields(FieldsOf(Message), Case.Expected);
    EXPECT_FALSE(Message.IsReading());
    EXPECT_EQ(Message.JSON().Count(), 0u) << "the root is emptied after reading";
  }
}

// Covers a missing version, a text that is not JSON, an empty text, the versions "2.1" and the
// string "2", and a top-level array. Each must raise the same exception with one fixed text, while
// the number 2.0 is accepted in the read table.
TEST(MessageRead, EnvelopeCheckFailures) {
  for (const std::string Text : {R"({"method":"x"})", "hello", "", R"({"jsonrpc":"2.1","method":"x"})",
                                 R"({"jsonrpc":"2","method":"x"})", R"([{"jsonrpc":"2.0"}])"}) {
    SCOPED_TRACE(Text);
    TqvrWSMessage Message;
    // try and catch are used instead of EXPECT_THROW because the exception's text is checked as
    // well.
    try {
      Message.Read(Text);
      ADD_FAILURE() << "no exception";
    } catch (const TqvrWSException& E) {
      EXPECT_STREQ(E.what(), "Error decoding message.");
    }
    // A failed read must still leave the reading state, so the same object can read again, as the
    // next lines check.
    EXPECT_FALSE(Message.IsReading());
    // The next text is read afresh.
    Message.Read(R"({"jsonrpc":"2.0","method":"ok","id":"2"})");
    EXPECT_EQ(Message.method(), "ok");
    EXPECT_EQ(Message.id(), "2");
  }
}

// The code must be a JSON integer or a quoted integer within 32 bits: letters, a fraction,
// 99999999999 (above 2147483647), an empty string, a doubled sign, an object and exponent notation
// each raise platform::EConvertError, unlike the "+12" of the read table.
TEST(MessageRead, ErrorCodeThatIsNotAnIntegerRaises) {
  for (const std::string Code : {R"("abc")", "1.5", "99999999999", R"("")", R"("+-1")", R"({"x":1})", "1e3"}) {
    SCOPED_TRACE(Code);
    TqvrWSMessage Message;
    // Code is spliced in raw, so the entries in quotes arrive as JSON strings and the others as
    // numbers or an object.
    const std::string Text = R"({"jsonrpc":"2.0","error":{"code":)" + Code + R"(,"message":"m"}})";
    EXPECT_THROW(Message.Read(Text), platform::EConvertError);
    EXPECT_FALSE(Message.IsReading());
    // This follow-up read shows that the failed read left nothing behind that would spoil the next
    // one.
    Message.Read(R"({"jsonrpc":"2.0","error":{"code":-1,"message":"n"},"id":"3"})");
    EXPECT_EQ(Message.errorcode(), -1);
    EXPECT_EQ(Message.errormessage(), "n");
    EXPECT_EQ(Message.id(), "3");
  }
}

// Reading does not empty the fields first: a key absent from the new text leaves the old value,
// here QoS "qosLevel2" and Channel "c", while id is set from every text and is empty when missing.
TEST(MessageRead, SecondReadKeepsWhatTheTextDoesNotSupply) {
  TqvrWSMessage Message;
  Message.Read(R"({"jsonrpc":"2.0","method":"qvr@publish","params":{"channel":"c","message":"m"},"qos":"qosLevel2"})");
  EXPECT_EQ(Message.QoS(), "qosLevel2");
  Message.Read(R"({"jsonrpc":"2.0","method":"qvr@publish","params":{"message":"n"}})");
  EXPECT_EQ(Message.QoS(), "qosLevel2");
  EXPECT_EQ(Message.Channel(), "c");
  EXPECT_EQ(Message.Text(), "n");
  EXPECT_EQ(Message.id(), "") << "id is taken from every text";
  // A write in between empties everything.
  Message.Write();
  Message.Read(R"({"jsonrpc":"2.0","method":"qvr@publish","params":{"message":"o"}})");
  EXPECT_EQ(Message.QoS(), "");
  EXPECT_EQ(Message.Channel(), "");
}

// ---------------------------------------------------------------- writing

struct TWriteCase {
  const char* Name;
  TFields Fields;
  std::string Expected;
};

// Expected texts are compared byte for byte, so key order matters. A Text that parses as JSON goes
// out unquoted, other text as a string. For the qvr@ reply methods the result becomes an object
// built from method, channel and message, and the given result text is not used. Broadcast answers
// as qvr@message, and unsubscribe_all blanks its channel. An error replaces any result. Given
// params replace built ones, so Text is dropped, and a queue alone builds no params. Top-level qos
// and id appear only when set.
const TWriteCase WriteCases[] = {
    {"direct message", {.method = "qvr@message", .Text = "hi"},
     R"({"jsonrpc":"2.0","method":"qvr@message","params":{"message":"hi"}})"},
    {"direct message with a raw payload", {.method = "qvr@message", .Text = R"({"a":1})"},
     R"({"jsonrpc":"2.0","method":"qvr@message","params":{"message":{"a":1}}})"},
    {"event with level",
     {.method = "qvr@event", .result = "qvr@event", .Text = R"({"p":1})", .Channel = "c", .QoS = "qosLevel1"},
     R"({"jsonrpc":"2.0","result":{"method":"qvr@event","channel":"c","message":{"p":1},"qos":"qosLevel1"},"qos":"qosLevel1"})"},
    {"event", {.method = "qvr@event", .result = "qvr@event", .Text = "m2", .Channel = "news"},
     R"({"jsonrpc":"2.0","result":{"method":"qvr@event","channel":"news","message":"m2"}})"},
    {"publish result with queue",
     {.method = "qvr@publish", .result = "x", .Text = "m", .Channel = "c", .Queue = "queueLevel2"},
     R"({"jsonrpc":"2.0","result":{"method":"qvr@publish","channel":"c","message":"m","queue":"queueLevel2"}})"},
    {"session",
     {.method = "qvr@session", .result = "qvr@session", .Text = "0123ABCD", .QoS = "qosLevel0", .id = "0123ABCD"},
     R"({"jsonrpc":"2.0","result":{"method":"qvr@session","message":"0123ABCD"},"qos":"qosLevel0","id":"0123ABCD"})"},
    {"subscribe reply", {.method = "qvr@subscribe", .result = "qvr@subscribe", .Channel = "news"},
     R"({"jsonrpc":"2.0","result":{"method":"qvr@subscribe","channel":"news"}})"},
    {"subscribe reply with level and id",
     {.method = "qvr@subscribe", .result = "qvr@subscribe", .Channel = "news", .QoS = "qosLevel1", .id = "7"},
     R"({"jsonrpc":"2.0","result":{"method":"qvr@subscribe","channel":"news"},"qos":"qosLevel1","id":"7"})"},
    {"unsubscribe reply", {.method = "qvr@unsubscribe", .result = "qvr@unsubscribe", .Channel = "news"},
     R"({"jsonrpc":"2.0","result":{"method":"qvr@unsubscribe","channel":"news"}})"},
    {"unsubscribe all reply", {.method = "qvr@unsubscribe_all", .result = "r", .Channel = "ignored"},
     R"({"jsonrpc":"2.0","result":{"method":"qvr@unsubscribe_all","channel":""}})"},
    {"broadcast without channel", {.method = "qvr@broadcast", .result = "qvr@message", .Text = "hello"},
     R"({"jsonrpc":"2.0","result":{"method":"qvr@message","channel":"","message":"hello"}})"},
    {"client broadcast keeps level and id",
     {.method = "qvr@broadcast", .result = "r", .Text = "x", .Channel = "c", .QoS = "qosLevel1", .id = "9"},
     R"({"jsonrpc":"2.0","result":{"method":"qvr@message","channel":"c","message":"x"},"qos":"qosLevel1","id":"9"})"},
    {"level 2 receipt", {.method = "qvr@pubrec", .result = "qvr@pubrec", .id = "5"},
     R"({"jsonrpc":"2.0","result":{"method":"qvr@pubrec"},"id":"5"})"},
    {"call result", {.method = "sum", .result = "3", .QoS = "qosLevel0", .id = "9"},
     R"({"jsonrpc":"2.0","result":"3","qos":"qosLevel0","id":"9"})"},
    {"raw call result", {.result = R"({"x":[1,2]})", .id = "9"},
     R"({"jsonrpc":"2.0","result":{"x":[1,2]},"id":"9"})"},
    {"call error",
     {.QoS = "qosLevel0", .id = "4", .errorcode = -32601,
      .errormessage = "Method not found. The method does not exist / is not available."},
     R"({"jsonrpc":"2.0","error":{"code":-32601,"message":"Method not found. The method does not exist / is not available."},"qos":"qosLevel0","id":"4"})"},
    {"call error with data", {.result = "ignored", .QoS = "qosLevel0", .id = "4", .errorcode = 7, .errormessage = "m", .errordata = "d"},
     R"({"jsonrpc":"2.0","error":{"code":7,"message":"m","data":"d"},"qos":"qosLevel0","id":"4"})"},
    {"request with params text", {.method = "sum", .params = "1,2", .Text = "ignored", .id = "5"},
     R"({"jsonrpc":"2.0","method":"sum","params":"1,2","id":"5"})"},
    {"request with params object", {.method = "m", .params = R"({"a":1})"},
     R"({"jsonrpc":"2.0","method":"m","params":{"a":1}})"},
    {"publish request",
     {.method = "qvr@publish", .Text = "m1", .Channel = "news", .QoS = "qosLevel1", .Queue = "queueLevel2", .id = "a"},
     R"({"jsonrpc":"2.0","method":"qvr@publish","params":{"message":"m1","channel":"news","qos":"qosLevel1","queue":"queueLevel2"},"qos":"qosLevel1","id":"a"})"},
    {"queue alone makes no params", {.method = "m", .Queue = "queueLevel1"}, R"({"jsonrpc":"2.0","method":"m"})"},
    {"empty message", {}, R"({"jsonrpc":"2.0","method":""})"},
};

// Each case writes a fresh message, so cases cannot affect one another.
TEST(MessageWrite, TableOfTexts) {
  for (const TWriteCase& Case : WriteCases) {
    SCOPED_TRACE(Case.Name);
    EXPECT_EQ(WriteFresh(Case.Fields), Case.Expected);
  }
}

// A result tree filled through JSONResult is written in place of the result text set with
// SetResult.
TEST(MessageWrite, StructuredResultIsWrittenAsResult) {
  TqvrWSMessage Message;
  Message.DoEnterWrite(true);
  Message.JSONResult().AddPair("method", "qvr@dataset@req@records@end");
  Message.JSONResult().AddPair("dataset_name", "cdsQuotes");
  Message.SetResult("ignored");
  EXPECT_EQ(Message.Write(),
            R"({"jsonrpc":"2.0","result":{"method":"qvr@dataset@req@records@end","dataset_name":"cdsQuotes"}})");
  EXPECT_EQ(Message.JSONResult().Count(), 0u) << "writing empties the structured result too";
}

TEST(MessageWrite, PayloadGoesOutExactlyAsItCameIn) {
  const std::string Payloads[] = {R"("say \"hi\" \\ \u00e9")", R"({"a":[1,{"b":"x\"y"}]})", R"("#not a comment")"};
  for (const std::string& Payload : Payloads) {
    SCOPED_TRACE(Payload);
    TqvrWSMessage Message;
    // The payload is spliced in as a raw JSON value, so the quoted entries arrive as strings and
    // the object as an object.
    Message.Read(R"({"jsonrpc":"2.0","method":"qvr@message","params":{"message":)" + Payload + "}}");
    EXPECT_EQ(Message.Write(), R"({"jsonrpc":"2.0","method":"qvr@message","params":{"message":)" + Payload + "}}");
  }
}

// After Read the object is already in the writing state and keeps method, channel, qos and id, so
// setting only the result turns the request into its reply.
TEST(MessageWrite, ReplyIsBuiltFromTheRequestAndWriteEmptiesIt) {
  TqvrWSMessage Message;
  Message.Read(R"({"jsonrpc":"2.0","method":"qvr@subscribe","params":{"channel":"news"},"qos":"qosLevel1","id":"7"})");
  EXPECT_TRUE(Message.IsWriting()) << "a read message stays ready for its reply";
  Message.SetResult("qvr@subscribe");
  EXPECT_EQ(Message.Write(),
            R"({"jsonrpc":"2.0","result":{"method":"qvr@subscribe","channel":"news"},"qos":"qosLevel1","id":"7"})");
  // Write empties every field, so nothing of the request remains.
  ExpectFields(FieldsOf(Message), TFields{});
  // A second reply from the same request needs its fields restored.
  EXPECT_EQ(Message.Write(), R"({"jsonrpc":"2.0","method":""})");
}

// In the writing state a plain Clear is ignored, and only Clear(true) empties the fields while
// leaving the state as writing. Entering the writing state unforced keeps the Guid; forced entry
// empties it.
TEST(MessageWrite, ClearIsHeldOffWhileReadingOrWriting) {
  TqvrWSMessage Message;
  Message.Read(R"({"jsonrpc":"2.0","method":"m","id":"1"})");
  Message.Clear();
  EXPECT_EQ(Message.method(), "m") << "writing state: an unforced clear does nothing";
  Message.Clear(true);
  EXPECT_EQ(Message.method(), "");
  EXPECT_TRUE(Message.IsWriting());
  Message.SetGuid("G");
  Message.DoEnterWrite(false);
  EXPECT_EQ(Message.Guid(), "G");
  Message.DoEnterWrite(true);
  EXPECT_EQ(Message.Guid(), "");
}

// ---------------------------------------------------------------- base access

TEST(MessageBase, NodeAndItemValues) {
  // The base class can be used alone: DoEnterRead parses a text into the root that the lookups
  // below search.
  TqvrWSMessage_Base Message;
  Message.DoEnterRead(R"({"a":"x","o":{"b":[1,2]},"l":[3]})");
  std::string Value = "untouched";
  // A missing name returns false and leaves the output string as it was, so a caller can preset a
  // default.
  EXPECT_FALSE(Message.ReadNodeValue("missing", Value));
  EXPECT_EQ(Value, "untouched");
  // An object value is returned as its compact JSON text.
  EXPECT_TRUE(Message.ReadNodeValue("o", Value));
  EXPECT_EQ(Value, R"({"b":[1,2]})");
  TqvrObjectJSON* Object = Message.JSON().Node("o");
  // The optional third argument starts the lookup at that node instead of at the root.
  EXPECT_TRUE(Message.ReadNodeValue("b", Value, Object));
  EXPECT_EQ(Value, "[1,2]");
  TqvrObjectJSON* Scalar = Message.JSON().Node("a");
  // A scalar node has no members, so the lookup fails.
  EXPECT_FALSE(Message.ReadNodeValue("b", Value, Scalar));
  EXPECT_EQ(Scalar->JSONType(), TqvrJSONtype::qvrJSONString) << "a lookup does not turn a scalar into an object";
  // Items are counted from zero in document order: 0 is "a", 1 is "o" and 2 is "l", whose value is
  // "[3]".
  EXPECT_EQ(Message.ReadItemValue(2), "[3]");
  // An index past the last item yields an empty string rather than failing.
  EXPECT_EQ(Message.ReadItemValue(3), "");
  // Leaving the reading state empties the root.
  Message.DoLeaveRead();
  EXPECT_EQ(Message.JSON().Count(), 0u);
}

TEST(MessageBase, WriteObjectNodeReReadsAnExistingMember) {
  TqvrWSMessage_Base Message;
  Message.DoEnterWrite(true);
  // WriteObjectNode parses the text into a member under the root and returns that node.
  TqvrObjectJSON* First = Message.WriteObjectNode("r", R"({"a":1})");
  Message.WriteIntegerValue("n", 5);
  // Writing the same name again returns the same node, replaces its content so {"a":1} is gone,
  // and keeps its position before "n".
  TqvrObjectJSON* Again = Message.WriteObjectNode("r", R"({"b":2})");
  EXPECT_EQ(First, Again);
  Message.WriteBooleanValue("c", true, Again);
  // 1 shifted by 33 is 8589934592, beyond the 32-bit range, and it must come out whole.
  Message.WriteInt64Value("d", std::int64_t{1} << 33, Again);
  Message.WriteDoubleValue("e", 0.25, Again);
  // Write serializes the root and then empties it.
  EXPECT_EQ(Message.Write(), R"({"r":{"b":2,"c":true,"d":8589934592,"e":0.25},"n":5})");
  EXPECT_EQ(Message.JSON().Count(), 0u);
}

// A new message has EncodeBase64 set and version "2.0".
TEST(MessageBase, CarriedProperties) {
  TqvrWSMessage Message;
  EXPECT_TRUE(Message.EncodeBase64());
  EXPECT_EQ(Message.version(), "2.0");
  // lock_guard needs lock and unlock members. EnterCS while the guard holds the lock returns only
  // if the same thread may lock again; otherwise the test would hang here.
  std::lock_guard<TqvrWSMessage> Guard(Message);  // re-entrant
  Message.EnterCS();
  Message.LeaveCS();
}

}  // namespace
