#pragma once
// Helpers shared by the frame codec tests: a handler that records every outcome as a
// line, a client-frame builder and a feeder that cuts input into chunks.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "server/frame_reader.h"
#include "server/hixie76_reader.h"

namespace frame_test {

struct TRecorder : TqvrWSFrameHandler {
  std::vector<std::string> Events;
  void DoReceiveText(const std::string& Text) override { Events.push_back("text:" + Text); }
  void DoReceiveBinary(const std::string& Data) override { Events.push_back("binary:" + Data); }
  void DoReceiveFragment(const std::string& Data, TOpcode OpCode, bool Continuation) override {
    Events.push_back("fragment:" + std::string(ToString(OpCode)) + (Continuation ? ":more:" : ":last:") + Data);
  }
  void DoReceivePing(const std::string& Payload) override { Events.push_back("ping:" + Payload); }
  void DoReceivePong(const std::string& Payload) override { Events.push_back("pong:" + Payload); }
  void DoReceiveHixie76Close() override { Events.push_back("hixie-close"); }
  void DoDisconnect(const std::string& Message, int Code) override {
    Events.push_back("disconnect:" + std::to_string(Code) + ":" + Message);
  }
};

inline constexpr std::uint8_t kKey[4] = {0x37, 0xfa, 0x21, 0x3d};  // RFC 6455 section 5.7

// Length forms: 0 the shortest, 16 or 64 forced.
inline std::string ClientFrame(std::uint8_t B0, std::string_view Payload, bool Masked = true, int Form = 0) {
  std::string F(1, static_cast<char>(B0));
  std::uint8_t M = Masked ? 0x80 : 0;
  std::uint64_t N = Payload.size();
  if (Form == 0 && N < 126) {
    F.push_back(static_cast<char>(M | N));
  } else if (Form == 16 || (Form == 0 && N < 65536)) {
    F.push_back(static_cast<char>(M | 126));
    F.push_back(static_cast<char>(N >> 8));
    F.push_back(static_cast<char>(N));
  } else {
    F.push_back(static_cast<char>(M | 127));
    for (int S = 56; S >= 0; S -= 8) F.push_back(static_cast<char>(N >> S));
  }
  if (Masked) F.append(reinterpret_cast<const char*>(kKey), 4);
  for (std::size_t I = 0; I < Payload.size(); ++I)
    F.push_back(static_cast<char>(Payload[I] ^ (Masked ? kKey[I & 3] : 0)));
  return F;
}

// Feeds Input cut at the given offsets, keeping unconsumed bytes as a connection's
// input buffer would.
template <class TReader>
void FeedCut(TReader& Reader, std::string_view Input, const std::vector<std::size_t>& Cuts) {
  std::string Pending;
  std::size_t From = 0;
  auto Push = [&](std::size_t To) {
    Pending.append(Input.substr(From, To - From));
    From = To;
    std::size_t Used = Reader.Feed(Pending);
    Pending.erase(0, Used);
  };
  for (std::size_t C : Cuts)
    if (C > From && C < Input.size()) Push(C);
  Push(Input.size());
}

// Every way a case is fed: one burst, byte by byte, and split at 1, n/2 and n-1.
inline std::vector<std::vector<std::size_t>> SplitPlans(std::size_t N) {
  std::vector<std::size_t> Bytes;
  for (std::size_t I = 1; I < N; ++I) Bytes.push_back(I);
  return {{}, Bytes, {1}, {N / 2}, {N > 0 ? N - 1 : 0}};
}

}  // namespace frame_test
