#pragma once
// Raw deflate and inflate (RFC 1951, no zlib header or checksum) over zlib, each
// stream primed with a preset dictionary: the history that emulates context takeover.
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

// Compresses In as one raw deflate stream primed with Dictionary (may be empty):
// sync flush, then finish. Out receives everything zlib produced. Returns the zlib
// error code (Z_OK on success).
int RawDeflate(std::string_view In, int Level, int WindowBits, int MemLevel, std::string_view Dictionary,
               std::string& Out);

// One raw inflate stream fed in pieces; output appended to a caller's buffer.
class TqvrRawInflater {
public:
  enum class TResult { irOk, irError, irTooBig };

  TqvrRawInflater();
  ~TqvrRawInflater();
  TqvrRawInflater(const TqvrRawInflater&) = delete;
  TqvrRawInflater& operator=(const TqvrRawInflater&) = delete;

  // Starts a new stream. False (with ZError) when zlib refuses the settings.
  bool Begin(int WindowBits, std::string_view Dictionary);
  // Inflates In, appending to Out; Out may not grow beyond MaxOut bytes (irTooBig).
  TResult Feed(std::string_view In, std::string& Out, std::size_t MaxOut);
  void End();
  bool Open() const { return FOpen; }
  int ZError() const { return FZError; }

private:
  struct TState;
  std::unique_ptr<TState> FState;
  bool FOpen = false;
  int FZError = 0;
};
