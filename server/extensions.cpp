/*
 * Negotiates permessage-deflate or deflate-frame from the offered Sec-WebSocket-Extensions text,
 * and runs the active one on payloads. Outgoing payloads are compressed in one call each, using
 * the last 32 KiB of earlier plain text as the dictionary when context takeover is on. Incoming
 * payloads are decompressed through a TqvrRawInflater that stays open across the pieces of one
 * message and is primed the same way from earlier decompressed output. The stream tail bytes are
 * removed when writing and fed back when reading. TqvrWSExtensions routes every call to whichever
 * extension is active, and at most one is.
 */
#include "server/extensions.h"

#include <cctype>
#include <charconv>

#include "server/close_codes.h"
#include "server/ws_exception.h"

namespace {

constexpr std::size_t kHistorySize = 32768;
// Ends of a deflate stream as zlib writes them after a sync flush and a finish: the
// empty stored block (RFC 7692 section 7.2.1) and the final empty fixed block.
constexpr std::string_view kSyncTail("\x00\x00\xff\xff", 4);
constexpr std::string_view kFinalTail("\x00\x00\xff\xff\x03\x00", 6);

std::string_view Trim(std::string_view Text) {
  while (!Text.empty() && std::isspace(static_cast<unsigned char>(Text.front()))) Text.remove_prefix(1);
  while (!Text.empty() && std::isspace(static_cast<unsigned char>(Text.back()))) Text.remove_suffix(1);
  return Text;
}

// Case-insensitive substring test; an empty Part always matches.
bool ContainsNoCase(std::string_view Text, std::string_view Part) {
  for (std::size_t I = 0; I + Part.size() <= Text.size(); ++I) {
    bool Match = true;
    for (std::size_t J = 0; J < Part.size() && Match; ++J)
      Match = std::tolower(static_cast<unsigned char>(Text[I + J])) == std::tolower(static_cast<unsigned char>(Part[J]));
    if (Match) return true;
  }
  return false;
}

void AppendHistory(std::string& History, std::string_view Plain) {
  // Example: with 65000 bytes held, appending 1000 gives 66000, which is above 65536, so the first
  // 33232 bytes go and 32768 remain.
  History.append(Plain);
  // Trimmed lazily so that a stream of small messages does not move 32 KiB each time.
  if (History.size() > 2 * kHistorySize) History.erase(0, History.size() - kHistorySize);
}

std::string_view LastOf(const std::string& History) {
  std::string_view View(History);
  // Only the last 32768 bytes serve as a dictionary, the most a 15-bit window can reach.
  return View.size() > kHistorySize ? View.substr(View.size() - kHistorySize) : View;
}

int ParseWindowBits(std::string_view Value) {
  int N = 0;
  auto [Ptr, Ec] = std::from_chars(Value.data(), Value.data() + Value.size(), N);
  // Anything but a whole number is refused: "10x" or a quoted "\"10\"" throws, while "12" gives
  // 12. The setters check the range.
  if (Value.empty() || Ec != std::errc() || Ptr != Value.data() + Value.size())
    throw TqvrWSException("Invalid Value for WindowBits " + std::string(Value));
  return N;
}

}  // namespace

// ---- TqvrWSExtension_Base

void TqvrWSExtension_Base::Assign(const TqvrWSExtension_Base& Source) {
  // Only Mode and Enabled are copied; the active state, header and histories stay as they are.
  Mode = Source.Mode;
  Enabled = Source.Enabled;
}

// Returns the answer built by the last DecodeExtension.
std::string TqvrWSExtension_Base::GetHeaderExtension() const { return "Sec-WebSocket-Extensions: " + FHeader; }

bool TqvrWSExtension_Base::DecodeExtension(std::string_view) { return false; }

// RSV1 of the frame's first byte marks a compressed message.
void TqvrWSExtension_Base::DecodeHeader(std::uint8_t aByte) { FMessageCompressed = (aByte & 0x40) != 0; }

void TqvrWSExtension_Base::EncodeHeader(std::uint8_t& aByte) { aByte |= 0x40; }

void TqvrWSExtension_Base::CheckWindowBits(int Value) {
  if (Value < 8 || Value > 15) throw TqvrWSException("Invalid Value for WindowBits " + std::to_string(Value));
}

bool TqvrWSExtension_Base::InflateFrame(std::string& Payload, bool Final) {
  std::string Out;
  // Without context takeover, each message is compressed with no dictionary.
  std::string_view Dictionary = CompressTakeOver() ? LastOf(FCompressHistory) : std::string_view();
  if (RawDeflate(Payload, CompressLevel(), CompressWindowBits(), CompressMemLevel(), Dictionary, Out) != 0)
    return false;
  // The plain text joins the history even without takeover; the history is read only while
  // takeover is on.
  AppendHistory(FCompressHistory, Payload);
  // Out ends with the sync tail and the final empty block; the peer adds the sync
  // tail back (RFC 7692 section 7.2.2). A piece that does not end the message keeps
  // the sync tail, so the next piece starts byte-aligned.
  if (Final || FlushPerFrame()) {
    // Example: a final 10-byte Out keeps 4 bytes, while a non-final one keeps 8, still ending with
    // the sync tail. A final Out shorter than 7 bytes is left whole.
    if (Out.size() >= 7) Out.resize(Out.size() - kFinalTail.size());
  } else if (Out.size() >= 2) {
    Out.resize(Out.size() - 2);
  }
  Payload = std::move(Out);
  return true;
}

TqvrRawInflater::TResult TqvrWSExtension_Base::ReadPiece(std::string_view In, bool Final, std::string& Out,
                                                         std::size_t MaxOut) {
  using R = TqvrRawInflater::TResult;
  // The stream opens on the first piece of a message and stays open until the final piece.
  if (!FInflater.Open() &&
      !FInflater.Begin(DecompressWindowBits(), DecompressTakeOver() ? LastOf(FDecompressHistory) : std::string_view()))
    return R::irError;
  std::size_t Start = Out.size();
  R Result = FInflater.Feed(In, Out, MaxOut);
  if (Result == R::irOk) {
    // The final piece gets the sync tail and the empty final block, so zlib sees the stream end.
    // With FlushPerFrame, every other piece gets only the sync tail.
    if (Final) Result = FInflater.Feed(kFinalTail, Out, MaxOut);
    else if (FlushPerFrame()) Result = FInflater.Feed(kSyncTail, Out, MaxOut);
  }
  if (Result != R::irOk) {
    // On any failure the stream is closed, so the next message starts a fresh one.
    FInflater.End();
    return Result;
  }
  // Only the bytes this piece produced join the history.
  AppendHistory(FDecompressHistory, std::string_view(Out).substr(Start));
  if (Final) FInflater.End();
  return R::irOk;
}

bool TqvrWSExtension_Base::DeflateFrame(std::string& Payload, std::size_t MaxOut, bool& TooBig) {
  FInflater.End();  // a whole message always starts a stream of its own
  std::string Out;
  TqvrRawInflater::TResult Result = ReadPiece(Payload, true, Out, MaxOut);
  TooBig = Result == TqvrRawInflater::TResult::irTooBig;
  if (Result != TqvrRawInflater::TResult::irOk) return false;
  Payload = std::move(Out);
  return true;
}

// ---- TqvrWSExtension_PerMessage_Deflate

void TqvrWSExtension_PerMessage_Deflate::SetServerMaxWindowBits(int Value) {
  CheckWindowBits(Value);
  FServerMaxWindowBits = Value;
}

void TqvrWSExtension_PerMessage_Deflate::SetClientMaxWindowBits(int Value) {
  CheckWindowBits(Value);
  FClientMaxWindowBits = Value;
}

void TqvrWSExtension_PerMessage_Deflate::Assign(const TqvrWSExtension_Base& Source) {
  TqvrWSExtension_Base::Assign(Source);
  // Window bits, takeover flags and MemLevel are copied only from a source of the same type.
  if (auto* S = dynamic_cast<const TqvrWSExtension_PerMessage_Deflate*>(&Source)) {
    FServerMaxWindowBits = S->FServerMaxWindowBits;
    FClientMaxWindowBits = S->FClientMaxWindowBits;
    ServerNoContextTakeOver = S->ServerNoContextTakeOver;
    ClientNoContextTakeOver = S->ClientNoContextTakeOver;
    MemLevel = S->MemLevel;
  }
}

bool TqvrWSExtension_PerMessage_Deflate::DecodeExtension(std::string_view aExtension) {
  // RFC 7692 section 7.1: parameters answered in the order offered; names exact.
  std::string Header = "permessage-deflate";
  while (!aExtension.empty()) {
    std::size_t Semi = aExtension.find(';');
    std::string_view Part = Trim(aExtension.substr(0, Semi));
    aExtension = Semi == std::string_view::npos ? std::string_view() : aExtension.substr(Semi + 1);
    std::size_t Eq = Part.find('=');
    std::string_view Name = Part.substr(0, Eq);
    bool HasValue = Eq != std::string_view::npos;
    std::string_view Value = HasValue ? Part.substr(Eq + 1) : std::string_view();
    // Example: "permessage-deflate; client_max_window_bits" is answered with
    // "permessage-deflate;client_max_window_bits=N", where N is the current setting. The leading
    // name and any unknown parameter add nothing, and a value outside 8 to 15 throws from the
    // setter.
    if (Name == "client_max_window_bits") {
      if (HasValue) SetClientMaxWindowBits(ParseWindowBits(Value));
      Header += ";client_max_window_bits=" + std::to_string(FClientMaxWindowBits);
    } else if (Name == "server_max_window_bits") {
      if (HasValue) SetServerMaxWindowBits(ParseWindowBits(Value));
      Header += ";server_max_window_bits=" + std::to_string(FServerMaxWindowBits);
    } else if (Part == "client_no_context_takeover") {
      ClientNoContextTakeOver = true;
      Header += ";client_no_context_takeover";
    } else if (Part == "server_no_context_takeover") {
      ServerNoContextTakeOver = true;
      Header += ";server_no_context_takeover";
    }
  }
  FHeader = std::move(Header);
  return true;
}

// ---- TqvrWSExtension_DeflateFrame

void TqvrWSExtension_DeflateFrame::SetWindowBits(int Value) {
  CheckWindowBits(Value);
  FWindowBits = Value;
}

void TqvrWSExtension_DeflateFrame::Assign(const TqvrWSExtension_Base& Source) {
  TqvrWSExtension_Base::Assign(Source);
  if (auto* S = dynamic_cast<const TqvrWSExtension_DeflateFrame*>(&Source)) FWindowBits = S->FWindowBits;
}

bool TqvrWSExtension_DeflateFrame::DecodeExtension(std::string_view) {
  FHeader = "x-webkit-deflate-frame";  // its parameters are ignored
  return true;
}

// ---- TqvrWSExtensions

void TqvrWSExtensions::SetMode(TwsApplicationMode Value) {
  FMode = Value;
  // Mode is copied into both extensions, so they always agree with the set.
  PerMessage_Deflate.Mode = Value;
  DeflateFrame.Mode = Value;
}

std::vector<std::string> TqvrWSExtensions::List() const {
  std::vector<std::string> Names;
  if (PerMessage_Deflate.Active()) Names.push_back(PerMessage_Deflate.GetName());
  if (DeflateFrame.Active()) Names.push_back(DeflateFrame.GetName());
  return Names;
}

void TqvrWSExtensions::Assign(const TqvrWSExtensions& Source) {
  SetMode(Source.FMode);
  PerMessage_Deflate.Assign(Source.PerMessage_Deflate);
  DeflateFrame.Assign(Source.DeflateFrame);
  MaxMessageSize = Source.MaxMessageSize;
}

void TqvrWSExtensions::DecodeExtensions(std::string_view aExtensions) {
  // Example: "x-webkit-deflate-frame, permessage-deflate" first activates deflate-frame, then
  // permessage-deflate, and the check after the loop turns deflate-frame off.
  while (true) {
    std::size_t Comma = aExtensions.find(',');
    std::string_view Offer = aExtensions.substr(0, Comma);
    // Each comma-separated offer is tested by name. The first accepted permessage-deflate offer
    // wins, and later ones are skipped.
    if (PerMessage_Deflate.Enabled && !PerMessage_Deflate.Active() && ContainsNoCase(Offer, "permessage-deflate")) {
      if (PerMessage_Deflate.DecodeExtension(Offer)) PerMessage_Deflate.SetActive(true);
    }
    // deflate-frame is taken only while permessage-deflate is not active.
    if (DeflateFrame.Enabled && !PerMessage_Deflate.Active() && !DeflateFrame.Active() &&
        ContainsNoCase(Offer, "x-webkit-deflate-frame")) {
      if (DeflateFrame.DecodeExtension(Offer)) DeflateFrame.SetActive(true);
    }
    if (Comma == std::string_view::npos) break;
    aExtensions.remove_prefix(Comma + 1);
  }
  // At most one extension: permessage-deflate wins even when offered after deflate-frame.
  if (PerMessage_Deflate.Active()) DeflateFrame.SetActive(false);
  FExtensionNegotiated = Compression();
}

std::vector<std::string> TqvrWSExtensions::HeaderLines() const {
  std::vector<std::string> Lines;
  WriteHeader(Lines);
  return Lines;
}

void TqvrWSExtensions::WriteHeader(std::vector<std::string>& aHeader) const {
  if (PerMessage_Deflate.Active()) aHeader.push_back(PerMessage_Deflate.GetHeaderExtension());
  if (DeflateFrame.Active()) aHeader.push_back(DeflateFrame.GetHeaderExtension());
}

TqvrWSExtension_Base* TqvrWSExtensions::ActiveExtension() {
  // permessage-deflate is checked first, matching the preference in DecodeExtensions.
  if (PerMessage_Deflate.Active()) return &PerMessage_Deflate;
  if (DeflateFrame.Active()) return &DeflateFrame;
  return nullptr;
}

const TqvrWSExtension_Base* TqvrWSExtensions::ActiveExtension() const {
  return const_cast<TqvrWSExtensions*>(this)->ActiveExtension();
}

void TqvrWSExtensions::DecodeHeader(std::uint8_t aByte) {
  if (TqvrWSExtension_Base* E = ActiveExtension()) E->DecodeHeader(aByte);
}

bool TqvrWSExtensions::MessageCompressed() const {
  const TqvrWSExtension_Base* E = ActiveExtension();
  return E && E->MessageCompressed();
}

void TqvrWSExtensions::EncodeHeader(std::uint8_t& aByte, bool Continuation) const {
  const TqvrWSExtension_Base* E = ActiveExtension();
  // RSV1 goes on every deflate-frame frame, but for permessage-deflate only on a message's first
  // frame (RFC 7692 section 6).
  if (!E || (Continuation && E == &PerMessage_Deflate)) return;
  aByte |= 0x40;
}

void TqvrWSExtensions::ReadStream(std::string& aStream) {
  TqvrWSExtension_Base* E = ActiveExtension();
  // A message without RSV1, as recorded by DecodeHeader, passes unchanged.
  if (!E || !E->MessageCompressed()) return;
  bool TooBig = false;
  if (!E->DeflateFrame(aStream, MaxMessageSize, TooBig)) {
    // A message over MaxMessageSize closes with the message-too-big code; other failures throw
    // without a code.
    if (TooBig) throw TqvrWSException(ws_errors::kMessageTooBig, kCloseMessageTooBig);
    throw TqvrWSException(ws_errors::kDeflateError);
  }
}

void TqvrWSExtensions::ReadPiece(std::string_view In, bool Final, std::string& Out, std::size_t MaxOut) {
  TqvrWSExtension_Base* E = ActiveExtension();
  if (!E) {
    // With no active extension, the piece is copied as is.
    Out.append(In);
    return;
  }
  switch (E->ReadPiece(In, Final, Out, MaxOut)) {
    case TqvrRawInflater::TResult::irOk: return;
    case TqvrRawInflater::TResult::irTooBig: throw TqvrWSException(ws_errors::kMessageTooBig, kCloseMessageTooBig);
    case TqvrRawInflater::TResult::irError: throw TqvrWSException(ws_errors::kDeflateError);
  }
}

void TqvrWSExtensions::WriteStream(std::string& aStream, bool Final) {
  TqvrWSExtension_Base* E = ActiveExtension();
  // Compresses aStream in place; a zlib failure throws.
  if (E && !E->InflateFrame(aStream, Final)) throw TqvrWSException(ws_errors::kInflateError);
}
