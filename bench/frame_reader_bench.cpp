// Frame reader throughput on masked client frames, beside memcpy of the same bytes.
#include <benchmark/benchmark.h>

#include <cstring>
#include <string>

#include "server/frame_reader.h"

namespace {

// Counts the payload bytes of every text, binary and fragment delivery, so the reader's output is
// consumed; control frames and disconnects are ignored.
struct TCounting : TqvrWSFrameHandler {
  std::size_t Bytes = 0;
  void DoReceiveText(const std::string& Text) override { Bytes += Text.size(); }
  void DoReceiveBinary(const std::string& Data) override { Bytes += Data.size(); }
  void DoReceiveFragment(const std::string& Data, TOpcode, bool) override { Bytes += Data.size(); }
  void DoReceivePing(const std::string&) override {}
  void DoReceivePong(const std::string&) override {}
  void DoDisconnect(const std::string&, int) override {}
};

// Builds one masked client frame: first byte B0, then the mask bit 0x80 with a 7-bit length below
// 126, or the marker 126 and a 16-bit big-endian length. After that come the 4-byte key and a
// cycling a–z payload XORed with Key[I & 3]. For Size 125 this gives 2 + 4 + 125 = 131 bytes; for
// 16384 it gives 0x40, 0x00 after the marker, so 4 + 4 + 16384 = 16392 bytes.
std::string MaskedFrame(std::uint8_t B0, std::size_t Size) {
  const std::uint8_t Key[4] = {0x37, 0xfa, 0x21, 0x3d};
  std::string F(1, static_cast<char>(B0));
  if (Size < 126) {
    F.push_back(static_cast<char>(0x80 | Size));
  } else {
    F.push_back(static_cast<char>(0x80 | 126));
    F.push_back(static_cast<char>(Size >> 8));
    F.push_back(static_cast<char>(Size & 0xFF));
  }
  F.append(reinterpret_cast<const char*>(Key), 4);
  for (std::size_t I = 0; I < Size; ++I) F.push_back(static_cast<char>(('a' + I % 26) ^ Key[I & 3]));
  return F;
}

// About 1 MiB of frames of the given payload size.
std::string Stream(std::uint8_t B0, std::size_t Size) {
  // Whole frames are appended until the text reaches 1 MiB, so the last frame may overshoot it:
  // 131-byte frames need 8005 copies, which is 1048655 bytes.
  std::string Frame = MaskedFrame(B0, Size), S;
  while (S.size() < (1u << 20)) S += Frame;
  return S;
}

// The same reader and handler are fed the whole stream on every iteration, so Handler.Bytes keeps
// growing. The bytes reported include frame headers and keys, not only payload.
void ReadFrames(benchmark::State& State, std::uint8_t B0, bool Validate) {
  std::string Input = Stream(B0, static_cast<std::size_t>(State.range(0)));
  TCounting Handler;
  TqvrWSFrameReader Reader(Handler);
  Reader.ValidateUTF8 = Validate;
  for (auto _ : State) {
    std::size_t Used = Reader.Feed(Input);
    benchmark::DoNotOptimize(Used);
  }
  benchmark::DoNotOptimize(Handler.Bytes);
  State.SetBytesProcessed(static_cast<std::int64_t>(State.iterations() * Input.size()));
}

// 0x82 is a final binary frame; 0x81 is a final text frame, read with UTF-8 validation switched
// on.
void BM_ReadMaskedBinary(benchmark::State& State) { ReadFrames(State, 0x82, false); }
void BM_ReadMaskedText(benchmark::State& State) { ReadFrames(State, 0x81, true); }

// Baseline that copies the same stream; ClobberMemory keeps the copy from being optimised away.
void BM_Memcpy(benchmark::State& State) {
  std::string Input = Stream(0x82, static_cast<std::size_t>(State.range(0)));
  std::string Output(Input.size(), '\0');
  for (auto _ : State) {
    std::memcpy(Output.data(), Input.data(), Input.size());
    benchmark::ClobberMemory();
  }
  State.SetBytesProcessed(static_cast<std::int64_t>(State.iterations() * Input.size()));
}

// 125 is the largest payload with a 7-bit length; 16384 takes the 16-bit extended length.
BENCHMARK(BM_Memcpy)->Arg(16384)->Arg(125);
BENCHMARK(BM_ReadMaskedBinary)->Arg(16384)->Arg(125);
BENCHMARK(BM_ReadMaskedText)->Arg(16384)->Arg(125);

}  // namespace

BENCHMARK_MAIN();
