#pragma once
// The base of every message object: a root JSON document, typed access to its
// members, and the reading and writing flags that let one object be read and
// then reused to build the reply.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "protocols/message/json.h"
#include "server/sync/critical_section.h"

class TqvrWSMessage_Base {
public:
  TqvrWSMessage_Base();
  virtual ~TqvrWSMessage_Base();
  TqvrWSMessage_Base(const TqvrWSMessage_Base&) = delete;
  TqvrWSMessage_Base& operator=(const TqvrWSMessage_Base&) = delete;

  // For callers that share one message object between threads; the message
  // protocol itself never takes it.
  virtual void EnterCS();
  virtual void LeaveCS();
  void lock() { EnterCS(); }
  void unlock() { LeaveCS(); }

  // Empties the message, unless reading or writing is under way and aForceClear
  // is not set. Leaves the object in the writing state.
  virtual void Clear(bool aForceClear = false);

  // The member aName of aParent's child document, or of the root document when
  // aParent is null: an object's compact text, a list's text, or the stored text
  // of a scalar exactly as it arrived. Returns false, leaving aValue untouched,
  // when there is no such member.
  virtual bool ReadNodeValue(std::string_view aName, std::string& aValue, TqvrObjectJSON* aParent = nullptr);
  // The value of the root node at a position; empty past the end.
  virtual std::string ReadItemValue(std::size_t aIndex);

  // AddPair of the matching kind on aParent's child document, or on the root.
  virtual TqvrObjectJSON* WriteStringValue(std::string_view aName, std::string_view aValue,
                                           TqvrObjectJSON* aParent = nullptr);
  virtual TqvrObjectJSON* WriteIntegerValue(std::string_view aName, std::int32_t aValue,
                                            TqvrObjectJSON* aParent = nullptr);
  virtual TqvrObjectJSON* WriteInt64Value(std::string_view aName, std::int64_t aValue,
                                          TqvrObjectJSON* aParent = nullptr);
  virtual TqvrObjectJSON* WriteDoubleValue(std::string_view aName, double aValue,
                                           TqvrObjectJSON* aParent = nullptr);
  virtual TqvrObjectJSON* WriteBooleanValue(std::string_view aName, bool aValue,
                                            TqvrObjectJSON* aParent = nullptr);

  // Reads one text into the message.
  virtual void Read(std::string_view aMessage);
  // Writes the message out; every write empties the message afterwards.
  virtual std::string Write();

  // Starts reading aText into the root document, unless a reading is already
  // under way (the root then holds the text being read).
  void DoEnterRead(std::string_view aText);
  // Ends reading: the root is emptied, the fields keep what was read.
  void DoLeaveRead();
  // Starts writing; empties the message first unless it is already in the
  // writing state (a message that was read is, so its fields survive for the
  // reply) or aForceClear is set.
  void DoEnterWrite(bool aForceClear);
  // Ends writing and empties the message.
  void DoLeaveWrite();
  // A root object member to write into: an existing member of that name
  // re-reads aText as its content, otherwise an object member read from aText
  // is added.
  TqvrObjectJSON* WriteObjectNode(std::string_view aName, std::string_view aText);

  // The root document, obtained on first use.
  TqvrJSON& JSON();

  bool IsReading() const { return FIsReading; }
  bool IsWriting() const { return FIsWriting; }

  // Carried for subclasses; the message protocol does not read them.
  std::uint32_t ThreadId() const { return FThreadId; }
  void SetThreadId(std::uint32_t Value) { FThreadId = Value; }
  const std::string& ConnectionId() const { return FConnectionId; }
  void SetConnectionId(std::string Value) { FConnectionId = std::move(Value); }
  bool EncodeBase64() const { return FEncodeBase64; }
  void SetEncodeBase64(bool Value) { FEncodeBase64 = Value; }

protected:
  // The document to look names up in or add pairs to; null when aParent has
  // no child document and Create is false.
  TqvrJSON* TargetDocument(TqvrObjectJSON* aParent, bool Create);

  bool FIsReading = false;
  bool FIsWriting = false;

private:
  TqvrCriticalSection FCS;
  TqvrJSONDocument FJSON;
  std::uint32_t FThreadId = 0;
  std::string FConnectionId;
  bool FEncodeBase64 = true;
};
