// Reading and writing of the lenient JSON model: every text goes in, the
// compact text that comes out is compared byte for byte.
#include "protocols/message/json.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace {

// One row of the read table: the name labels a failure through SCOPED_TRACE, Input goes to Read,
// and Expected is the compact text Text must return afterwards.
struct TReadCase {
  const char* Name;
  std::string Input;
  std::string Expected;  // the document written back
};

// Read never fails loudly. Bad input only shortens the result: nodes completed before the failing
// point are kept, so {"a":1,"b":tru} comes back as {"a":1}. A new row needs its Expected in the
// compact form, with no blanks and commas between every value.
const TReadCase ReadCases[] = {
    // Separators, whitespace and comments.
    {"no comma between pairs", R"({"a":1 "b":2})", R"({"a":1,"b":2})"},
    {"no comma between list values", "[1 2 3]", "[1,2,3]"},
    {"two commas fail after the first pair", R"({"a":1,,"b":2})", R"({"a":1})"},
    {"whitespace set", "\t\n\f\r {\"a\" \t: 1\r\n}", R"({"a":1})"},
    {"vertical tab is not whitespace", "{\v\"a\":1}", "{}"},
    {"comment line between pairs", "{\"a\":1,\n# note\n\"b\":2}", R"({"a":1,"b":2})"},
    {"comment running to the end", "{\"a\":1 # note", R"({"a":1})"},
    {"hash inside a string is text", R"({"a":"#x"})", R"({"a":"#x"})"},
    {"text after the object is ignored", R"({"a":1} tail {"b":2})", R"({"a":1})"},
    // Strings keep their escape sequences.
    {"escaped quote", R"({"a":"x\"y"})", R"({"a":"x\"y"})"},
    {"escaped backslash before closing brace", R"({"a":"x\\"})", R"({"a":"x\\"})"},
    {"escaped backslash before blank", R"({"a":"x\\" })", "{}"},
    {"escaped backslash before comma", R"({"a":"x\\","b":1})", R"({"a":"x\\","b":1})"},
    {"escaped backslash before bracket", R"(["x\\"])", R"(["x\\"])"},
    {"quote after escaped backslash inside the text", R"({"a":"x\\"y"})", R"({"a":"x\\"y"})"},
    {"unicode escape kept", R"({"a":"\u00e9\n"})", R"({"a":"\u00e9\n"})"},
    {"unicode escape cut by the end", R"({"a":"\u12"})", "{}"},
    {"unicode escape takes four characters blindly", R"({"a":"\u12"}"})", R"({"a":"\u12"}"})"},
    {"backslash as last character", R"({"a":"x\)", "{}"},
    {"unterminated string", R"({"a":"x)", "{}"},
    {"string beginning with a brace stays quoted", R"({"a":"{x}","b":"[1]"})",
     R"({"a":"{x}","b":"[1]"})"},
    {"raw bytes kept", "{\"a\":\"\x01\xff\xc3\"}", "{\"a\":\"\x01\xff\xc3\"}"},
    {"empty key and value", R"({"":""})", R"({"":""})"},
    // Literals.
    {"literals in any case", R"({"a":TRUE,"b":Null,"c":fAlSe})", R"({"a":true,"b":null,"c":false})"},
    {"short literal fails the whole object", R"({"a":tru})", "{}"},
    {"short literal keeps earlier pairs", R"({"a":1,"b":tru})", R"({"a":1})"},
    {"literal cut by the end", R"({"a":nul)", "{}"},
    {"unknown value", R"({"a":x})", "{}"},
    {"key without quotes", "{a:1}", "{}"},
    {"missing colon", R"({"a" 1})", "{}"},
    // Numbers keep their exact text.
    {"number text kept", R"({"n":+01.50e-3})", R"({"n":+01.50e-3})"},
    {"exponent forms", R"({"a":1e5,"b":2E+3,"c":-0.5})", R"({"a":1e5,"b":2E+3,"c":-0.5})"},
    {"point without digits", R"({"a":1.})", "{}"},
    {"sign without digits", R"({"a":-})", "{}"},
    {"exponent without digits", R"({"a":1e+})", "{}"},
    {"number followed by junk", R"({"a":1x})", R"({"a":1})"},
    // Top level.
    {"list document", "[1,2]", "[1,2]"},
    {"blank before list", " [1,2]", "{}"},
    {"blank before object", " {\"a\":1}", R"({"a":1})"},
    {"empty text", "", "{}"},
    {"scalar at top level", R"("abc")", "{}"},
    {"number at top level", "5", "{}"},
    {"empty object", "{}", "{}"},
    {"empty list", "[]", "[]"},
    // Nesting and failure.
    {"nested values", R"({"a":{"b":[1,"x",true,null,{"c":[]},[2,[3]]]}})",
     R"({"a":{"b":[1,"x",true,null,{"c":[]},[2,[3]]]}})"},
    {"list of mixed values", R"([1,"a",true,null,{"x":1},[2]])", R"([1,"a",true,null,{"x":1},[2]])"},
    {"failure inside a child keeps complete nodes", R"({"a":1,"b":{"c":2,"d":tru},"e":3})",
     R"({"a":1,"b":{"c":2}})"},
    {"truncated object keeps complete pairs", R"({"a":1,"b":"x)", R"({"a":1})"},
    {"truncated nested list", R"({"a":[1,2)", R"({"a":[1,2]})"},
    {"duplicate keys kept", R"({"k":1,"k":2})", R"({"k":1,"k":2})"},
    {"list under an empty key", R"({"":[1]})", R"({"":[1]})"},
};

// A fresh document per row keeps one case's content out of the next. The scoped trace names the
// failing row, since the whole loop shares one EXPECT line.
TEST(JsonRead, TableOfTexts) {
  for (const TReadCase& Case : ReadCases) {
    SCOPED_TRACE(Case.Name);
    TqvrJSON Document;
    Document.Read(Case.Input);
    EXPECT_EQ(Document.Text(), Case.Expected);
  }
}

// String values are the bytes between the quotes with their escapes left in. "x\"y" gives the four
// characters x, backslash, quote, y. A number keeps its sign and leading zero as written.
TEST(JsonRead, ValuesAreTheRawTextBetweenTheQuotes) {
  TqvrJSON Document;
  Document.Read(R"({"a":"x\"y","b":"x\\","c":+01.50e-3})");
  ASSERT_EQ(Document.Count(), 3u);
  // In C++ source, "x\\\"y" spells x, backslash, quote, y.
  EXPECT_EQ(Document.Node("a")->Value(), "x\\\"y");
  EXPECT_EQ(Document.Node("a")->Value().size(), 4u);
  EXPECT_EQ(Document.Node("b")->Value(), "x\\\\");
  EXPECT_EQ(Document.Node("c")->Value(), "+01.50e-3");
  EXPECT_EQ(Document.Node("c")->JSONType(), TqvrJSONtype::qvrJSONNumber);
}

// Literals read in any case come back lower-case. Object and list nodes report their compact child
// text as their Value.
TEST(JsonRead, KindsOfNodes) {
  TqvrJSON Document;
  Document.Read(R"({"s":"x","n":1,"t":TRUE,"f":False,"z":NULL,"o":{"a":1},"l":[1]})");
  struct TExpect {
    const char* Name;
    TqvrJSONtype Type;
    std::string Value;
  };
  const TExpect Expected[] = {
      {"s", TqvrJSONtype::qvrJSONString, "x"},      {"n", TqvrJSONtype::qvrJSONNumber, "1"},
      {"t", TqvrJSONtype::qvrJSONBoolean, "true"},  {"f", TqvrJSONtype::qvrJSONBoolean, "false"},
      {"z", TqvrJSONtype::qvrJSONNull, "null"},     {"o", TqvrJSONtype::qvrJSONObject, R"({"a":1})"},
      {"l", TqvrJSONtype::qvrJSONList, "[1]"},
  };
  ASSERT_EQ(Document.Count(), std::size(Expected));
  for (std::size_t I = 0; I < std::size(Expected); ++I) {
    SCOPED_TRACE(Expected[I].Name);
    TqvrObjectJSON* Node = Document.Item(I);
    ASSERT_NE(Node, nullptr);
    EXPECT_EQ(Node->Name(), Expected[I].Name);
    EXPECT_EQ(Node->JSONType(), Expected[I].Type);
    EXPECT_EQ(Node->Value(), Expected[I].Value);
  }
  // Out-of-range indexes and unknown names give nullptr rather than throwing.
  EXPECT_EQ(Document.Item(std::size(Expected)), nullptr);
  EXPECT_EQ(Document.Node("missing"), nullptr);
  EXPECT_EQ(Document.Node("S"), nullptr) << "names compare case-sensitively";
  // Count on a node counts its children, so a scalar node has none.
  EXPECT_EQ(Document.Node("o")->Count(), 1u);
  EXPECT_EQ(Document.Node("s")->Count(), 0u);
}

// In a list document the nodes have empty names. IsArray is what makes Text write brackets.
TEST(JsonRead, ListDocumentHoldsUnnamedNodes) {
  TqvrJSON Document;
  Document.Read(R"([1,"a",[2]])");
  EXPECT_TRUE(Document.IsArray());
  ASSERT_EQ(Document.Count(), 3u);
  EXPECT_EQ(Document.Item(0)->Name(), "");
  EXPECT_EQ(Document.Item(1)->Value(), "a");
  EXPECT_EQ(Document.Item(2)->JSONType(), TqvrJSONtype::qvrJSONList);
  EXPECT_EQ(Document.Item(2)->Value(), "[2]");
}

// Both pairs stay in the document; lookup by name stops at the first match.
TEST(JsonRead, DuplicateKeyLookupFindsTheFirst) {
  TqvrJSON Document;
  Document.Read(R"({"k":1,"k":2})");
  ASSERT_EQ(Document.Count(), 2u);
  EXPECT_EQ(Document.Node("k")->Value(), "1");
}

// Each Read drops the earlier nodes and the list flag. Text that is neither object nor list leaves
// the document empty.
TEST(JsonRead, ReadReplacesEarlierContent) {
  TqvrJSON Document;
  Document.Read("[1]");
  Document.Read(R"({"a":1})");
  EXPECT_FALSE(Document.IsArray());
  EXPECT_EQ(Document.Text(), R"({"a":1})");
  Document.Read("garbage");
  EXPECT_EQ(Document.Count(), 0u);
}

// 100000 opening units must not exhaust the stack. The written text is shorter than the input,
// which shows the reader stopped at some depth. It must still read back to the same text.
TEST(JsonRead, DeepNestingFailsInsteadOfExhaustingTheStack) {
  for (const std::string Unit : {"[", "{\"a\":"}) {
    SCOPED_TRACE(Unit);
    std::string Text;
    for (int I = 0; I < 100000; ++I) Text += Unit;
    TqvrJSON Document;
    Document.Read(Text);
    const std::string Written = Document.Text();
    EXPECT_LT(Written.size(), 100000u);
    TqvrJSON Again;
    Again.Read(Written);
    EXPECT_EQ(Again.Text(), Written);
  }
}

// ---------------------------------------------------------------- building

TEST(JsonWrite, DocumentBuiltInOrder) {
  // The overload chooses the kind. A std::string-like text is quoted, an int is written bare, and
  // a bool becomes a literal. Text that starts with a brace is written as raw JSON, and AddObject
  // reads its text into a child.
  TqvrJSON Document;
  Document.AddPair("jsonrpc", "2.0");
  Document.AddPair("code", -32601);
  Document.AddPair("ok", true);
  Document.AddPair("params", R"({"a":1})");
  Document.AddObject("result", R"({"x":[1,2]})");
  EXPECT_EQ(Document.Text(),
            R"({"jsonrpc":"2.0","code":-32601,"ok":true,"params":{"a":1},"result":{"x":[1,2]}})");
}

// An empty document writes {} or [] by its list flag. AddObject and AddArray with empty text give
// empty containers, not nulls.
TEST(JsonWrite, EmptyDocuments) {
  TqvrJSON Document;
  EXPECT_EQ(Document.Text(), "{}");
  Document.SetIsArray(true);
  EXPECT_EQ(Document.Text(), "[]");
  TqvrJSON Parent;
  Parent.AddObject("o", "");
  Parent.AddArray("l", "");
  EXPECT_EQ(Parent.Text(), R"({"o":{},"l":[]})");
}

// A 64-bit integer keeps all its digits: 1<<40 is written 1099511627776. AddPair with only a name
// makes a null. A string literal goes to the string overload, not the bool one.
TEST(JsonWrite, AddPairOfEachKind) {
  TqvrJSON Document;
  EXPECT_EQ(Document.AddPair("s", std::string("x"))->JSONType(), TqvrJSONtype::qvrJSONString);
  EXPECT_EQ(Document.AddPair("i", std::int32_t{-7})->JSONType(), TqvrJSONtype::qvrJSONNumber);
  EXPECT_EQ(Document.AddPair("l", std::int64_t{1} << 40)->JSONType(), TqvrJSONtype::qvrJSONNumber);
  EXPECT_EQ(Document.AddPair("d", 1.5)->JSONType(), TqvrJSONtype::qvrJSONNumber);
  EXPECT_EQ(Document.AddPair("b", false)->JSONType(), TqvrJSONtype::qvrJSONBoolean);
  EXPECT_EQ(Document.AddPair("z")->JSONType(), TqvrJSONtype::qvrJSONNull);
  EXPECT_EQ(Document.AddPair("c", "literal")->JSONType(), TqvrJSONtype::qvrJSONString);
  EXPECT_EQ(Document.Text(),
            R"({"s":"x","i":-7,"l":1099511627776,"d":1.5,"b":false,"z":null,"c":"literal"})");
}

// Adding an existing name reuses the node and its position and keeps its type. "k" stays a string,
// so the number 5 is written "5".
TEST(JsonWrite, AddPairReplacesInPlace) {
  TqvrJSON Document;
  Document.AddPair("k", "x");
  Document.AddPair("other", 1);
  TqvrObjectJSON* Node = Document.AddPair("k", 5);
  EXPECT_EQ(Node, Document.Item(0));
  EXPECT_EQ(Node->JSONType(), TqvrJSONtype::qvrJSONString);
  EXPECT_EQ(Document.Text(), R"({"k":"5","other":1})");
  // An object node keeps its child document.
  Document.AddObject("o", R"({"a":1})");
  // Once "o" is an object, neither a second AddObject nor a text AddPair changes its first child
  // document.
  Document.AddObject("o", R"({"b":2})");
  Document.AddPair("o", "text");
  EXPECT_EQ(Document.Text(), R"({"k":"5","other":1,"o":{"a":1}})");
}

// Text starting with a bracket is written unquoted. Text already in quotes gets no second pair. An
// empty text is written "".
TEST(JsonWrite, RawAndPreQuotedStrings) {
  TqvrJSON Document;
  Document.AddPair("m", "[1]");
  Document.AddPair("q", "\"already\"");
  Document.AddPair("e", "");
  EXPECT_EQ(Document.Text(), R"({"m":[1],"q":"already","e":""})");
}

// A comma in a number node's value is written as a point, so "1,5" comes out 1.5.
TEST(JsonWrite, NumberTextNeverCarriesADecimalComma) {
  TqvrJSON Document;
  Document.AddPair("n", 0)->SetValue("1,5");
  EXPECT_EQ(Document.Text(), R"({"n":1.5})");
}

// In a list document, names are dropped and each node is written bare, in the order added.
TEST(JsonWrite, ListDocumentWritesBareValues) {
  TqvrJSON Document;
  Document.SetIsArray(true);
  Document.AddPair("ignored", 1);
  Document.AddPair("x", "a");
  Document.AddArray("y", "[2]");
  Document.AddPair("z");
  EXPECT_EQ(Document.Text(), R"([1,"a",[2],null])");
}

// Undefined nodes are skipped together with their separator, so no stray commas appear.
TEST(JsonWrite, UndefinedNodeWritesNothing) {
  TqvrJSON Document;
  Document.AddPair("a", 1);
  Document.AddPair("u", 2)->SetJSONType(TqvrJSONtype::qvrJSONUndefined);
  Document.AddPair("b", 3);
  Document.AddPair("v", 4)->SetJSONType(TqvrJSONtype::qvrJSONUndefined);
  EXPECT_EQ(Document.Text(), R"({"a":1,"b":3})");
}

// Asking a scalar node for its child document creates one and turns the node into an object. Clear
// empties the child but leaves the node an object, which then writes {}.
TEST(JsonWrite, NodeChildCreatedOnFirstUse) {
  TqvrJSON Document;
  TqvrObjectJSON* Node = Document.AddPair("p", "x");
  Node->JSONObject()->AddPair("a", 1);
  EXPECT_EQ(Node->JSONType(), TqvrJSONtype::qvrJSONObject);
  EXPECT_EQ(Document.Text(), R"({"p":{"a":1}})");
  Node->Clear();
  EXPECT_EQ(Node->Count(), 0u);
  EXPECT_EQ(Document.Text(), R"({"p":{}})");

  // For a list node, reading Value builds the text from the child and marks the child as a list.
  TqvrObjectJSON* List = Document.AddArray("l", "");
  List->JSONObject()->AddPair("", 1);
  EXPECT_EQ(List->JSONType(), TqvrJSONtype::qvrJSONList);
  EXPECT_EQ(List->Value(), "[1]");
  EXPECT_TRUE(List->JSONObject()->IsArray()) << "reading a list's value marks its child as a list";
}

// SetNode replaces by name and SetItem by position. Index 5 is past the two nodes and is ignored
// rather than appended.
TEST(JsonWrite, SetNodeAndSetItem) {
  TqvrJSON Document;
  Document.Read(R"({"a":1,"b":2})");
  Document.SetNode("a", std::make_unique<TqvrObjectJSON>("a", TqvrJSONtype::qvrJSONString, "x"));
  Document.SetItem(1, std::make_unique<TqvrObjectJSON>("c", TqvrJSONtype::qvrJSONBoolean, "true"));
  Document.SetItem(5, std::make_unique<TqvrObjectJSON>("d", TqvrJSONtype::qvrJSONNumber, "4"));
  EXPECT_EQ(Document.Text(), R"({"a":"x","c":true})");
}

// Up to 15 significant digits are written: 1/3 gives fifteen 3s and 123456789012345678 rounds to
// 1.23456789012346E17. A trailing .0 is dropped. Very large or small magnitudes use E with no plus
// sign or padding: 1e-5 is written 1E-5, while 0.0001 stays fixed.
TEST(JsonWrite, Doubles) {
  const std::pair<double, const char*> Cases[] = {
      {1.5, "1.5"},         {0.1, "0.1"},     {-2.0, "-2"},
      {1e20, "1E20"},       {1e-5, "1E-5"},   {123456789012345678.0, "1.23456789012346E17"},
      {0.0001, "0.0001"},   {1.0 / 3, "0.333333333333333"},
  };
  for (const auto& [Value, Text] : Cases) EXPECT_EQ(FormatJSONDouble(Value), Text) << Value;
  // JSON has no NaN or infinity, so both are written null.
  EXPECT_EQ(FormatJSONDouble(std::numeric_limits<double>::quiet_NaN()), "null");
  EXPECT_EQ(FormatJSONDouble(std::numeric_limits<double>::infinity()), "null");
}

// ---------------------------------------------------------------- escaping

TEST(JsonEscape, PerCodeUnit) {
  const std::pair<std::string, std::string> Cases[] = {
      {"\b\t\n\f\r", R"(\b\t\n\f\r)"},
      {std::string("\x00\x01\x07\x0b\x0e\x1f", 6), R"(\u0000\u0001\u0007\u000B\u000E\u001F)"},
      {"\"/\\", R"(\"\/\\)"},
      {" az~\x7f", " az~\x7f"},
      {"\xc3\xa9", R"(\u00E9)"},
      {"\xe2\x82\xac", R"(\u20AC)"},
      {"\xf0\x9f\x98\x80", R"(\uD83D\uDE00)"},
      {"\xff", R"(\uFFFD)"},
      {"\xc3", R"(\uFFFD)"},
      {"\xed\xa0\x80", R"(\uFFFD\uFFFD\uFFFD)"},
  };
  for (const auto& [Input, Expected] : Cases) EXPECT_EQ(EscapeJSONString(Input), Expected);
}

// With escaping on, names and string texts added afterwards are escaped, and numbers are
// untouched.
TEST(JsonEscape, EscapeStringsAppliesToAddedNamesAndTexts) {
  TqvrJSON Document;
  Document.SetEscapeStrings(true);
  Document.AddPair("na\"me", "a\"b\xc3\xa9");
  Document.AddPair("n", 1);
  // The raw-JSON decision is taken on the text before escaping.
  Document.AddPair("r", R"({"x":1})");
  // The object text is kept unquoted because it starts with a brace, yet its inner quotes are
  // escaped.
  EXPECT_EQ(Document.Text(), R"({"na\"me":"a\"b\u00E9","n":1,"r":{\"x\":1}})");
  // Lookup for replacement uses the name as given.
  Document.AddPair("n", 2);
  // Replacement found "n" by the name as passed, and the number 2 is written bare.
  EXPECT_EQ(Document.Node("n")->Value(), "2");
}

// ---------------------------------------------------------------- lifetime

TEST(JsonDocumentFactory, ReleaseFreesWhatAcquireMade) {
  // The factory hands out a shared pointer.
  TqvrJSONDocument Document = AcquireJSONDocument();
  ASSERT_NE(Document, nullptr);
  std::weak_ptr<TqvrJSON> Watch = Document;
  Document->AddPair("a", 1);
  // Release clears the caller's pointer. The expired weak pointer shows the document was freed and
  // not kept by another owner.
  ReleaseJSONDocument(Document);
  EXPECT_EQ(Document, nullptr);
  EXPECT_TRUE(Watch.expired());
}

}  // namespace
