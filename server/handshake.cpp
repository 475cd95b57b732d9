/*
 * Parses the lines of an opening handshake request into header values and presence flags, and
 * rejects a bad GET, Upgrade or Connection line or a missing key. The Hixie-76 key bytes come from
 * a callback supplied by the caller. ResponseLines builds the response for the detected
 * specification, and ComposeReply joins those lines and appends the Hixie-76 MD5 digest when it
 * applies. Free helpers compute the accept value, negotiate a subprotocol, check the origin and
 * extract the request URL.
 */
#include "server/handshake.h"

#include <array>
#include <cctype>

#include "platform/crypto.h"
#include "platform/mask.h"
#include "server/ws_exception.h"

namespace {

constexpr const char* kErrGet = "Error Decoding Header: GET";
constexpr const char* kErrUpgrade = "Error Decoding Header: WebSocket";
constexpr const char* kErrConnection = "Error Decoding Header: Upgrade";
constexpr const char* kErrKey = "Error Decoding Header: WebSocket-Key";
constexpr const char* kErrHixieKey = "Error decoding sec-webSocket-key.";

// The char is cast to unsigned char first, because std::tolower is undefined for negative values
// other than EOF.
char Lower(char C) { return static_cast<char>(std::tolower(static_cast<unsigned char>(C))); }

bool StartsWithNoCase(std::string_view Text, std::string_view Prefix) {
  if (Text.size() < Prefix.size()) return false;
  for (std::size_t I = 0; I < Prefix.size(); ++I)
    if (Lower(Text[I]) != Lower(Prefix[I])) return false;
  return true;
}

bool EqualNoCase(std::string_view A, std::string_view B) { return A.size() == B.size() && StartsWithNoCase(A, B); }

bool EndsWithNoCase(std::string_view Text, std::string_view Suffix) {
  return Text.size() >= Suffix.size() && EqualNoCase(Text.substr(Text.size() - Suffix.size()), Suffix);
}

bool ContainsNoCase(std::string_view Text, std::string_view Part) {
  if (Part.size() > Text.size()) return false;
  // An empty Part matches at I = 0, so the result is true.
  for (std::size_t I = 0; I + Part.size() <= Text.size(); ++I)
    if (StartsWithNoCase(Text.substr(I), Part)) return true;
  return false;
}

std::string_view Trim(std::string_view Text) {
  while (!Text.empty() && (Text.front() == ' ' || Text.front() == '\t')) Text.remove_prefix(1);
  while (!Text.empty() && (Text.back() == ' ' || Text.back() == '\t')) Text.remove_suffix(1);
  return Text;
}

// Comma-separated parts with surrounding blanks removed; empty parts are skipped.
std::vector<std::string_view> SplitList(std::string_view Text) {
  std::vector<std::string_view> Parts;
  while (true) {
    // When there is no comma, substr(0, npos) takes the rest of the text. For example, " a, ,b "
    // gives "a" and "b".
    std::size_t Comma = Text.find(',');
    std::string_view Part = Trim(Text.substr(0, Comma));
    if (!Part.empty()) Parts.push_back(Part);
    if (Comma == std::string_view::npos) break;
    Text.remove_prefix(Comma + 1);
  }
  return Parts;
}

enum class THeader { Get, Upgrade, Connection, Host, Key, Origin, Protocols, Version, Extensions, Key1, Key2 };

struct TPrefix {
  std::string_view Prefix;
  THeader Header;
};

// The first prefix a line starts with (letter case ignored) decides; a header written
// without the blank after the colon matches none and is ignored.
constexpr std::array<TPrefix, 11> kPrefixes{{
    {"GET /", THeader::Get},
    {"Upgrade: ", THeader::Upgrade},
    {"Connection: ", THeader::Connection},
    {"Host: ", THeader::Host},
    {"Sec-WebSocket-Key: ", THeader::Key},
    {"Origin: ", THeader::Origin},
    {"Sec-WebSocket-Protocol: ", THeader::Protocols},
    {"Sec-WebSocket-Version: ", THeader::Version},
    {"Sec-WebSocket-Extensions: ", THeader::Extensions},
    {"Sec-WebSocket-Key1: ", THeader::Key1},
    {"Sec-WebSocket-Key2: ", THeader::Key2},
}};

}  // namespace

TqvrWSHandShakeServer::TqvrWSHandShakeServer(const std::vector<std::string>& RequestLines,
                                             const TKey3Reader& ReadKey3) {
  for (std::string_view Line : RequestLines) {
    // Only one trailing CR is removed.
    if (!Line.empty() && Line.back() == '\r') Line.remove_suffix(1);
    // The first matching prefix wins. Each key prefix ends in ": ", so a "Sec-WebSocket-Key1: "
    // line never matches the "Sec-WebSocket-Key: " entry.
    for (const TPrefix& P : kPrefixes) {
      if (!StartsWithNoCase(Line, P.Prefix)) continue;
      // Value is everything after the prefix and is not trimmed.
      std::string Value(Line.substr(P.Prefix.size()));
      switch (P.Header) {
        case THeader::Get: {
          FIsGET = true;
          // The target runs from the "/" up to the blank before "HTTP".
          std::size_t Http = Line.find(" HTTP", 4);
          FGet = std::string(Line.substr(4, Http == std::string_view::npos ? std::string_view::npos : Http - 4));
          if (Http != std::string_view::npos) {
            std::string_view Rest = Line.substr(Http + 1);
            // Only a version of exactly "HTTP/1.0" is rejected; any other version passes.
            if (Rest.substr(0, 5) == "HTTP/" && Rest.substr(5) == "1.0") throw TqvrWSException(kErrGet);
          }
          break;
        }
        case THeader::Upgrade:
          FIsUpgrade = true;
          // The whole line must end in "websocket", ignoring letter case, so "Upgrade: WebSocket"
          // passes.
          if (!EndsWithNoCase(Line, "websocket")) throw TqvrWSException(kErrUpgrade);
          break;
        case THeader::Connection:
          FIsConnection = true;
          // "Upgrade" may appear anywhere in the line, as in "Connection: keep-alive, Upgrade".
          if (!ContainsNoCase(Line, "Upgrade")) throw TqvrWSException(kErrConnection);
          break;
        case THeader::Host: FIsHost = true; FHost = std::move(Value); break;
        case THeader::Key: FIsKey = true; FKey = std::move(Value); break;
        case THeader::Origin: FIsOrigin = true; FOrigin = std::move(Value); break;
        case THeader::Protocols: FIsProtocols = true; FProtocols = std::move(Value); break;
        case THeader::Version: FIsVersion = true; FVersion = std::move(Value); break;
        case THeader::Extensions: FIsExtensions = true; FExtensions = std::move(Value); break;
        case THeader::Key1: FIsKey1 = true; FKey1 = std::move(Value); break;
        case THeader::Key2: FIsKey2 = true; FKey2 = std::move(Value); break;
      }
      break;
    }
  }
  // Hixie-76 section 5.2: the eight key bytes follow the request head.
  if (!FKey1.empty() && !FKey2.empty() && ReadKey3) FKey3 = ReadKey3();
  // At least one key header must have been seen, even with an empty value. This check runs after
  // the key bytes are read.
  if (!FIsKey && !FIsKey1 && !FIsKey2) throw TqvrWSException(kErrKey);
}

std::vector<std::string> TqvrWSHandShakeServer::ResponseLines(std::string_view Protocol,
                                                              const std::vector<std::string>& ExtensionLines) const {
  std::vector<std::string> Lines;
  if (Specification() == TwsSpecification::spHixie76) {
    Lines.emplace_back("HTTP/1.1 101 WebSocket Protocol Handshake");
    Lines.emplace_back("Upgrade: WebSocket");
    Lines.emplace_back("Connection: Upgrade");
    Lines.push_back("Sec-WebSocket-Origin: " + FOrigin);
    Lines.push_back("Sec-WebSocket-Location: ws://" + FHost + FGet);
    // When no protocol was negotiated, Hixie-76 echoes "*".
    Lines.push_back("Sec-WebSocket-Protocol: " + (Protocol.empty() ? std::string("*") : std::string(Protocol)));
    Lines.emplace_back(kServerProductLine);
    return Lines;
  }
  Lines.emplace_back("HTTP/1.1 101 Switching Protocols");
  Lines.emplace_back("Upgrade: websocket");
  Lines.emplace_back("Connection: Upgrade");
  if (!Protocol.empty()) Lines.push_back("Sec-WebSocket-Protocol: " + std::string(Protocol));
  Lines.push_back("Sec-WebSocket-Accept: " + AcceptValue(FKey));
  Lines.emplace_back(kServerProductLine);
  Lines.insert(Lines.end(), ExtensionLines.begin(), ExtensionLines.end());
  return Lines;
}

TqvrWSHandshakeReply TqvrWSHandShakeServer::ComposeReply(const std::vector<std::string>& Headers) const {
  TqvrWSHandshakeReply Reply;
  for (const std::string& Line : Headers) {
    Reply.Bytes += Line;
    Reply.Bytes += "\r\n";
  }
  // The empty line ends the head; for Hixie-76 the digest follows it.
  Reply.Bytes += "\r\n";
  if (Specification() == TwsSpecification::spHixie76) {
    // A key failure leaves Bytes as the head alone and records the message in Error instead of
    // throwing.
    try {
      Reply.Bytes += Hixie76Digest();
    } catch (const TqvrWSException& E) {
      Reply.Error = E.what();
    }
  }
  return Reply;
}

std::string TqvrWSHandShakeServer::Hixie76Digest() const {
  std::uint32_t Number1 = 0, Number2 = 0;
  if (!Hixie76KeyNumber(FKey1, Number1) || !Hixie76KeyNumber(FKey2, Number2)) throw TqvrWSException(kErrHixieKey);
  std::string Challenge;
  // Each number is written as four big-endian bytes, followed by FKey3, and the MD5 is taken over
  // the result.
  for (std::uint32_t N : {Number1, Number2})
    for (int Shift = 24; Shift >= 0; Shift -= 8) Challenge.push_back(static_cast<char>((N >> Shift) & 0xFF));
  Challenge += FKey3;
  return platform::Md5(Challenge);
}

std::string AcceptValue(std::string_view Key) {
  std::string Text(Key);
  // The key, as received, is joined with the GUID; the SHA-1 of that text is then base64-encoded.
  Text += kWebSocketGuid;
  return platform::Base64Encode(platform::Sha1(Text));
}

bool Hixie76KeyNumber(std::string_view Key, std::uint32_t& Number) {
  std::uint32_t Value = 0;  // wraps modulo 2^32 by design
  std::uint32_t Spaces = 0;
  for (char C : Key) {
    // Characters other than digits and spaces are ignored. For example, "1 2 3" gives 123 / 2 =
    // 61.
    if (C >= '0' && C <= '9') Value = Value * 10u + static_cast<std::uint32_t>(C - '0');
    else if (C == ' ') ++Spaces;
  }
  if (Spaces == 0) return false;
  Number = Value / Spaces;
  return true;
}

std::string NegotiateSubprotocol(std::string_view Offered, std::string_view ServerProtocols) {
  // An empty offer gives an empty result without an error.
  if (Offered.empty()) return {};
  std::vector<std::string_view> Names = SplitList(Offered);
  std::vector<std::string_view> Supported = SplitList(ServerProtocols);
  // The client's order comes first, and the first name the server supports is returned.
  for (std::string_view Name : Names)
    for (std::string_view Candidate : Supported)
      if (EqualNoCase(Name, Candidate)) return std::string(Name);
  std::string List;
  for (std::string_view Name : Names) {
    List += Name;
    List += "\r\n";
  }
  throw TqvrWSException("Error Protocol: " + List + " not supported.");
}

void CheckOrigin(std::string_view Origin, std::string_view OriginsAllowed) {
  // An empty origin or an empty allow list passes without a check.
  if (Origin.empty() || OriginsAllowed.empty()) return;
  for (std::string_view Mask : SplitList(OriginsAllowed))
    if (platform::MatchesMask(Origin, Mask)) return;
  throw TqvrWSException("Origin " + std::string(Origin) + " not allowed");
}

std::string RequestURL(std::string_view RequestLine) {
  // "GET " may appear anywhere in the line, and blanks around the target are trimmed.
  std::size_t Start = RequestLine.find("GET ");
  if (Start == std::string_view::npos) return {};
  Start += 4;
  std::size_t End = RequestLine.find(" HTTP", Start);
  return std::string(Trim(RequestLine.substr(Start, End == std::string_view::npos ? std::string_view::npos : End - Start)));
}
