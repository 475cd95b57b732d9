/*
 * Compresses a whole buffer as raw deflate in one call, and provides a stateful raw inflater that
 * takes input in pieces and appends to the caller's buffer under a size cap. Both pass negative
 * window bits to zlib, which selects streams without a header or checksum, and both may prime the
 * stream with a preset dictionary. Output grows in 32 KiB steps and is trimmed to what zlib wrote,
 * and the inflater is handed input 4 KiB at a time. The inflater keeps its z_stream between Feed
 * calls until End, so Begin must come before Feed.
 */
#include "server/deflate_stream.h"

#include <zlib.h>

#include <algorithm>

namespace {

constexpr std::size_t kOutChunk = 32768;
constexpr std::size_t kInChunk = 4096;

// zlib's input pointer is non-const, but zlib only reads through it.
Bytef* InPtr(std::string_view S) { return reinterpret_cast<Bytef*>(const_cast<char*>(S.data())); }

// zlib refuses a 256-byte window for raw deflate since 1.2.9; 512 is the nearest.
int DeflateWindowBits(int Bits) { return std::clamp(Bits, 9, 15); }

}  // namespace

int RawDeflate(std::string_view In, int Level, int WindowBits, int MemLevel, std::string_view Dictionary,
               std::string& Out) {
  z_stream Z{};
  int Err = deflateInit2(&Z, Level, Z_DEFLATED, -DeflateWindowBits(WindowBits), MemLevel, Z_DEFAULT_STRATEGY);
  if (Err != Z_OK) return Err;
  if (!Dictionary.empty()) {
    Err = deflateSetDictionary(&Z, InPtr(Dictionary), static_cast<uInt>(Dictionary.size()));
    if (Err != Z_OK) {
      deflateEnd(&Z);
      return Err;
    }
  }
  Out.clear();
  // Each pass gives zlib 32 KiB more room and continues while zlib filled that room or input
  // remains. Z_BUF_ERROR with room left means zlib had nothing more to do.
  auto Run = [&](int Flush) -> int {
    do {
      std::size_t Old = Out.size();
      Out.resize(Old + kOutChunk);
      Z.next_out = reinterpret_cast<Bytef*>(Out.data() + Old);
      Z.avail_out = static_cast<uInt>(kOutChunk);
      int E = deflate(&Z, Flush);
      Out.resize(Old + kOutChunk - Z.avail_out);
      if (E == Z_STREAM_END) return Z_OK;
      if (E != Z_OK && E != Z_BUF_ERROR) return E;
      if (E == Z_BUF_ERROR && Z.avail_out != 0) return Z_OK;  // nothing left to do
    } while (Z.avail_out == 0 || Z.avail_in != 0);
    return Z_OK;
  };
  Z.next_in = InPtr(In);
  Z.avail_in = static_cast<uInt>(In.size());
  // The sync flush emits all input followed by the empty stored block. The finish then adds the
  // final empty block that the extension code strips.
  Err = Run(Z_SYNC_FLUSH);
  if (Err == Z_OK) Err = Run(Z_FINISH);
  deflateEnd(&Z);
  return Err;
}

struct TqvrRawInflater::TState {
  z_stream Z{};
};

TqvrRawInflater::TqvrRawInflater() : FState(std::make_unique<TState>()) {}

TqvrRawInflater::~TqvrRawInflater() { End(); }

bool TqvrRawInflater::Begin(int WindowBits, std::string_view Dictionary) {
  End();
  FState->Z = z_stream{};
  // Unlike deflate, inflate here accepts 8 window bits.
  FZError = inflateInit2(&FState->Z, -std::clamp(WindowBits, 8, 15));
  if (FZError != Z_OK) return false;
  FOpen = true;
  // A raw stream takes its dictionary before any input (zlib manual, inflateSetDictionary).
  if (!Dictionary.empty()) {
    FZError = inflateSetDictionary(&FState->Z, InPtr(Dictionary), static_cast<uInt>(Dictionary.size()));
    if (FZError != Z_OK) {
      End();
      return false;
    }
  }
  return true;
}

TqvrRawInflater::TResult TqvrRawInflater::Feed(std::string_view In, std::string& Out, std::size_t MaxOut) {
  // Feeding before Begin, or after End, is an error.
  if (!FOpen) return TResult::irError;
  z_stream& Z = FState->Z;
  while (!In.empty()) {
    std::string_view Piece = In.substr(0, kInChunk);
    In.remove_prefix(Piece.size());
    Z.next_in = InPtr(Piece);
    Z.avail_in = static_cast<uInt>(Piece.size());
    do {
      // Out is at the cap: a one-byte probe shows whether zlib still has output, which means the
      // message is too big.
      if (Out.size() >= MaxOut) {
        // Room for one more byte would be needed only if zlib still has output.
        std::string Probe(1, '\0');
        Z.next_out = reinterpret_cast<Bytef*>(Probe.data());
        Z.avail_out = 1;
        int E = inflate(&Z, Z_SYNC_FLUSH);
        if (Z.avail_out == 0) return TResult::irTooBig;
        if (E == Z_STREAM_END) return TResult::irOk;
        if (E != Z_OK && E != Z_BUF_ERROR) {
          FZError = E;
          return TResult::irError;
        }
        if (E == Z_BUF_ERROR || Z.avail_in == 0) break;
        continue;
      }
      // Example: MaxOut 40000 with 30000 bytes already in Out gives 10000 bytes of room, so Out
      // never passes the cap.
      std::size_t Room = std::min(kOutChunk, MaxOut - Out.size());
      std::size_t Old = Out.size();
      Out.resize(Old + Room);
      Z.next_out = reinterpret_cast<Bytef*>(Out.data() + Old);
      Z.avail_out = static_cast<uInt>(Room);
      int E = inflate(&Z, Z_SYNC_FLUSH);
      Out.resize(Old + Room - Z.avail_out);
      if (E == Z_STREAM_END) return TResult::irOk;  // the closing block: anything after it is ignored
      if (E == Z_NEED_DICT || (E != Z_OK && E != Z_BUF_ERROR)) {
        // A dictionary request is reported as a data error, since any dictionary was already set
        // in Begin.
        FZError = E == Z_NEED_DICT ? Z_DATA_ERROR : E;
        return TResult::irError;
      }
      if (E == Z_BUF_ERROR && Z.avail_out != 0) break;  // no progress possible: input used up
    } while (Z.avail_in != 0 || Z.avail_out == 0);
  }
  return TResult::irOk;
}

void TqvrRawInflater::End() {
  if (FOpen) inflateEnd(&FState->Z);
  FOpen = false;
}
