/*
 * Checks the HTTP file helpers: a registry of named texts looked up by a comma-separated name
 * list, the file name taken from a request line, placeholder replacement, and the exact bytes of
 * the 200 and 404 answers. Fixture builds a small registry that most cases share, and the last
 * test compares the built-in registry with the embedded web files. Every text found by a lookup
 * comes back with CR LF appended, and the full answer adds one more CR LF after the body.
 */
#include "server/http_files.h"

#include <gtest/gtest.h>

#include <set>

#include "web/embedded_files.h"

namespace {

// Registers three texts and then a fourth whose name differs from the first only in letter case,
// so a lookup of that name shows which of the two entries answers.
TqvrHTTPFiles Fixture() {
  TqvrHTTPFiles Files;
  Files.Register("qvrWebSockets.js", "base();");
  Files.Register("dataset.qvr.jsonrpc.js", "dataset();");
  Files.Register("dataset.qvr.jsonrpc.html",
                 "<script src=\"http{%SSL%}://{%host%}:{%Port%}/qvrWebSockets.js\"></script>");
  Files.Register("QVRWEBSOCKETS.JS", "never reached: the first entry with a name wins");
  return Files;
}

TEST(HTTPFiles, NameListLookup) {
  struct TCase {
    const char* Name;
    std::string_view Names;
    std::string Expected;
  };
  // Pieces are split only at commas and matched whole, ignoring letter case. A leading blank or a
  // query string makes a piece unknown, and an unknown piece adds nothing: "qvrWebSockets.js,
  // dataset.qvr.jsonrpc.js" gives only "base();\r\n".
  const TCase Cases[] = {
      {"exact name", "qvrWebSockets.js", "base();\r\n"},
      {"letter case ignored", "QVRWEBSOCKETS.JS", "base();\r\n"},
      {"two names in order", "qvrWebSockets.js,dataset.qvr.jsonrpc.js", "base();\r\ndataset();\r\n"},
      {"reverse order", "dataset.qvr.jsonrpc.js,qvrWebSockets.js", "dataset();\r\nbase();\r\n"},
      {"unknown piece adds nothing", "nothing.js,qvrWebSockets.js", "base();\r\n"},
      {"blanks stay part of the name", "qvrWebSockets.js, dataset.qvr.jsonrpc.js", "base();\r\n"},
      {"query string stays part of the name", "qvrWebSockets.js?v=1", ""},
      {"unknown name", "missing.html", ""},
      {"empty", "", ""},
  };
  TqvrHTTPFiles Files = Fixture();
  for (const TCase& Case : Cases) {
    SCOPED_TRACE(Case.Name);
    EXPECT_EQ(Files.TextForNames(Case.Names), Case.Expected);
  }
}

TEST(HTTPFiles, FileNameIsLastPathSegmentOfTheRequestLine) {
  struct TCase {
    std::string_view Line;
    std::string Expected;
  };
  // The name is everything after the last slash of the path, with any query or commas kept. The
  // root path "/" yields an empty name.
  const TCase Cases[] = {
      {"GET /qvrWebSockets.js HTTP/1.1", "qvrWebSockets.js"},
      {"GET /a/b/dataset.qvr.jsonrpc.html HTTP/1.1", "dataset.qvr.jsonrpc.html"},
      {"GET /qvrWebSockets.js?x=1 HTTP/1.1", "qvrWebSockets.js?x=1"},
      {"GET /x/qvrWebSockets.js,qvr.jsonrpc.js HTTP/1.1", "qvrWebSockets.js,qvr.jsonrpc.js"},
      {"GET / HTTP/1.1", ""},
  };
  for (const TCase& Case : Cases) {
    SCOPED_TRACE(Case.Line);
    EXPECT_EQ(HTTPFileName(Case.Line), Case.Expected);
  }
}

TEST(HTTPFiles, PlaceholdersAreReplacedInAnyLetterCase) {
  // With SSL false, "{%ssl%}" becomes nothing. The host appears twice in two letter cases, and
  // both are filled in.
  EXPECT_EQ(SubstitutePlaceholders("ws{%ssl%}://{%HOST%}:{%port%}/ {%Host%}", "127.0.0.1", false, 5413, false),
            "ws://127.0.0.1:5413/ 127.0.0.1");
  // With both flags true, "{%SSL%}" becomes "s" and the host "::1" is written inside brackets.
  EXPECT_EQ(SubstitutePlaceholders("ws{%SSL%}://{%host%}:{%port%}", "::1", true, 80, true), "wss://[::1]:80");
  // Markers that lack the closing "%}" are left exactly as written.
  EXPECT_EQ(SubstitutePlaceholders("{%host {%port% {%", "h", false, 1, false), "{%host {%port% {%");
}

TEST(HTTPFiles, SuccessResponseHasTheExactHead) {
  // The head lines come in a fixed order, then a blank line, then the body with CR LF appended.
  EXPECT_EQ(HTTPOkResponse("text/javascript; charset=utf-8", "a();"),
            "HTTP/1.1 200 OK\r\n"
            "Cache-Control: no-cache\r\n"
            "Content-Type: text/javascript; charset=utf-8\r\n"
            "Server: qvrWebSockets 4.5.2\r\n"
            "\r\n"
            "a();\r\n");
}

TEST(HTTPFiles, AnswerIs404WhenNoNameMatches) {
  TqvrHTTPFiles Files = Fixture();
  // A name with no match gets a bare status line and a blank line, with no headers and no body.
  EXPECT_EQ(HTTPFileAnswer(Files, "missing.html", "text/html", "127.0.0.1", false, 5413, false),
            "HTTP/1.1 404 Not Found\r\n\r\n");
}

TEST(HTTPFiles, AnswerSubstitutesTheLocalAddress) {
  TqvrHTTPFiles Files = Fixture();
  EXPECT_EQ(HTTPFileAnswer(Files, "dataset.qvr.jsonrpc.html", "text/html", "127.0.0.1", false, 5413, false),
            "HTTP/1.1 200 OK\r\nCache-Control: no-cache\r\nContent-Type: text/html\r\n"
            "Server: qvrWebSockets 4.5.2\r\n\r\n"
            // the name list ends each text with CR LF; the answer adds its own final CR LF
            "<script src=\"http://127.0.0.1:5413/qvrWebSockets.js\"></script>\r\n\r\n");
}

TEST(HTTPFiles, BuiltInRegistryHoldsTheEmbeddedServedFilesInOrder) {
  const std::vector<std::string> Order = BuiltInFileNames();
  // BuiltInFileNames gives eight names in a fixed order. The built-in registry holds only those of
  // them that EmbeddedWebFiles also has, in that same order.
  ASSERT_EQ(Order.size(), 8u);
  EXPECT_EQ(Order[4], "qvr.jsonrpc.js");
  EXPECT_EQ(Order[7], "dataset.qvr.jsonrpc.html");

  std::set<std::string> Present;
  for (const TEmbeddedFile& File : EmbeddedWebFiles()) Present.insert(std::string(File.Name));
  std::vector<std::string> Expected;
  for (const std::string& Name : Order)
    if (Present.count(Name)) Expected.push_back(Name);

  std::vector<std::string> Actual;
  for (const auto& Entry : TqvrHTTPFiles::BuiltIn().Entries()) Actual.push_back(Entry.Name);
  EXPECT_EQ(Actual, Expected);
  // Each built-in entry must carry the embedded text byte for byte.
  for (const auto& Entry : TqvrHTTPFiles::BuiltIn().Entries())
    for (const TEmbeddedFile& File : EmbeddedWebFiles())
      if (File.Name == Entry.Name) {
        EXPECT_EQ(Entry.Text, File.Text);
      }
}

}  // namespace
