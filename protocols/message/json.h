#pragma once
// The lenient JSON document model that every protocol message goes through.
//
// Values stay the text that arrived: escape sequences are not decoded on reading
// and nothing is escaped on writing, so a message that is received and passed on
// goes out byte for byte as it came in. Keys keep the order in which they were
// added or read, and that is the order of writing. A document is used by one
// thread at a time.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

enum class TqvrJSONtype {
  qvrJSONUndefined,
  qvrJSONObject,
  qvrJSONList,
  qvrJSONString,
  qvrJSONNumber,
  qvrJSONBoolean,
  qvrJSONNull,
};

std::string_view ToString(TqvrJSONtype Value);

class TqvrJSON;

// One node: a key with a scalar value, or with a child document for an object
// or list. Owned by the document that holds it.
class TqvrObjectJSON {
public:
  TqvrObjectJSON();
  TqvrObjectJSON(std::string Name, TqvrJSONtype Type, std::string Value);
  ~TqvrObjectJSON();
  TqvrObjectJSON(const TqvrObjectJSON&) = delete;
  TqvrObjectJSON& operator=(const TqvrObjectJSON&) = delete;

  // The child document, created on first access. Creating it turns a node of
  // any kind but qvrJSONList into a qvrJSONObject node.
  TqvrJSON* JSONObject();
  // The child document if there is one; never creates it.
  TqvrJSON* FindJSONObject() { return FJSONObject.get(); }
  const TqvrJSON* FindJSONObject() const { return FJSONObject.get(); }
  void SetJSONObject(std::unique_ptr<TqvrJSON> Value);

  TqvrJSONtype JSONType() const { return FJSONType; }
  void SetJSONType(TqvrJSONtype Value) { FJSONType = Value; }

  // These four act on the child document, creating it if needed.
  TqvrObjectJSON* Node(std::string_view Name);
  void SetNode(std::string_view Name, std::unique_ptr<TqvrObjectJSON> Value);
  TqvrObjectJSON* Item(std::size_t Index);
  void SetItem(std::size_t Index, std::unique_ptr<TqvrObjectJSON> Value);

  // An object node yields its child's text, a list node its child written as a
  // list (the child is marked as a list first), any other node the stored text.
  std::string Value();
  void SetValue(std::string Value) { FValue = std::move(Value); }
  // The stored scalar text, whatever the kind.
  const std::string& RawValue() const { return FValue; }

  // Number of nodes in the child document; 0 when there is none.
  std::size_t Count() const;

  const std::string& Name() const { return FName; }
  void SetName(std::string Value) { FName = std::move(Value); }

  // Whether a string value is written inside double quotes. Cleared for a
  // string added with a text that begins with "{" or "[", which then goes out
  // as raw JSON.
  bool Quoted() const { return FQuoted; }
  void SetQuoted(bool Value) { FQuoted = Value; }

  // Drops the child document.
  void Clear();

private:
  friend class TqvrJSON;
  friend class TqvrJSONReader;
  friend class TqvrJSONWriter;

  std::string FName;
  TqvrJSONtype FJSONType = TqvrJSONtype::qvrJSONUndefined;
  std::string FValue;
  std::unique_ptr<TqvrJSON> FJSONObject;
  bool FQuoted = true;
};

// A document: an ordered list of nodes written as an object, or as a list when
// IsArray is set.
class TqvrJSON {
public:
  TqvrJSON();
  ~TqvrJSON();
  TqvrJSON(const TqvrJSON&) = delete;
  TqvrJSON& operator=(const TqvrJSON&) = delete;

  std::size_t Count() const { return FData.size(); }

  // First node whose name equals Name exactly (case-sensitive), or nullptr.
  TqvrObjectJSON* Node(std::string_view Name) const;
  // Replaces the first node of that name in place; appends when there is none.
  void SetNode(std::string_view Name, std::unique_ptr<TqvrObjectJSON> Value);
  // Node at a zero-based position, or nullptr at or past the end.
  TqvrObjectJSON* Item(std::size_t Index) const;
  // Replaces the node at a position; does nothing at or past the end.
  void SetItem(std::size_t Index, std::unique_ptr<TqvrObjectJSON> Value);

  bool IsArray() const { return FIsArray; }
  void SetIsArray(bool Value) { FIsArray = Value; }

  // When a node of that exact name exists only its value is replaced (its kind,
  // quoting and position stay); otherwise a node of the overload's kind is
  // appended. Each returns the node.
  TqvrObjectJSON* AddPair(std::string_view Name, std::string_view Value);
  TqvrObjectJSON* AddPair(std::string_view Name, const char* Value);
  TqvrObjectJSON* AddPair(std::string_view Name, std::int32_t Value);
  TqvrObjectJSON* AddPair(std::string_view Name, std::int64_t Value);
  TqvrObjectJSON* AddPair(std::string_view Name, double Value);
  TqvrObjectJSON* AddPair(std::string_view Name, bool Value);
  // A null pair.
  TqvrObjectJSON* AddPair(std::string_view Name);

  // An object or list node whose child document is read from Text.
  TqvrObjectJSON* AddObject(std::string_view Name, std::string_view Text);
  TqvrObjectJSON* AddArray(std::string_view Name, std::string_view Text);

  // Frees all nodes.
  void Clear();

  // Replaces the content with the parse of Text. Never raises and never reads
  // past the text: malformed input keeps the nodes that were complete before
  // the point of failure.
  void Read(std::string_view Text);

  // The document written out, compact, with no whitespace.
  std::string Text() const;
  // The same, appended to Out.
  void WriteTo(std::string& Out) const;

  // When set, names and string values added through AddPair are escaped.
  bool EscapeStrings() const { return FEscapeStrings; }
  void SetEscapeStrings(bool Value) { FEscapeStrings = Value; }

private:
  friend class TqvrObjectJSON;
  friend class TqvrJSONReader;
  friend class TqvrJSONWriter;

  TqvrObjectJSON* AddScalar(std::string_view Name, TqvrJSONtype Type, std::string Value);
  TqvrObjectJSON* AddChild(std::string_view Name, TqvrJSONtype Type, std::string_view Text);
  std::string StoredName(std::string_view Name) const;

  bool FIsArray = false;
  bool FEscapeStrings = false;
  std::vector<std::unique_ptr<TqvrObjectJSON>> FData;
};

// Escapes a UTF-8 text for a JSON string, per UTF-16 code unit: "\b" "\t" "\n"
// "\f" "\r" for those controls, "\uXXXX" (upper-case hex) for the other controls
// and for every unit from 128 up, a backslash before '"', '/' and '\'. A byte
// that is not part of valid UTF-8 becomes "\uFFFD".
std::string EscapeJSONString(std::string_view Text);

// The general number format with up to 15 significant digits ("1.5", "1E20",
// "1E-5"), always with "." as decimal mark. A value that is not finite, which
// JSON cannot carry, gives "null".
std::string FormatJSONDouble(double Value);

// Documents for message objects. Ownership is shared: a document lives as long
// as any reference to it, and releasing drops the reference that acquiring gave.
using TqvrJSONDocument = std::shared_ptr<TqvrJSON>;
TqvrJSONDocument AcquireJSONDocument();
void ReleaseJSONDocument(TqvrJSONDocument& Document);
