#pragma once
// The scripts and pages the server carries inside itself, and the two plain HTTP
// answers it gives for them.
#include <string>
#include <string_view>
#include <vector>

// The message protocol's identifier; the served files of each protocol are named after it.
inline constexpr std::string_view BaseProtocolName = "qvr.jsonrpc";

// The product line of every answer the server writes.
inline constexpr std::string_view ServerProductLine = "Server: qvrWebSockets 4.5.2";

// An ordered list of named texts. Names compare without regard to ASCII letter case;
// the first entry with a name wins.
class TqvrHTTPFiles {
public:
  struct TEntry {
    std::string Name;
    std::string Text;
  };

  void Register(std::string Name, std::string Text);
  const std::vector<TEntry>& Entries() const { return FEntries; }

  // Splits Names at "," (blanks stay part of the pieces) and joins the text of
  // every piece that names an entry, each followed by CR LF; empty when none does.
  std::string TextForNames(std::string_view Names) const;

  // The process-wide registry: the embedded web files, in the fixed order of
  // BuiltInFileNames(); files missing from the build are not registered. Filled on
  // first use, read-only afterwards, so it needs no lock.
  static const TqvrHTTPFiles& BuiltIn();

private:
  std::vector<TEntry> FEntries;
};

// The served file names, in registry order.
std::vector<std::string> BuiltInFileNames();

// The file name of a request line: the text between "GET " and " HTTP" after its
// last "/". A query string stays part of the name.
std::string HTTPFileName(std::string_view RequestLine);

// Replaces, ignoring letter case, every "{%host%}" with LocalIP (in brackets for
// IPv6), every "{%port%}" with LocalPort and every "{%ssl%}" with "s" under TLS.
std::string SubstitutePlaceholders(std::string_view Text, std::string_view LocalIP, bool IPv6,
                                   int LocalPort, bool SSL);

// "HTTP/1.1 200 OK" with no-cache, the content type and the product line, then the
// text and a final CR LF. No Content-Length: the close of the connection ends the body.
std::string HTTPOkResponse(std::string_view ContentType, std::string_view Text);

// A status line and an empty line, nothing else: "HTTP/1.1 404 Not Found\r\n\r\n".
std::string HTTPStatusResponse(int Code, std::string_view Reason);

// The whole answer for a named file: 200 with the substituted text of Names, or
// 404 when that text is empty.
std::string HTTPFileAnswer(const TqvrHTTPFiles& Files, std::string_view Names,
                           std::string_view ContentType, std::string_view LocalIP, bool IPv6,
                           int LocalPort, bool SSL);
