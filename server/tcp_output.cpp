// Writing on a connection: direct non-blocking sends, the pending output that
// holds what the kernel did not take, and the connection thread's write buffer.
#include <sys/socket.h>

#include <cerrno>
#include <chrono>
#include <cstring>

#include "server/transport.h"

namespace {

std::int64_t NowMs() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

constexpr int SendFlags = MSG_NOSIGNAL | MSG_DONTWAIT;

}  // namespace

void TqvrTCPConnection::Write(std::string_view Bytes) {
  if (FOwner.load() == std::this_thread::get_id() && FBuffering) {
    FWriteBuffer.append(Bytes);
    return;
  }
  Send(Bytes, nullptr);
}

void TqvrTCPConnection::Write(std::shared_ptr<const std::string> Bytes) {
  if (!Bytes) return;
  if (FOwner.load() == std::this_thread::get_id() && FBuffering) {
    FWriteBuffer.append(*Bytes);
    return;
  }
  std::string_view View(*Bytes);
  Send(View, std::move(Bytes));
}

void TqvrTCPConnection::WriteLine(std::string_view Text) {
  std::string Line;
  Line.reserve(Text.size() + 2);
  Line.append(Text).append("\r\n");
  Write(std::string_view(Line));
}

// Either the whole of Bytes is sent or queued, or (when refused) none of it,
// so bytes of different writes never interleave.
void TqvrTCPConnection::Send(std::string_view Bytes, std::shared_ptr<const std::string> Shared) {
  if (Bytes.empty()) return;
  std::lock_guard Guard(FWriteLock);
  if (FClosed || FSocket < 0) throw TqvrSocketError("Error writing message: connection closed");
  if (!FPending.empty()) {
    DrainLocked();
    if (FClosed) throw TqvrSocketError("Error writing message: connection closed");
  }
  std::size_t Sent = 0;
  if (FPending.empty()) {
    while (Sent < Bytes.size()) {
      ssize_t Done = send(FSocket, Bytes.data() + Sent, Bytes.size() - Sent, SendFlags);
      if (Done > 0) {
        Sent += static_cast<std::size_t>(Done);
        continue;
      }
      if (Done < 0 && errno == EINTR) continue;
      if (Done < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
      const int Error = Done < 0 ? errno : EPIPE;
      MarkClosedLocked(true);
      throw TqvrSocketError(std::string("Error writing message: ") + std::strerror(Error));
    }
    if (Sent == Bytes.size()) return;
  } else if (FPendingBytes + Bytes.size() > FMaxPendingOutput) {
    // The peer does not keep up; the caller drops it.
    throw TqvrSocketError("Error writing message: the peer is not reading (" +
                          std::to_string(FPendingBytes) + " bytes pending, limit " +
                          std::to_string(FMaxPendingOutput) + ")");
  }
  const bool WasEmpty = FPending.empty();
  if (Shared)
    FPending.push_back({std::move(Shared), Sent});
  else
    FPending.push_back({std::make_shared<const std::string>(Bytes.substr(Sent)), 0});
  FPendingBytes += Bytes.size() - Sent;
  if (WasEmpty) {
    FLastProgress = NowMs();
    WakeLocked();  // its thread now waits for the socket to become writable
  }
}

bool TqvrTCPConnection::DrainLocked() {
  bool Moved = false;
  while (!FPending.empty() && FSocket >= 0) {
    TChunk& Chunk = FPending.front();
    const std::string& Bytes = *Chunk.Bytes;
    ssize_t Done = send(FSocket, Bytes.data() + Chunk.Offset, Bytes.size() - Chunk.Offset, SendFlags);
    if (Done > 0) {
      Moved = true;
      Chunk.Offset += static_cast<std::size_t>(Done);
      FPendingBytes -= static_cast<std::size_t>(Done);
      if (Chunk.Offset == Bytes.size()) FPending.pop_front();
      continue;
    }
    if (Done < 0 && errno == EINTR) continue;
    if (Done < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
    MarkClosedLocked(true);  // broken; the connection's thread sees it closed
    break;
  }
  if (Moved) FLastProgress = NowMs();
  return Moved;
}

void TqvrTCPConnection::OpenWriteBuffer() { FBuffering = true; }

void TqvrTCPConnection::FlushWriteBuffer() {
  if (FWriteBuffer.empty()) return;
  std::string Bytes;
  Bytes.swap(FWriteBuffer);
  Send(Bytes, nullptr);
}

void TqvrTCPConnection::CloseWriteBuffer() {
  FBuffering = false;
  FlushWriteBuffer();
}

void TqvrTCPConnection::ClearWriteBuffer() { FWriteBuffer.clear(); }
