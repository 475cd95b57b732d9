/*
 * Holds the root JSON document and the reading and writing flags that gate Clear. DoEnterRead
 * parses a text into the root and DoLeaveRead empties it. DoEnterWrite and DoLeaveWrite bracket
 * the building of a reply, and DoLeaveWrite empties the whole message. The Read and Write helpers
 * reach either the root or a parent node's child document through TargetDocument.
 */
#include "protocols/message/message_base.h"

TqvrWSMessage_Base::TqvrWSMessage_Base() = default;

TqvrWSMessage_Base::~TqvrWSMessage_Base() {
  // FJSON is set only once JSON has been called.
  if (FJSON) ReleaseJSONDocument(FJSON);
}

void TqvrWSMessage_Base::EnterCS() { FCS.Enter(); }

void TqvrWSMessage_Base::LeaveCS() { FCS.Leave(); }

TqvrJSON& TqvrWSMessage_Base::JSON() {
  if (!FJSON) FJSON = AcquireJSONDocument();
  return *FJSON;
}

void TqvrWSMessage_Base::Clear(bool aForceClear) {
  if ((FIsReading || FIsWriting) && !aForceClear) return;
  // JSON obtains the document if there is none yet.
  JSON().Clear();
  // Set even by a plain Clear, so a later DoEnterWrite does not clear again.
  FIsWriting = true;
}

TqvrJSON* TqvrWSMessage_Base::TargetDocument(TqvrObjectJSON* aParent, bool Create) {
  if (!aParent) return &JSON();
  if (Create) return aParent->JSONObject();
  // For reads, a parent without a child document yields null instead of one being created.
  return aParent->FindJSONObject();
}

bool TqvrWSMessage_Base::ReadNodeValue(std::string_view aName, std::string& aValue, TqvrObjectJSON* aParent) {
  TqvrJSON* Document = TargetDocument(aParent, false);
  if (!Document) return false;
  TqvrObjectJSON* Node = Document->Node(aName);
  if (!Node) return false;
  aValue = Node->Value();
  return true;
}

std::string TqvrWSMessage_Base::ReadItemValue(std::size_t aIndex) {
  TqvrObjectJSON* Node = JSON().Item(aIndex);
  return Node ? Node->Value() : std::string();
}

TqvrObjectJSON* TqvrWSMessage_Base::WriteStringValue(std::string_view aName, std::string_view aValue,
                                                     TqvrObjectJSON* aParent) {
  return TargetDocument(aParent, true)->AddPair(aName, aValue);
}

TqvrObjectJSON* TqvrWSMessage_Base::WriteIntegerValue(std::string_view aName, std::int32_t aValue,
                                                      TqvrObjectJSON* aParent) {
  return TargetDocument(aParent, true)->AddPair(aName, aValue);
}

TqvrObjectJSON* TqvrWSMessage_Base::WriteInt64Value(std::string_view aName, std::int64_t aValue,
                                                    TqvrObjectJSON* aParent) {
  return TargetDocument(aParent, true)->AddPair(aName, aValue);
}

TqvrObjectJSON* TqvrWSMessage_Base::WriteDoubleValue(std::string_view aName, double aValue,
                                                     TqvrObjectJSON* aParent) {
  return TargetDocument(aParent, true)->AddPair(aName, aValue);
}

TqvrObjectJSON* TqvrWSMessage_Base::WriteBooleanValue(std::string_view aName, bool aValue,
                                                      TqvrObjectJSON* aParent) {
  return TargetDocument(aParent, true)->AddPair(aName, aValue);
}

TqvrObjectJSON* TqvrWSMessage_Base::WriteObjectNode(std::string_view aName, std::string_view aText) {
  // Reusing a root member of that name keeps "result" or "error" from appearing twice in one
  // write.
  if (TqvrObjectJSON* Existing = JSON().Node(aName)) {
    Existing->JSONObject()->Read(aText);
    return Existing;
  }
  return JSON().AddObject(aName, aText);
}

// The root holds the parsed text only until DoLeaveRead; a subclass reads its fields in between.
void TqvrWSMessage_Base::Read(std::string_view aMessage) {
  try {
    DoEnterRead(aMessage);
  } catch (...) {
    DoLeaveRead();
    throw;
  }
  DoLeaveRead();
}

std::string TqvrWSMessage_Base::Write() {
  DoEnterWrite(false);
  std::string Text;
  try {
    Text = JSON().Text();
  } catch (...) {
    DoLeaveWrite();
    throw;
  }
  DoLeaveWrite();
  return Text;
}

void TqvrWSMessage_Base::DoEnterRead(std::string_view aText) {
  // A nested call keeps the text already being read.
  if (FIsReading) return;
  // Does nothing while the message is in the writing state, which is how a reused message keeps
  // its fields.
  Clear(false);
  FIsReading = true;
  JSON().Read(aText);
}

void TqvrWSMessage_Base::DoLeaveRead() {
  FIsReading = false;
  JSON().Clear();
}

void TqvrWSMessage_Base::DoEnterWrite(bool aForceClear) {
  if (!FIsWriting || aForceClear) {
    Clear(aForceClear);
    // Set here as well because Clear returns early while reading unless forced.
    FIsWriting = true;
  }
}

void TqvrWSMessage_Base::DoLeaveWrite() {
  // The flag is cleared first because, while it is still set, Clear's guard would return without
  // emptying anything.
  FIsWriting = false;
  Clear(false);
}
