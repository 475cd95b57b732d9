/*
 * Serves the web files built into the program. BuiltIn() builds a registry of named texts once,
 * from the embedded files, in BuiltInFileNames() order. HTTPFileName takes the file name out of a
 * request line. HTTPFileAnswer looks up the texts for those names, replaces the host, port and
 * scheme placeholders, and wraps the result in a 200 answer or a bare 404. Names and placeholders
 * are compared without regard to ASCII case, through LowerAscii and SameTextAscii.
 */
#include "server/http_files.h"

#include <cctype>
#include <string>

#include "web/embedded_files.h"

namespace {

// Only A to Z are lowered and every other byte passes unchanged, so the result never depends on
// the locale.
char LowerAscii(char C) { return (C >= 'A' && C <= 'Z') ? static_cast<char>(C - 'A' + 'a') : C; }

bool SameTextAscii(std::string_view A, std::string_view B) {
  if (A.size() != B.size()) return false;
  for (std::size_t I = 0; I < A.size(); ++I)
    if (LowerAscii(A[I]) != LowerAscii(B[I])) return false;
  return true;
}

// The subtraction is unsigned, so At must not exceed Text.size(); SubstitutePlaceholders only
// passes I < Text.size().
bool StartsWithAscii(std::string_view Text, std::size_t At, std::string_view Prefix) {
  return Text.size() - At >= Prefix.size() && SameTextAscii(Text.substr(At, Prefix.size()), Prefix);
}

}  // namespace

void TqvrHTTPFiles::Register(std::string Name, std::string Text) {
  FEntries.push_back({std::move(Name), std::move(Text)});
}

// Example: with both files registered, "a.js,b.js" gives "<a text>\r\n<b text>\r\n". A piece named
// twice adds its text twice, and an empty piece (",,") matches only an entry whose name is empty.
std::string TqvrHTTPFiles::TextForNames(std::string_view Names) const {
  std::string Result;
  std::size_t Start = 0;
  for (;;) {
    std::size_t Comma = Names.find(',', Start);
    std::string_view Piece = Names.substr(Start, Comma == std::string_view::npos ? std::string_view::npos : Comma - Start);
    for (const TEntry& Entry : FEntries)
      if (SameTextAscii(Entry.Name, Piece)) {
        Result += Entry.Text;
        Result += "\r\n";
        // Stopping at the first match makes an earlier entry hide any later one with the same
        // name.
        break;
      }
    // This test comes after the lookup, so the piece after the last comma is still looked up.
    if (Comma == std::string_view::npos) break;
    Start = Comma + 1;
  }
  return Result;
}

std::vector<std::string> BuiltInFileNames() {
  const std::string Base(BaseProtocolName);
  return {"qvrWebSockets.js",     "qvrWebSocketsFlash.js", "qvrWebSocketsEventSource.js",
          "qvrWebSockets.html",   Base + ".js",            Base + ".html",
          "dataset." + Base + ".js", "dataset." + Base + ".html"};
}

const TqvrHTTPFiles& TqvrHTTPFiles::BuiltIn() {
  // A static local is initialised once, even when several threads call BuiltIn() at the same time.
  static const TqvrHTTPFiles Files = [] {
    TqvrHTTPFiles Result;
    auto Embedded = EmbeddedWebFiles();
    // The outer loop runs over the names, so the registry follows BuiltInFileNames() order and not
    // the embedded table's order. The name match here is exact and case-sensitive, unlike
    // TextForNames.
    for (const std::string& Name : BuiltInFileNames())
      for (const TEmbeddedFile& File : Embedded)
        if (File.Name == Name) {
          Result.Register(Name, std::string(File.Text));
          break;
        }
    return Result;
  }();
  return Files;
}

std::string HTTPFileName(std::string_view RequestLine) {
  std::size_t Start = RequestLine.find("GET ");
  // With no "GET " the target starts at the beginning of the line.
  Start = Start == std::string_view::npos ? 0 : Start + 4;
  std::size_t End = RequestLine.find(" HTTP", Start);
  std::string_view Target = RequestLine.substr(Start, End == std::string_view::npos ? std::string_view::npos : End - Start);
  // Example: "GET /web/qvrWebSockets.js?x=1 HTTP/1.1" gives the target "/web/qvrWebSockets.js?x=1"
  // and the name "qvrWebSockets.js?x=1". A target with no slash is kept whole.
  std::size_t Slash = Target.rfind('/');
  if (Slash != std::string_view::npos) Target.remove_prefix(Slash + 1);
  return std::string(Target);
}

std::string SubstitutePlaceholders(std::string_view Text, std::string_view LocalIP, bool IPv6,
                                   int LocalPort, bool SSL) {
  std::string Host;
  if (IPv6) Host += '[';
  Host += LocalIP;
  if (IPv6) Host += ']';
  const std::string Port = std::to_string(LocalPort);
  const std::string Scheme = SSL ? "s" : "";
  std::string Result;
  Result.reserve(Text.size());
  std::size_t I = 0;
  while (I < Text.size()) {
    if (Text[I] == '{') {
      if (StartsWithAscii(Text, I, "{%host%}")) {
        Result += Host;
        // 8 is the length of "{%host%}" and of "{%port%}"; 7 is the length of "{%ssl%}".
        I += 8;
        continue;
      }
      if (StartsWithAscii(Text, I, "{%port%}")) {
        Result += Port;
        I += 8;
        continue;
      }
      if (StartsWithAscii(Text, I, "{%ssl%}")) {
        Result += Scheme;
        I += 7;
        continue;
      }
    }
    Result += Text[I++];
  }
  return Result;
}

std::string HTTPOkResponse(std::string_view ContentType, std::string_view Text) {
  std::string Result = "HTTP/1.1 200 OK\r\nCache-Control: no-cache\r\nContent-Type: ";
  Result += ContentType;
  Result += "\r\n";
  Result += ServerProductLine;
  Result += "\r\n\r\n";
  Result += Text;
  Result += "\r\n";
  return Result;
}

std::string HTTPStatusResponse(int Code, std::string_view Reason) {
  return "HTTP/1.1 " + std::to_string(Code) + " " + std::string(Reason) + "\r\n\r\n";
}

std::string HTTPFileAnswer(const TqvrHTTPFiles& Files, std::string_view Names,
                           std::string_view ContentType, std::string_view LocalIP, bool IPv6,
                           int LocalPort, bool SSL) {
  std::string Text = SubstitutePlaceholders(Files.TextForNames(Names), LocalIP, IPv6, LocalPort, SSL);
  // Each matched name adds at least CR LF, so a registered empty file still gets a 200. The text
  // is empty only when no name matched.
  if (Text.empty()) return HTTPStatusResponse(404, "Not Found");
  return HTTPOkResponse(ContentType, Text);
}
