#pragma once
// The JSON-RPC 2.0 envelope of the message protocol: reads one text into named
// fields and writes named fields back into one text.
//
// A message that was read keeps its fields, so a reply is built by changing a
// few of them and calling Write. Every Write ends by emptying the fields; a
// caller that writes several texts from one request restores what it needs
// before each. Reading into a message that is in the writing state (every
// message is, once used) does not empty it first: fields the new text does not
// supply keep their earlier values.
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "protocols/message/message_base.h"

// The protocol's method names.
namespace qvr_method {
inline constexpr std::string_view Subscribe = "qvr@subscribe";
inline constexpr std::string_view Unsubscribe = "qvr@unsubscribe";
inline constexpr std::string_view UnsubscribeAll = "qvr@unsubscribe_all";
inline constexpr std::string_view Publish = "qvr@publish";
inline constexpr std::string_view Event = "qvr@event";
inline constexpr std::string_view Broadcast = "qvr@broadcast";
inline constexpr std::string_view Message = "qvr@message";
inline constexpr std::string_view Session = "qvr@session";
inline constexpr std::string_view Acknowledgment = "qvr@acknowledgment";
inline constexpr std::string_view PubRec = "qvr@pubrec";
inline constexpr std::string_view PubRel = "qvr@pubrel";
inline constexpr std::string_view Transaction = "qvr@transaction";
inline constexpr std::string_view Commit = "qvr@commit";
inline constexpr std::string_view Rollback = "qvr@rollback";
inline constexpr std::string_view Protocol = "qvr@protocol";
}  // namespace qvr_method

// Raised (as TqvrWSException) for a text that is not a JSON-RPC 2.0 envelope.
inline constexpr std::string_view ErrorDecodingMessage = "Error decoding message.";
// The error reply for an unknown or refused method.
inline constexpr std::int32_t MethodNotFoundCode = -32601;
inline constexpr std::string_view MethodNotFoundMessage =
    "Method not found. The method does not exist / is not available.";

class TqvrWSMessage : public TqvrWSMessage_Base {
public:
  TqvrWSMessage();
  ~TqvrWSMessage() override;

  // Also empties every field below (but version) and JSONResult.
  void Clear(bool aForceClear = false) override;
  // Raises TqvrWSException "Error decoding message." when "jsonrpc" is not
  // "2.0", and platform::EConvertError when an "error" "code" is not an
  // integer; either way the reading state is left first, so the next text is
  // read afresh.
  void Read(std::string_view aMessage) override;
  std::string Write() override;
  // Copies "message", "channel", "qos" and "queue" out of params, by method.
  virtual void ReadParams();

  // JSON-RPC error code ("code" in "error"); 0 means no error.
  std::int32_t errorcode() const { return Ferrorcode; }
  void SetErrorcode(std::int32_t Value) { Ferrorcode = Value; }
  const std::string& errordata() const { return Ferrordata; }
  void SetErrordata(std::string Value) { Ferrordata = std::move(Value); }
  const std::string& errormessage() const { return Ferrormessage; }
  void SetErrormessage(std::string Value) { Ferrormessage = std::move(Value); }
  // The connection the message is meant for or came from; never written.
  const std::string& Guid() const { return FGuid; }
  void SetGuid(std::string Value) { FGuid = std::move(Value); }
  // Request identifier, held as text ("id":5 reads "5", "id":null reads "null").
  const std::string& id() const { return Fid; }
  void SetId(std::string Value) { Fid = std::move(Value); }
  // A structured result, written as "result" when it holds any node.
  TqvrJSON& JSONResult();
  const std::string& method() const { return Fmethod; }
  void SetMethod(std::string Value) { Fmethod = std::move(Value); }
  // The compact text of an object or list, or a plain text.
  const std::string& params() const { return Fparams; }
  void SetParams(std::string Value) { Fparams = std::move(Value); }
  const std::string& result() const { return Fresult; }
  void SetResult(std::string Value) { Fresult = std::move(Value); }
  // The payload: "message" in "params" or in "result".
  const std::string& Text() const { return FText; }
  void SetText(std::string Value) { FText = std::move(Value); }
  std::string_view version() const { return "2.0"; }
  // A delivery level name ("qosLevel0" ...) or empty.
  const std::string& QoS() const { return FQoS; }
  void SetQoS(std::string Value) { FQoS = std::move(Value); }
  // A retention level name ("queueLevel0" ...) or empty.
  const std::string& Queue() const { return FQueue; }
  void SetQueue(std::string Value) { FQueue = std::move(Value); }
  // The channel name, without any prefix.
  const std::string& Channel() const { return FChannel; }
  void SetChannel(std::string Value) { FChannel = std::move(Value); }

protected:
  // Reading steps after DoEnterRead, with the root holding the text: the
  // envelope check, then result, error, or method and params, then "qos" and
  // "id". Leaves the reading state to the caller.
  void ReadEnvelope();
  // Writes the members that follow "jsonrpc" (error, result, or method and
  // params), then "qos" and "id", into the root document.
  void WriteEnvelope();

private:
  std::int32_t Ferrorcode = 0;
  std::string Ferrordata;
  std::string Ferrormessage;
  std::string FGuid;
  std::string Fid;
  std::unique_ptr<TqvrJSON> FJSONResult;
  std::string Fmethod;
  std::string Fparams;
  std::string Fresult;
  std::string FText;
  std::string FQoS;
  std::string FQueue;
  std::string FChannel;
};
