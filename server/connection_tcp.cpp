/*
 * Writes go through one frame writer under the connection's lock. They are either written at once
 * or, when QueueOptions names a level, parked in one of three lazily made queues that the
 * connection's own thread drains with FlushQueues after a Wake. Reading runs on that same thread:
 * DoReadData performs the handshake while not Enabled, then builds the frame reader for the
 * negotiated specification and feeds it whole chunks of input, and the reader calls back the
 * DoReceive methods. Pings are recorded in a pending list that DoReceivePong matches answers
 * against. Closing marks Disconnected first, so the queues stop taking items, and DoDisconnect
 * lets only one caller drop the socket.
 */
#include "server/connection_tcp.h"

#include <chrono>

#include "server/close_codes.h"
#include "server/ws_exception.h"

namespace {

// Polls Done every millisecond. Done is tried before the deadline test, so a result that appears
// on the last poll still returns true.
bool WaitFor(int TimeOutMs, const auto& Done) {
  auto Deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(TimeOutMs);
  for (;;) {
    if (Done()) return true;
    if (std::chrono::steady_clock::now() >= Deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

}  // namespace

TqvrWSConnectionTCP::TqvrWSConnectionTCP(std::shared_ptr<TqvrTCPConnection> Transport)
    : FTCP(std::move(Transport)), FOwnThread(std::this_thread::get_id()) {
  // Addresses are copied from the transport once, here. Any IP version other than 6 counts as
  // IPv4.
  SetAddresses(FTCP->PeerIP(), FTCP->PeerPort(), FTCP->LocalIP(), FTCP->LocalPort());
  IPVersion = FTCP->IPVersion() == 6 ? TwsIPVersion::ipV6 : TwsIPVersion::ipV4;
}

TqvrWSConnectionTCP::~TqvrWSConnectionTCP() = default;

// --- writing -------------------------------------------------------------------------

void TqvrWSConnectionTCP::Send(std::string_view Bytes) {
  // An empty write returns before the lock is taken and leaves SendBytes unchanged. SendBytes
  // grows only after the transport accepted the bytes.
  if (Bytes.empty()) return;
  try {
    TqvrLockGuard Guard(Lock());
    FTCP->Write(Bytes);
  } catch (const std::exception& E) {
    throw TqvrWSException(std::string("Error writing message ") + E.what() + ".");
  }
  SendBytes += Bytes.size();
}

// No lock and no wrapping: a transport exception reaches the caller as thrown.
void TqvrWSConnectionTCP::WriteRaw(std::string_view Bytes) {
  FTCP->Write(Bytes);
  SendBytes += Bytes.size();
}

void TqvrWSConnectionTCP::WriteFrame(const std::shared_ptr<const std::string>& Frame) {
  try {
    TqvrLockGuard Guard(Lock());
    FTCP->Write(Frame);
  } catch (const std::exception& E) {
    throw TqvrWSException(std::string("Error writing message ") + E.what() + ".");
  }
  SendBytes += Frame->size();
}

bool TqvrWSConnectionTCP::SharesFrames() const {
  return !Masked && !Extensions.Compression() && QueueOptions.Text.Level == TwsQueueMsgLevels::qmNone;
}

void TqvrWSConnectionTCP::WriteData(std::string_view aText, int aSize, TwsStreaming aStreaming) {
  // A queued text is written later by FlushQueues on the connection's thread, not by the caller.
  if (QueueOptions.Text.Level != TwsQueueMsgLevels::qmNone) {
    auto Item = std::make_unique<TqvrQueueObject>();
    Item->OpCode = TOpcode::opText;
    Item->Text = aText;
    Item->Size = aSize;
    Item->Streaming = aStreaming;
    Enqueue(QueueOptions.Text.Level, std::move(Item));
    return;
  }
  WriteTextNow(aText, aSize, aStreaming);
}

void TqvrWSConnectionTCP::WriteData(TqvrWSBinary aStream, int aSize, TwsStreaming aStreaming) {
  if (QueueOptions.Binary.Level != TwsQueueMsgLevels::qmNone) {
    auto Item = std::make_unique<TqvrQueueObject>();
    Item->OpCode = TOpcode::opBinary;
    Item->Stream = aStream.Bytes;  // the caller may change its data once we return
    Item->Size = aSize;
    Item->Streaming = aStreaming;
    Enqueue(QueueOptions.Binary.Level, std::move(Item));
    return;
  }
  WriteStreamNow(aStream.Bytes, aSize, aStreaming);
}

void TqvrWSConnectionTCP::WriteTextNow(std::string_view aText, int aSize, TwsStreaming aStreaming) {
  // Writes made before the handshake, or once Enabled is false, are dropped without an error.
  if (!Enabled()) return;
  TqvrLockGuard Guard(Lock());
  // The writer's settings are copied from the connection on every write, under the same lock that
  // serializes the writer's compression state.
  FWriter.Specification = Specification;
  FWriter.Masked = Masked;
  FWriter.Extensions = &Extensions;
  // A size of zero or below reaches the writer as 0.
  Send(FWriter.WriteText(aText, aSize > 0 ? static_cast<std::size_t>(aSize) : 0, aStreaming));
}

void TqvrWSConnectionTCP::WriteStreamNow(std::string_view aStream, int aSize, TwsStreaming aStreaming) {
  if (!Enabled()) return;
  TqvrLockGuard Guard(Lock());
  FWriter.Specification = Specification;
  FWriter.Masked = Masked;
  FWriter.Extensions = &Extensions;
  Send(FWriter.WriteStream(aStream, aSize > 0 ? static_cast<std::size_t>(aSize) : 0, aStreaming));
}

// --- queues ---------------------------------------------------------------------------------

TqvrQueueList* TqvrWSConnectionTCP::Queue(TwsQueueMsgLevels Level) {
  if (Level == TwsQueueMsgLevels::qmNone) return nullptr;
  std::lock_guard Guard(FQueuesLock);
  // The level's enum value minus one picks one of the three slots.
  auto& Slot = FQueues[static_cast<int>(Level) - 1];
  // Slots are filled once and never reset, so a pointer handed out stays valid after the lock is
  // released.
  if (!Slot) Slot = std::make_unique<TqvrQueueList>();
  return Slot.get();
}

void TqvrWSConnectionTCP::Enqueue(TwsQueueMsgLevels Level, std::unique_ptr<TqvrQueueObject> Item) {
  // Nothing follows a close frame.
  if (Disconnected()) return;
  // Callers pass only levels other than qmNone, so Queue returns a list here.
  Queue(Level)->Add(std::move(Item));
  // The connection's thread may be asleep with nothing else to wake it.
  FTCP->Wake();
}

bool TqvrWSConnectionTCP::HasQueuedItems() {
  std::lock_guard Guard(FQueuesLock);
  for (auto& List : FQueues)
    if (List && List->Count() > 0) return true;
  return false;
}

void TqvrWSConnectionTCP::FlushQueues() {
  // An item that slipped in while the connection was closing stays unsent.
  if (Disconnected()) {
    DiscardQueues();
    return;
  }
  // Level 0 drains fully before level 1, and level 1 before level 2.
  for (int Level = 0; Level < 3; ++Level) {
    TqvrQueueList* List;
    {
      std::lock_guard Guard(FQueuesLock);
      List = FQueues[Level].get();
    }
    // Enabled is rechecked per level, so a close during the flush skips the later levels.
    if (!List || !Enabled() || List->Count() == 0) continue;
    // Items queued while these are written wait for the next flush.
    for (auto& Item : List->TakeAll()) {
      switch (Item->OpCode) {
        case TOpcode::opBinary: WriteStreamNow(Item->Stream, Item->Size, Item->Streaming); break;
        // A queued ping goes through DoPing, which records it as pending at the moment it is
        // written.
        case TOpcode::opPing: DoPing(Item->Text); break;
        default: WriteTextNow(Item->Text, Item->Size, Item->Streaming); break;
      }
    }
  }
}

void TqvrWSConnectionTCP::DiscardQueues() {
  std::lock_guard Guard(FQueuesLock);
  for (auto& List : FQueues)
    if (List) List->FreeObjects();
}

void TqvrWSConnectionTCP::DoWriteText(std::string_view Text, TOpcode OpCode, bool More) {
  TqvrLockGuard Guard(Lock());
  FWriter.Masked = Masked;
  FWriter.Extensions = &Extensions;
  Send(FWriter.DoWriteText(Text, OpCode, More));
}

void TqvrWSConnectionTCP::DoWriteStream(std::string_view Data, TOpcode OpCode, bool More) {
  TqvrLockGuard Guard(Lock());
  FWriter.Masked = Masked;
  FWriter.Extensions = &Extensions;
  Send(FWriter.DoWriteStream(Data, OpCode, More));
}

void TqvrWSConnectionTCP::DoWriteFragmented(std::string_view Data, TOpcode OpCode, std::size_t Size,
                                            bool ContinueOnly) {
  // All pieces leave in one write under the lock: nothing falls between them.
  TqvrLockGuard Guard(Lock());
  FWriter.Masked = Masked;
  FWriter.Extensions = &Extensions;
  Send(FWriter.DoWriteFragmented(Data, OpCode, Size, ContinueOnly));
}

// The Hixie-76 frame needs no per-connection writer state, so only Send's own lock is taken.
void TqvrWSConnectionTCP::DoWriteHixie76(std::string_view Text) { Send(TqvrWSFrameWriter::DoWriteHixie76(Text)); }

std::string TqvrWSConnectionTCP::WriteAndWaitData(std::string_view aText, int aTimeOut) {
  // Cleared first so that a message received before this call is not taken as the answer. Any text
  // that arrives afterwards counts, whatever it says.
  SetMsgReceived({});
  WriteData(aText, 0, TwsStreaming::stmNone);
  // With no time-out the text is still sent, and empty is returned at once.
  if (aTimeOut <= 0) return {};
  std::string Received;
  WaitFor(aTimeOut, [&] {
    Received = MsgReceived();
    return !Received.empty();
  });
  return Received;
}

// --- keep-alive ---------------------------------------------------------------------------

void TqvrWSConnectionTCP::Ping(std::string_view aText) {
  // Without a ping queue, the ping is written on the caller's thread.
  if (QueueOptions.Ping.Level == TwsQueueMsgLevels::qmNone) {
    DoPing(aText);
    return;
  }
  auto Item = std::make_unique<TqvrQueueObject>();
  Item->OpCode = TOpcode::opPing;
  Item->Text = aText;
  Enqueue(QueueOptions.Ping.Level, std::move(Item));
}

bool TqvrWSConnectionTCP::Ping(std::string_view aText, int aTimeOut) {
  Ping(aText);
  if (aTimeOut <= 0) return false;
  // Pong is set by DoReceivePong once an answer matches a pending ping.
  return WaitFor(aTimeOut, [&] { return Pong() == aText; });
}

void TqvrWSConnectionTCP::DoPing(std::string_view aText) {
  // RFC 6455 section 5.5: a control frame carries at most 125 bytes.
  if (aText.size() > 125) throw TqvrWSException("Error writing message ping text longer than 125 bytes.");
  const platform::TDateTime Now = platform::Now();
  // FirstPing is set once and LastPing on every call, even when the ping is not written below.
  if (FirstPing.load() == 0) FirstPing = Now;
  LastPing = Now;
  // The draft has no ping.
  if (Specification != TwsSpecification::spRFC6455 || !Enabled()) return;
  {
    std::lock_guard Guard(FPingLock);
    // Recorded before the write, so a fast answer read on the connection's thread already finds
    // its entry.
    FQueuePingList.push_back({std::string(aText), Now});
  }
  DoWriteText(aText, TOpcode::opPing, false);
}

std::size_t TqvrWSConnectionTCP::PendingPings() const {
  std::lock_guard Guard(FPingLock);
  return FQueuePingList.size();
}

// --- closing -------------------------------------------------------------------------------

void TqvrWSConnectionTCP::Close(int aCloseCode) {
  SetDisconnected();
  // The connection's thread may sleep without a time-out: let it see the change.
  FTCP->Wake();
  // Hixie-76 has no close frame: the socket is dropped directly.
  if (Specification == TwsSpecification::spHixie76)
    DoDisconnect("", aCloseCode);
  else
    DoClose(aCloseCode);
}

void TqvrWSConnectionTCP::Disconnect(int aCloseCode) {
  SetDisconnected();
  FTCP->Wake();
  DoDisconnect("", aCloseCode);
}

void TqvrWSConnectionTCP::DoClose(int Code) {
  SetDisconnected();
  // Only the reading thread may clear its input buffer.
  if (IsOwnThread()) FTCP->InputClear();
  if (Enabled() && Specification == TwsSpecification::spRFC6455) {
    TqvrLockGuard Guard(Lock());
    Send(FWriter.CloseFrame(Code));
  }
}

void TqvrWSConnectionTCP::DoDisconnect(const std::string& Message, int Code) {
  // Also returns when the socket is already gone but the connection was never marked as closing.
  if (FDoDisconnect.load() || (!Disconnected() && !Connected())) return;
  // Several threads may get here (reader, error path, heartbeat): one goes on.
  if (FDoDisconnect.exchange(true)) return;
  SetDisconnected();
  if (CleanDisconnect) {
    // A failing close frame is ignored, so the socket is still closed.
    try {
      DoClose(Code);
    } catch (...) {
    }
  }
  try {
    DisconnectPeer();
  } catch (const TqvrSilentDisconnect&) {
    // The silent disconnect is passed on only when RaiseDisconnectExceptions is set; otherwise it
    // ends here.
    if (RaiseDisconnectExceptions) throw;
  }
  // Raised only after the socket is closed, so whoever catches it sees a connection already
  // dropped.
  if (!Message.empty() && RaiseDisconnectExceptions) throw TqvrWSException(Message, Code);
}

void TqvrWSConnectionTCP::DisconnectPeer() {
  if (!FTCP) return;
  SetDisconnected();
  // Queued items are dropped so that nothing waits to be written after the socket closes.
  DiscardQueues();
  // The buffers belong to the reading thread; from elsewhere closing is enough,
  // the reader wakes and finds the socket closed.
  if (IsOwnThread()) {
    FTCP->ClearWriteBuffer();
    FTCP->InputClear();
  }
  FTCP->CloseSocket();
}

void TqvrWSConnectionTCP::Drop() {
  // A second call, or one made after a close began, only marks Disconnected again.
  if (FDoDisconnect.load() || Disconnected()) {
    SetDisconnected();
    return;
  }
  // Setting the flag makes later DoDisconnect calls return at once, so no close frame follows this
  // drop.
  FDoDisconnect = true;
  SetDisconnected();
  DisconnectPeer();
}

// --- reading -----------------------------------------------------------------------------

void TqvrWSConnectionTCP::DoReadData(bool aRequireMask) {
  if (!Enabled()) {
    // Frames are not read in the same call as the handshake. Any reader left from before is
    // dropped, so the next call builds one with the settings the handshake produced.
    DoHandshake();
    FReader.reset();
    FHixieReader.reset();
    return;
  }
  const bool Hixie76 = Specification == TwsSpecification::spHixie76;
  if (Hixie76 && !FHixieReader) {
    // Only the reader for the negotiated specification is made, and it calls back this object's
    // DoReceive methods.
    FHixieReader = std::make_unique<TqvrWSHixie76Reader>(static_cast<TqvrWSFrameHandler&>(*this));
    FHixieReader->MaxMessageSize = Extensions.MaxMessageSize;
  } else if (!Hixie76 && !FReader) {
    FReader = std::make_unique<TqvrWSFrameReader>(static_cast<TqvrWSFrameHandler&>(*this));
    FReader->ValidateUTF8 = ValidateUTF8;
    FReader->FragmentedMessages = FragmentedMessages;
    // A ReadBufferSize of zero or below falls back to 16384 bytes.
    FReader->ReadBufferSize = static_cast<std::size_t>(ReadBufferSize > 0 ? ReadBufferSize : 16384);
    FReader->MaxMessageSize = Extensions.MaxMessageSize;
    FReader->Extensions = &Extensions;
  }
  // aRequireMask may differ between calls, so it is set on each call rather than at creation.
  if (FReader) FReader->RequireMask = aRequireMask;

  while (Connected() && !FTCP->InputEmpty() && !Disconnected()) {
    // Taken out of the input first: handlers may close the connection (which
    // clears the input) while the reader still works on these bytes.
    std::string Chunk = FTCP->InputTake(FTCP->InputSize());
    RecBytes += Chunk.size();
    if (Hixie76) {
      FHixieReader->Feed(Chunk);
      if (FHixieReader->Stopped()) break;
    } else {
      try {
        FReader->Feed(Chunk);
      } catch (...) {
        // Close code and reason are copied even when Feed throws, so they describe the close frame
        // read before the error.
        TakeCloseFromReader();
        throw;
      }
      TakeCloseFromReader();
      if (FReader->Stopped()) break;
    }
    // Waits up to ReadTimeOut for more input. If none arrives, the loop ends and the thread
    // returns to its caller.
    if (Connected() && !Disconnected() && FTCP->InputEmpty()) FTCP->WaitForData(ReadTimeOut);
  }
}

void TqvrWSConnectionTCP::TakeCloseFromReader() {
  if (!FReader) return;
  SetCloseCode(FReader->CloseCode());
  SetCloseReason(FReader->CloseReason());
}

void TqvrWSConnectionTCP::DoReceiveText(const std::string& Text) {
  if (OnMessage) OnMessage(this, Text);
}

void TqvrWSConnectionTCP::DoReceiveBinary(const std::string& Data) {
  if (OnBinary) OnBinary(this, Data);
}

void TqvrWSConnectionTCP::DoReceiveFragment(const std::string& Data, TOpcode OpCode, bool Continuation) {
  if (OnFragmented) OnFragmented(this, Data, OpCode, Continuation);
}

void TqvrWSConnectionTCP::DoReceivePing(const std::string& Payload) {
  // A ping is answered at once with a pong carrying the same payload.
  DoWriteStream(Payload, TOpcode::opPong, false);
}

void TqvrWSConnectionTCP::DoReceivePong(const std::string& Payload) {
  LastPong = platform::Now();
  bool Decoded = false;
  {
    std::lock_guard Guard(FPingLock);
    if (FQueuePingList.empty()) return;  // unsolicited: accepted and ignored
    std::string Text;
    Decoded = DecodeText(Payload, ValidateUTF8, Text);
    if (Decoded)
      for (const TPing& Pending : FQueuePingList) {
        // Example: with pings "a" then "b" pending, a pong "b" removes "a", leaves "b" pending,
        // and Pong becomes "b".
        if (Pending.Text != Text) continue;
        // Each answer retires the oldest pending ping.
        FQueuePingList.pop_front();
        SetPong(Text);
        return;
      }
  }
  // Closed outside the ping list's lock.
  if (!Decoded)
    DoDisconnect(ws_errors::kInvalidUtf8, kCloseInvalidPayload);
  else
    DoDisconnect(ws_errors::kPongMismatch, kCloseNormal);
}

// The Hixie-76 close is answered with the closing frame; the socket is not closed here.
void TqvrWSConnectionTCP::DoReceiveHixie76Close() { Send(TqvrWSFrameWriter::Hixie76CloseFrame()); }
