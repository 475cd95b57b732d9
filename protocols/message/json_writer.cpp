// The compact writer: no whitespace, nodes in insertion order, names and
// values exactly as stored (nothing is escaped here).
#include "protocols/message/json.h"

class TqvrJSONWriter {
public:
  explicit TqvrJSONWriter(std::string& Out) : FOut(Out) {}

  // Members between braces, or bare values between brackets.
  void WriteDocument(const TqvrJSON& Document, bool AsList);

private:
  void WriteNode(const TqvrObjectJSON& Node, bool InList);

  std::string& FOut;
};

void TqvrJSONWriter::WriteDocument(const TqvrJSON& Document, bool AsList) {
  FOut += AsList ? '[' : '{';
  bool First = true;
  for (const auto& Node : Document.FData) {
    // An undefined node writes nothing at all, not even its separator.
    if (Node->FJSONType == TqvrJSONtype::qvrJSONUndefined) continue;
    if (!First && FOut.back() != ',') FOut += ',';
    First = false;
    WriteNode(*Node, AsList);
  }
  FOut += AsList ? ']' : '}';
}

void TqvrJSONWriter::WriteNode(const TqvrObjectJSON& Node, bool InList) {
  if (!InList) {
    FOut += '"';
    FOut += Node.FName;
    FOut += "\":";
  }
  const std::string& Value = Node.FValue;
  switch (Node.FJSONType) {
    case TqvrJSONtype::qvrJSONString:
      // A text that already begins with a quote, or raw JSON, goes out as is.
      if (Node.FQuoted && (Value.empty() || Value.front() != '"')) {
        FOut += '"';
        FOut += Value;
        FOut += '"';
      } else {
        FOut += Value;
      }
      break;
    case TqvrJSONtype::qvrJSONNumber:
      // A locale's decimal comma never reaches the wire.
      for (char C : Value) FOut += C == ',' ? '.' : C;
      break;
    case TqvrJSONtype::qvrJSONBoolean:
      FOut += Value;
      break;
    case TqvrJSONtype::qvrJSONNull:
      FOut += "null";
      break;
    case TqvrJSONtype::qvrJSONObject:
      if (Node.FJSONObject) {
        WriteDocument(*Node.FJSONObject, Node.FJSONObject->FIsArray);
      } else {
        FOut += "{}";
      }
      break;
    case TqvrJSONtype::qvrJSONList:
      if (Node.FJSONObject) {
        WriteDocument(*Node.FJSONObject, true);
      } else {
        FOut += "[]";
      }
      break;
    case TqvrJSONtype::qvrJSONUndefined:
      break;
  }
}

void TqvrJSON::WriteTo(std::string& Out) const { TqvrJSONWriter(Out).WriteDocument(*this, FIsArray); }

std::string TqvrJSON::Text() const {
  std::string Out;
  Out.reserve(64);
  WriteTo(Out);
  return Out;
}
