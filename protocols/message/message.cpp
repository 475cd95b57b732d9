/*
 * Maps a JSON-RPC 2.0 text onto the message's fields and back. Read parses the text into the root
 * document through DoEnterRead, then ReadEnvelope takes one of three shapes: a "result", an
 * "error", or a "method" with "params". For the last shape, ReadParams parses the params text
 * again as its own document. Read leaves the reading state on both success and failure. Write
 * builds the root through WriteEnvelope and turns it into compact text; leaving the writing state
 * empties every field, so whatever the reply needs must be set before each call.
 */
#include "protocols/message/message.h"

#include <charconv>

#include "platform/db_error.h"
#include "server/ws_exception.h"

namespace {

// A plain decimal integer with an optional sign that fits 32 bits; anything
// else raises.
std::int32_t ErrorCodeFromText(const std::string& Text) {
  // The sign is stripped by hand so "+7" reads as 7, and a second sign after it ("+-7") is refused
  // by the check below. Empty text, a value outside 32 bits such as "2147483648", and trailing
  // characters such as "7 " all raise.
  std::string_view Digits = Text;
  const bool Plus = !Digits.empty() && Digits.front() == '+';
  if (Plus) Digits.remove_prefix(1);
  std::int32_t Value = 0;
  const char* End = Digits.data() + Digits.size();
  const auto Result = std::from_chars(Digits.data(), End, Value);
  if (Digits.empty() || (Plus && Digits.front() == '-') || Result.ec != std::errc() || Result.ptr != End) {
    throw platform::EConvertError("'" + Text + "' is not a valid integer value for the \"code\" of an \"error\"");
  }
  return Value;
}

// Only an object counts; a "result" or "error" given as a list or a scalar yields no nested
// members.
bool IsObject(const TqvrObjectJSON* Node) {
  return Node && Node->JSONType() == TqvrJSONtype::qvrJSONObject;
}

// Copies a member's value into Field only when the member is there.
void CopyMember(TqvrJSON& Document, std::string_view Name, std::string& Field) {
  if (TqvrObjectJSON* Node = Document.Node(Name)) Field = Node->Value();
}

}  // namespace

TqvrWSMessage::TqvrWSMessage() = default;
TqvrWSMessage::~TqvrWSMessage() = default;

// Created on first use; WriteEnvelope hands this document itself to the "result" node, so the next
// call here creates a fresh one.
TqvrJSON& TqvrWSMessage::JSONResult() {
  if (!FJSONResult) FJSONResult = std::make_unique<TqvrJSON>();
  return *FJSONResult;
}

// The guard matches the base's, so a message being read or written keeps all its fields unless
// forced.
void TqvrWSMessage::Clear(bool aForceClear) {
  if ((FIsReading || FIsWriting) && !aForceClear) return;
  FText.clear();
  FChannel.clear();
  Ferrordata.clear();
  Ferrormessage.clear();
  FGuid.clear();
  Fid.clear();
  Fmethod.clear();
  Fparams.clear();
  Fresult.clear();
  FQoS.clear();
  FQueue.clear();
  Ferrorcode = 0;
  if (FJSONResult) FJSONResult->Clear();
  TqvrWSMessage_Base::Clear(aForceClear);
}

// DoLeaveRead only empties the root document, so the fields set by ReadEnvelope survive for the
// reply.
void TqvrWSMessage::Read(std::string_view aMessage) {
  try {
    DoEnterRead(aMessage);
    ReadEnvelope();
  } catch (...) {
    DoLeaveRead();
    throw;
  }
  DoLeaveRead();
}

void TqvrWSMessage::ReadEnvelope() {
  std::string Version;
  ReadNodeValue("jsonrpc", Version);
  // A missing "jsonrpc" leaves Version empty, so it raises too.
  if (Version != "2.0") throw TqvrWSException(std::string(ErrorDecodingMessage));

  TqvrJSON& Root = JSON();
  // Only the first present member is used: "result" wins over "error", which wins over a request.
  if (TqvrObjectJSON* Result = Root.Node("result")) {
    Fresult = Result->Value();
    std::string Method, Text, Channel;
    // The values are collected in locals so that a "result" that is not an object empties method,
    // message and channel instead of keeping earlier values.
    if (IsObject(Result)) {
      ReadNodeValue("method", Method, Result);
      ReadNodeValue("message", Text, Result);
      ReadNodeValue("channel", Channel, Result);
    }
    Fmethod = std::move(Method);
    FText = std::move(Text);
    FChannel = std::move(Channel);
  } else if (TqvrObjectJSON* Error = Root.Node("error")) {
    Fmethod.clear();
    std::string Code, Message, Data;
    bool HasCode = false;
    if (IsObject(Error)) {
      HasCode = ReadNodeValue("code", Code, Error);
      ReadNodeValue("message", Message, Error);
      ReadNodeValue("data", Data, Error);
    }
    // No "code" gives 0, the value meaning no error. The code is converted before message and data
    // are stored, so a bad code raises with those two fields unchanged.
    Ferrorcode = HasCode ? ErrorCodeFromText(Code) : 0;
    Ferrormessage = std::move(Message);
    Ferrordata = std::move(Data);
  } else {
    std::string Method, Params;
    ReadNodeValue("method", Method);
    ReadNodeValue("params", Params);
    Fmethod = std::move(Method);
    Fparams = std::move(Params);
    // Runs after Fmethod is set, because the method decides which params members are copied.
    ReadParams();
  }
  // A non-empty FQoS, whether it came from params or was kept from an earlier text, is not
  // replaced by the root "qos".
  if (FQoS.empty()) ReadNodeValue("qos", FQoS);
  std::string Id;
  // A missing "id" empties Fid, so a notification does not carry an earlier request's id.
  ReadNodeValue("id", Id);
  Fid = std::move(Id);
}

void TqvrWSMessage::ReadParams() {
  TqvrJSON Params;
  // Empty params read as an empty document, so nothing is copied; absent members leave their
  // fields as they were.
  Params.Read(Fparams);
  const std::string_view M = Fmethod;
  using namespace qvr_method;
  if (M == Broadcast || M == Message) {
    CopyMember(Params, "message", FText);
    CopyMember(Params, "channel", FChannel);
  } else if (M == Publish || M == Event) {
    CopyMember(Params, "message", FText);
    CopyMember(Params, "channel", FChannel);
    CopyMember(Params, "qos", FQoS);
    CopyMember(Params, "queue", FQueue);
  } else if (M == Subscribe || M == Unsubscribe || M == UnsubscribeAll || M == Transaction || M == Commit ||
             M == Rollback) {
    CopyMember(Params, "channel", FChannel);
  } else {
    CopyMember(Params, "qos", FQoS);
    CopyMember(Params, "queue", FQueue);
  }
}

void TqvrWSMessage::WriteEnvelope() {
  using namespace qvr_method;
  WriteStringValue("jsonrpc", version());
  // The branches go by precedence: a non-zero error code, then a structured result with nodes,
  // then a plain result, and otherwise a request.
  if (Ferrorcode != 0) {
    TqvrObjectJSON* Error = WriteObjectNode("error", "");
    WriteIntegerValue("code", Ferrorcode, Error);
    WriteStringValue("message", Ferrormessage, Error);
    if (!Ferrordata.empty()) WriteStringValue("data", Ferrordata, Error);
  } else if (FJSONResult && FJSONResult->Count() > 0) {
    // The structured result becomes the content of "result" as it is: the same
    // text as reading it back from its own, without writing and reading it
    // twice. It is emptied by this write in any case.
    WriteObjectNode("result", "")->SetJSONObject(std::move(FJSONResult));
  } else if (!Fresult.empty()) {
    // Fresult's own text is written only for methods not named below; each named one writes a
    // result object built from other fields.
    const std::string_view M = Fmethod;
    if (M == Subscribe || M == Unsubscribe) {
      TqvrObjectJSON* Result = WriteObjectNode("result", "");
      WriteStringValue("method", Fmethod, Result);
      WriteStringValue("channel", FChannel, Result);
    } else if (M == UnsubscribeAll) {
      TqvrObjectJSON* Result = WriteObjectNode("result", "");
      WriteStringValue("method", Fmethod, Result);
      WriteStringValue("channel", "", Result);
    } else if (M == Broadcast || M == Message) {
      TqvrObjectJSON* Result = WriteObjectNode("result", "");
      // Broadcasts are answered as qvr@message.
      WriteStringValue("method", Message, Result);
      WriteStringValue("channel", FChannel, Result);
      WriteStringValue("message", FText, Result);
    } else if (M == Publish || M == Event) {
      TqvrObjectJSON* Result = WriteObjectNode("result", "");
      WriteStringValue("method", Fmethod, Result);
      WriteStringValue("channel", FChannel, Result);
      WriteStringValue("message", FText, Result);
      if (!FQoS.empty()) WriteStringValue("qos", FQoS, Result);
      if (!FQueue.empty()) WriteStringValue("queue", FQueue, Result);
    } else if (M == Session) {
      TqvrObjectJSON* Result = WriteObjectNode("result", "");
      WriteStringValue("method", Fmethod, Result);
      WriteStringValue("message", FText, Result);
    } else if (M == PubRec) {
      TqvrObjectJSON* Result = WriteObjectNode("result", "");
      WriteStringValue("method", Fmethod, Result);
    } else {
      WriteStringValue("result", Fresult);
    }
  } else {
    // A request or a notification.
    WriteStringValue("method", Fmethod);
    if (!Fparams.empty()) {
      WriteStringValue("params", Fparams);
    } else if (!FText.empty() || !FChannel.empty() || !FQoS.empty()) {
      TqvrObjectJSON* Params = WriteObjectNode("params", "");
      if (!FText.empty()) WriteStringValue("message", FText, Params);
      if (!FChannel.empty()) WriteStringValue("channel", FChannel, Params);
      if (!FQoS.empty()) WriteStringValue("qos", FQoS, Params);
      if (!FQueue.empty()) WriteStringValue("queue", FQueue, Params);
    }
  }
  // Also written at the root, so a publish or event result that has a qos carries it twice.
  if (!FQoS.empty()) WriteStringValue("qos", FQoS);
  if (!Fid.empty()) WriteStringValue("id", Fid);
}

std::string TqvrWSMessage::Write() {
  // A message already in the writing state (every message that was read is) keeps its fields here.
  DoEnterWrite(false);
  std::string Text;
  try {
    WriteEnvelope();
    Text = JSON().Text();
  } catch (...) {
    DoLeaveWrite();
    throw;
  }
  // Empties all fields and sets the writing state again, whether or not the write succeeded.
  DoLeaveWrite();
  return Text;
}
